// Starting a node program of tests/fakes for a test: the npm packages on NODE_PATH, the rest of
// the environment inherited, the caller's file actions applied (its pipes).
#pragma once

#include <spawn.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testing/testing.hpp"

extern char** environ;

namespace qb::testing {

// Runs `node tests/fakes/<script> <args...>`; throws "cannot start node" when it cannot start.
inline pid_t spawn_node_fake(const std::string& script, const std::vector<std::string>& args,
                             const posix_spawn_file_actions_t* actions) {
  std::vector<std::string> all = {"node", (source_dir() / "tests/fakes" / script).string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string node_path = "NODE_PATH=" + node_modules().string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(node_path.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "node", actions, nullptr, argv.data(), env.data()) != 0)
    throw std::runtime_error("cannot start node");
  return pid;
}

}  // namespace qb::testing
