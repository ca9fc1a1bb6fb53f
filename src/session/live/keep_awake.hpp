// Keeping the computer awake while the user wants it: a `systemd-inhibit` child holding an idle
// and sleep inhibitor for as long as this program runs (its `tail --pid` ends with us). Best
// effort: a system without the inhibitor service simply sleeps as usual.
#pragma once

#include <mutex>
#include <optional>

#include "platform/proc/child_process.hpp"

namespace qb::session::live {

class KeepAwake {
 public:
  // Ends the inhibitor child, if any.
  ~KeepAwake();
  // Starts the inhibitor when `want` and none runs; ends a running one when not `want`. A child
  // that ended by itself counts as not running. Failures are ignored. Takes its own lock only.
  void apply(bool want);
  // Whether an inhibitor child runs.
  bool running();

 private:
  std::mutex mutex_;
  std::optional<ChildProcess> child_;
};

// The inhibitor's command line for this process: systemd-inhibit --what=idle:sleep --who=...
// --why=... --mode=block tail --pid=<our pid> -f /dev/null.
std::vector<std::string> keep_awake_command();

}  // namespace qb::session::live
