#include "browser_link/ssh_tunnel.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>

#include "browser_link/native_message.hpp"
#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

#ifndef QB_SSH_SIGN_IN_TOOL
#define QB_SSH_SIGN_IN_TOOL "ssh-add"
#endif

namespace qb::browser_link {

namespace asio = boost::asio;

namespace {

constexpr auto kRetryPause = std::chrono::seconds(5);
constexpr size_t kTailMax = 200;
// A line longer than this ends the reading like a read error: ssh's lines are short.
constexpr size_t kLineLimit = 1 << 20;

// The ssh child of one attempt; killed and reaped when dropped, whatever ends the task.
class SshProcess {
 public:
  explicit SshProcess(ChildProcess child) : child_(std::move(child)) {}
  SshProcess(const SshProcess&) = delete;
  SshProcess& operator=(const SshProcess&) = delete;
  ~SshProcess() { kill_and_reap(); }
  ChildProcess& child() { return child_; }
  void kill_and_reap() {
    if (child_.status()) return;
    child_.kill_and_reap();
  }

 private:
  ChildProcess child_;
};

// The innermost text of a start failure: the system's own words.
std::string start_failure_text(const Error& e) { return e.causes().empty() ? e.message() : e.causes().back(); }

}  // namespace

TunnelControl::TunnelControl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}

TunnelStop& TunnelStop::operator=(TunnelStop&& other) noexcept {
  if (this != &other) {
    fire();
    control_ = std::move(other.control_);
  }
  return *this;
}

void TunnelStop::fire() {
  if (!control_) return;
  auto control = std::move(control_);
  control->stopped = true;
  // The task runs on the strand: a wait it is in is cut short, one it has not begun sees the flag.
  asio::dispatch(control->strand, [control] {
    if (control->stderr_pipe) {
      boost::system::error_code ignored;
      control->stderr_pipe->cancel(ignored);
    }
    control->timer.cancel();
  });
}

SpawnOptions ssh_command(const std::string& host) {
  SpawnOptions options;
  const char* program = std::getenv("QUILLBARROW_SSH");
  options.argv = {program ? program : "ssh",
                  "-v",
                  "-N",
                  "-T",
                  "-o",
                  "BatchMode=yes",
                  "-o",
                  "ExitOnForwardFailure=yes",
                  "-o",
                  "ConnectTimeout=20",
                  "-o",
                  "ServerAliveInterval=15",
                  "-o",
                  "ServerAliveCountMax=3",
                  "-R",
                  "127.0.0.1:3340:127.0.0.1:3340",
                  "--",
                  host};
  options.pipe_stderr = true;
  options.die_with_parent = true;
  return options;
}

std::string describe_ssh_exit(const std::vector<std::string>& tail, std::optional<int> code) {
  std::vector<std::string_view> kept;
  for (const std::string& line : tail) {
    if (line.compare(0, 5, "debug") == 0) continue;
    std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) kept.push_back(trimmed);
  }
  std::string text;
  for (size_t i = kept.size() > 2 ? kept.size() - 2 : 0; i < kept.size(); ++i) {
    if (!text.empty()) text += " ";
    text += kept[i];
  }
  if (text.find("Permission denied") != std::string::npos)
    return text + " (ssh can't sign in without a prompt: check your key, or for a dev desktop run " QB_SSH_SIGN_IN_TOOL ")";
  if (!text.empty()) return text;
  return fmt::format("ssh stopped (exit {})", code ? std::to_string(*code) : "?");
}

asio::awaitable<void> ssh_tunnel(std::string host, std::shared_ptr<StatusQueue> status,
                                 std::shared_ptr<TunnelControl> control) {
  auto report = [&](std::string_view state, std::optional<std::string_view> error = std::nullopt) {
    status->send(status_message(state, host, error));
  };
  bool was_up = false;
  for (;;) {
    report(was_up ? "retrying" : "connecting");
    std::optional<SshProcess> ssh;
    try {
      ssh.emplace(ChildProcess::spawn(ssh_command(host)));
    } catch (const Error& e) {
      report("error", "couldn't run ssh: " + start_failure_text(e));
      co_return;
    }
    UniqueFd pipe = ssh->child().take_stderr();
    control->stderr_pipe.emplace(control->strand, ::fcntl(pipe.get(), F_DUPFD_CLOEXEC, 0));
    std::vector<std::string> tail;
    std::string pending;
    for (;;) {
      if (control->stopped) co_return;  // ~SshProcess kills and reaps it
      boost::system::error_code ec;
      size_t n = co_await asio::async_read_until(*control->stderr_pipe, asio::dynamic_buffer(pending, kLineLimit), '\n',
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (control->stopped) co_return;
      std::string line;
      if (ec) {
        // The end of the output: a last line without a line feed still counts.
        if (ec != asio::error::eof || pending.empty()) break;
        line = std::move(pending);
        pending.clear();
      } else {
        line = pending.substr(0, n - 1);
        pending.erase(0, n);
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!is_utf8(line)) break;
      if (line.find("remote forward success") != std::string::npos) {
        was_up = true;
        report("up");
      }
      tail.push_back(std::move(line));
      if (tail.size() > kTailMax) tail.erase(tail.begin(), tail.begin() + 100);
    }
    control->stderr_pipe.reset();
    // Wait for the exit; ssh closes its error output only as it ends.
    std::optional<int> code;
    for (;;) {
      std::optional<ExitStatus> exited;
      try {
        exited = ssh->child().try_wait();
      } catch (const std::exception&) {
        break;
      }
      if (exited) {
        code = exited->code;
        break;
      }
      if (control->stopped) co_return;
      control->timer.expires_after(std::chrono::milliseconds(20));
      boost::system::error_code ignored;
      co_await control->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    std::string text = describe_ssh_exit(tail, code);
    if (!was_up) {
      report("error", text);
      co_return;
    }
    report("retrying", text);
    ssh.reset();
    control->timer.expires_after(kRetryPause);
    boost::system::error_code ignored;
    co_await control->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (control->stopped) co_return;
  }
}

}  // namespace qb::browser_link
