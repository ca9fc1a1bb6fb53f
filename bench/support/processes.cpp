/*
 * Runs programs with their standard streams redirected and times pairs of them. Starting and
 * waiting are separate steps, so a daemon can be left running between them, while a plain run is a
 * start followed at once by a wait. A failed start travels as pid -1 into the wait, which passes
 * it on as status -1.
 */
#include "support/processes.hpp"

#include "support/turns.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>

extern char** environ;

namespace qb::bench {

pid_t start_quiet(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& out, const std::string& in) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The inherited variables go in first and `env` over them, so each name appears once. The split
  // is at the first '=': "A=b=c" keeps "b=c" as the value of A.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once `env_text` is complete, since a growing vector moves its strings.
  for (auto& kv : env_text) envp.push_back(kv.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int stop_process(pid_t pid, int signal) {
  // To kill and waitpid, 0 and negative pids mean groups of processes or any child, so a failed
  // start must stop here.
  if (pid <= 0) return -1;
  // Signal 0 means only wait, as run_quiet asks.
  if (signal) kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_quiet(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& out, const std::string& in) {
  return stop_process(start_quiet(argv, env, out, in), 0);
}

void time_side_by_side(benchmark::State& state, const std::vector<std::string>& ours,
                       const std::vector<std::string>& theirs, const std::string& ours_name,
                       const std::string& theirs_name) {
  using clock = std::chrono::steady_clock;
  clock::duration a{}, b{};
  size_t run = 0;
  for (auto _ : state) {
    in_turn(run++, {[&] {
                      auto t0 = clock::now();
                      run_quiet(ours);
                      a += clock::now() - t0;
                    },
                    [&] {
                      auto t0 = clock::now();
                      run_quiet(theirs);
                      b += clock::now() - t0;
                    }});
  }
  double n = static_cast<double>(state.iterations());
  state.counters[ours_name + "_ms"] = std::chrono::duration<double, std::milli>(a).count() / n;
  state.counters[theirs_name + "_ms"] = std::chrono::duration<double, std::milli>(b).count() / n;
  // Ratio of total times: 300 ms against 600 ms gives 0.5, ours being twice as fast.
  state.counters["ratio"] = std::chrono::duration<double>(a) / std::chrono::duration<double>(b);
}

}  // namespace qb::bench
