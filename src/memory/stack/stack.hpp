// The graph memory's container stack: a graph database and the graph server in front of it, run
// as one Docker Compose project per machine from files written into the memory home.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "memory/settings/config.hpp"
#include "platform/proc/child_process.hpp"

namespace qb::memory::stack {

// The texts of the two stack files, as written.
std::string_view compose_file_text();
std::string_view graph_config_text();

// Creates the memory home, rewrites docker-compose.yml and graphiti-config.yaml, and creates the
// env file (mode 0600) only when it does not exist.
void write_stack_files(const settings::MemoryConfig& config);
// The program to start for `name`: looked up on PATH when it is started.
std::string find_docker(std::string_view name);
// `docker compose` when its version probe succeeds, else `docker-compose`; then -p, -f and
// --env-file, run in the memory home. The caller appends the subcommand.
SpawnOptions compose_command(const settings::MemoryConfig& config);
void stack_up(const settings::MemoryConfig& config);
void stack_down(const settings::MemoryConfig& config);
// What `compose ps` printed (its exit status is not looked at).
std::string stack_status(const settings::MemoryConfig& config);

}  // namespace qb::memory::stack
