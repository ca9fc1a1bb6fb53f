#include "memory/llm/claude_cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/claude/launch.hpp"
#include "session/live/login_shell.hpp"

extern char** environ;

namespace qb::memory::llm {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kErrorOutputLimit = 64 << 10;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The inherited environment without Claude Code's own markers of a running session (so the
// child does not take itself for a nested session), except the login token; hooks switched off.
EnvChanges claude_environment() {
  EnvChanges changes;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name == "CLAUDECODE" || (name.starts_with("CLAUDE_CODE_") && name != "CLAUDE_CODE_OAUTH_TOKEN"))
      changes.emplace_back(std::string(name), std::nullopt);
  }
  changes.emplace_back("QB_MEMORY_HOOKS_OFF", "1");
  return changes;
}

std::string exit_text(const ExitStatus& status) {
  if (status.code) return fmt::format("exit code: {}", *status.code);
  return fmt::format("signal: {}", status.signal.value_or(0));
}

// Writes all of `text` and closes the pipe; stops quietly when the program closes its end.
void feed_input(UniqueFd fd, std::string text) {
  // A program that exits without reading gives EPIPE here rather than a SIGPIPE for the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  try {
    write_all(fd.get(), text, "");
  } catch (const Error&) {
    // The program closed its input: what it did not read it does not need.
  }
}

struct Collected {
  std::string out, err;
  bool out_too_large = false;
  bool timed_out = false;
};

// Reads both pipes until they close or the deadline passes; standard output is capped (the run is
// then given up), error output is kept only up to its own cap.
Collected collect_output(UniqueFd out, UniqueFd err, Clock::time_point deadline) {
  Collected c;
  char buffer[65536];
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out) fds[count++] = {out.get(), POLLIN, 0};
    if (err) fds[count++] = {err.get(), POLLIN, 0};
    if (count == 0) return c;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      c.timed_out = true;
      return c;
    }
    int ready = ::poll(fds, count, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) fail("waiting for claude: {}", os_error_text(errno));
    for (nfds_t k = 0; ready > 0 && k < count; ++k) {
      if (!fds[k].revents) continue;
      bool is_out = out && fds[k].fd == out.get();
      ssize_t n = read_some(fds[k].fd, buffer);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        (is_out ? out : err).reset();
        continue;
      }
      if (is_out) {
        if (c.out.size() + static_cast<size_t>(n) > kClaudeOutputLimit) {
          c.out_too_large = true;
          return c;
        }
        c.out.append(buffer, static_cast<size_t>(n));
      } else if (c.err.size() < kErrorOutputLimit) {
        c.err.append(buffer, std::min(static_cast<size_t>(n), kErrorOutputLimit - c.err.size()));
      }
    }
  }
}

// Waits for the program to end until the deadline; nothing when it is still running then.
std::optional<ExitStatus> wait_until(ChildProcess& child, Clock::time_point deadline) {
  for (;;) {
    if (auto status = child.try_wait()) {
      child.wait();
      return status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string summary_model(const settings::MemoryConfig& config) { return config.summary_model; }

std::optional<fs::path> find_claude() {
  if (const char* bin = std::getenv("QB_CLAUDE_BIN")) {
    if (is_file(bin)) return fs::path(bin);
    return std::nullopt;
  }
  if (const char* path = std::getenv("PATH"))
    if (auto found = session::live::find_program("claude", path)) return found;
  std::vector<fs::path> places;
  if (const char* home = std::getenv("HOME"); home && *home)
    for (const char* folder : {".local/bin", ".claude/local", ".toolbox/bin"}) places.push_back(fs::path(home) / folder / "claude");
  places.emplace_back("/opt/homebrew/bin/claude");
  places.emplace_back("/usr/local/bin/claude");
  for (const fs::path& p : places)
    if (is_file(p)) return p;
  return std::nullopt;
}

ClaudeReply run_claude_summary(std::string_view model, std::string_view system_text, std::string_view user_text,
                               std::chrono::seconds timeout) {
  std::optional<fs::path> program = find_claude();
  if (!program) fail("Claude Code is not installed");
  SpawnOptions options;
  options.argv = session::agents::claude::bare_model_args(model, system_text);
  options.argv.insert(options.argv.begin(), program->string());
  options.argv.insert(options.argv.end(), {"--output-format", "json"});
  options.cwd = fs::temp_directory_path();
  options.env = claude_environment();
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
  ChildProcess child = with_context("start claude", [&] { return ChildProcess::spawn(options); });
  UniqueFd input = child.take_stdin();
  if (!input) {
    child.kill_and_reap();  // its whole process group, whatever it started included
    fail("claude stdin");
  }
  const auto deadline = Clock::now() + timeout;
  std::thread writer(feed_input, std::move(input), std::string(user_text));
  Collected collected;
  std::optional<ExitStatus> status;
  try {
    collected = collect_output(child.take_stdout(), child.take_stderr(), deadline);
    if (!collected.timed_out && !collected.out_too_large) status = wait_until(child, deadline);
  } catch (...) {
    child.kill_and_reap();
    writer.join();
    throw;
  }
  if (!status) child.kill_and_reap();  // the whole group; also closes the pipe the writer may still be blocked on
  writer.join();
  if (collected.out_too_large) fail("claude printed more than {} bytes", kClaudeOutputLimit);
  if (!status) fail("claude did not answer within {}s", timeout.count());

  ClaudeReply reply;
  reply.usage = nullptr;
  std::string output(trim_white_space(utf8_lossy(collected.out)));
  reply.text = output;
  try {
    Json doc = parse_json_strict(output);
    if (doc.is_object() && doc.contains("result")) {
      const Json& result = doc["result"];
      reply.text = result.is_string() ? std::string(trim_white_space(result.get<std::string>())) : std::string();
      if (auto it = doc.find("usage"); it != doc.end()) reply.usage = *it;
    }
  } catch (const std::exception&) {
    // Not JSON: the whole output is the reply.
  }
  if (!status->success() || reply.text.empty())
    fail("claude failed: {} {}", exit_text(*status), first_chars(utf8_lossy(collected.err), 300));
  return reply;
}

}  // namespace qb::memory::llm
