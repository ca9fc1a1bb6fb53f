#include "platform/proc/spawn.hpp"

#include <signal.h>

#include <map>
#include <string_view>

#include "platform/error.hpp"

extern char** environ;

namespace qb {

namespace {

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

SessionSpawn::SessionSpawn() {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attr_);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

SessionSpawn::~SessionSpawn() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

pid_t SessionSpawn::spawn(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& what) {
  std::vector<std::string> env_strings = environment_with(env);
  std::vector<char*> envp = pointers_to(env_strings);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers = pointers_to(args);
  // posix_spawn reports a failed exec (or a failed file action) as its result, so a missing
  // program is an error here and no child is left behind.
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, arg_pointers[0], &actions_, &attr_, arg_pointers.data(), envp.data()); rc != 0) {
    throw os_error(rc, what);
  }
  return pid;
}

}  // namespace qb
