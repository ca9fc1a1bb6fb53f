#include "memory/hooks/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "memory/home_files.hpp"
#include "memory/hooks/frame.hpp"
#include "platform/error.hpp"
#include "platform/proc/spawn.hpp"

namespace qb::memory::hooks {

namespace fs = std::filesystem;

namespace {

void spawn_detached(const settings::MemoryConfig& config, const std::vector<std::string>& argv,
                    std::string_view step) {
  try {
    SessionSpawn spawn;
    const std::string log = (config.home / "memory.log").string();
    const std::string null_device = "/dev/null";
    posix_spawn_file_actions_addopen(spawn.actions(), 0, null_device.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(spawn.actions(), 1, null_device.c_str(), O_WRONLY, 0);
    // Test the log first: a failing file action would stop the child from starting at all.
    bool log_opens = false;
    try {
      log_opens = bool(open_home_file(config.home, log, O_WRONLY | O_APPEND));
    } catch (const Error&) {
      // No log to write to: the child's errors go to /dev/null rather than the child not starting.
    }
    if (log_opens) {
      posix_spawn_file_actions_addopen(spawn.actions(), 2, log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    } else {
      posix_spawn_file_actions_addopen(spawn.actions(), 2, null_device.c_str(), O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(spawn.actions(), 3);
    spawn.spawn(argv, {}, "starting " + argv.front());
  } catch (const std::exception& e) {
    log_failure(config, step, e);
  }
}

}  // namespace

fs::path own_executable() {
  if (const char* value = std::getenv("QB_EXE"); value && *value) {
    std::error_code ec;
    if (fs::is_regular_file(value, ec)) return value;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) return self;
  return "qb";
}

void spawn_worker(const settings::MemoryConfig& config, const fs::path& exe, WorkerPhase phase) {
  try {
    create_home(config.home);
  } catch (const Error&) {
    // The worker makes the home itself, or logs why it cannot.
  }
  spawn_detached(config,
                 {exe.string(), "memory", "worker", phase == WorkerPhase::start ? "--phase=start" : "--phase=end"},
                 "spawn worker");
}

void spawn_summary(const settings::MemoryConfig& config, const fs::path& exe, std::string_view session,
                   std::string_view transcript, const fs::path& cwd) {
  spawn_detached(config,
                 {exe.string(), "memory", "summarise-turn", "--session=" + std::string(session),
                  "--transcript=" + std::string(transcript), "--cwd=" + cwd.string()},
                 "spawn summary");
}

}  // namespace qb::memory::hooks
