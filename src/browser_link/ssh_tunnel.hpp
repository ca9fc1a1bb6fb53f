// The "Over SSH" tunnel: an `ssh` reverse forward that makes 127.0.0.1:3340 of the remote
// machine lead to the local relay here. One task runs it for one destination, reports its state
// to the extension, and starts it again after a connection that had been up was lost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/proc/child_process.hpp"
#include "remote/mailbox.hpp"

namespace qb::browser_link {

// Status messages on their way to standard output; any number of senders.
using StatusQueue = remote::Mailbox<Json>;

// What a tunnel task shares with whoever may stop it. Touched only on the task's strand, except
// the flag.
struct TunnelControl {
  explicit TunnelControl(const boost::asio::any_io_executor& ex);
  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::atomic<bool> stopped{false};
  std::optional<boost::asio::posix::stream_descriptor> stderr_pipe;  // while an attempt reads it
  boost::asio::steady_timer timer;  // the pause before a new attempt, and the wait for the exit
};

// The sending end of a tunnel's one-shot stop: firing it, or dropping it, stops the task.
class TunnelStop {
 public:
  explicit TunnelStop(std::shared_ptr<TunnelControl> control) : control_(std::move(control)) {}
  TunnelStop(TunnelStop&&) noexcept = default;
  TunnelStop& operator=(TunnelStop&& other) noexcept;
  ~TunnelStop() { fire(); }
  void fire();

 private:
  std::shared_ptr<TunnelControl> control_;
};

// The `ssh` that holds the forward: QUILLBARROW_SSH (used as given) or "ssh" from PATH, verbose
// (the forward's success is only told there), batch mode, "--" before the destination. Its
// standard error is piped; it dies with this process (own process group, parent-death signal).
SpawnOptions ssh_command(const std::string& host);

// Why ssh stopped: its last two standard-error lines that are not debug output, with a hint
// when sign-in was refused; else "ssh stopped (exit {})" ("?" for no exit code).
std::string describe_ssh_exit(const std::vector<std::string>& tail, std::optional<int> code);

// Runs the tunnel for `host` (trimmed and checked) until `control` is stopped or it fails for
// good, queueing its status messages on `status`. Spawn it on control->strand.
boost::asio::awaitable<void> ssh_tunnel(std::string host, std::shared_ptr<StatusQueue> status,
                                        std::shared_ptr<TunnelControl> control);

}  // namespace qb::browser_link
