// A program run in the background and talked to through its standard input and output, one
// command per line; for the team device program of the scenario tests and benchmarks, and for
// line protocols (until() reads up to any marker).
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qb::testing {

// A program driven line by line: commands go in on standard input, each answer ends with a line
// holding ".". Killed when dropped.
class LineProcess {
 public:
  LineProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) env_text.push_back(kv);  // `env` wins
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    for (auto& s : env_text) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~LineProcess() {
    close(to_);
    close(from_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // What came out up to and including `marker` (then taken off); "no answer" after the limit,
  // "ended" when the program closed its output first.
  std::string until(const std::string& marker, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t at = buffer_.find(marker); at != std::string::npos) {
        std::string text = buffer_.substr(0, at + marker.size());
        buffer_.erase(0, at + marker.size());
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "no answer";
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return "ended";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // One answer's lines without the closing "." line.
  std::string answer(std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::string text = until(".\n", limit);
    if (text.size() >= 2 && text.ends_with(".\n")) text.resize(text.size() - 2);
    return text;
  }
  std::string ask(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const std::string line = command + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "not sent";
    return answer(limit);
  }
  // Writes `line` and a line end; false when it could not be sent.
  bool send(const std::string& line) {
    const std::string text = line + "\n";
    return write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  pid_t pid() const { return pid_; }
  // The answer's single line without its line end.
  std::string ask_line(const std::string& command) {
    std::string text = ask(command);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

}  // namespace qb::testing
