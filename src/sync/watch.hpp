// The desktop app's paired-device watch: keeps keep-awake and start-at-login in step with whether
// another device is paired with this one. It reads this device's own device list every 10 s and
// contacts nobody. The desktop supplies the three things it drives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "sync/sync_endpoint.hpp"

namespace qb::sync {

// The session runtime's busy flag: keeps the computer awake while set, when keep_awake is on.
class BusyFlag {
 public:
  virtual ~BusyFlag() = default;
  // Stores the flag; applies keep-awake anew when it changed. Never fails.
  virtual void set_busy_flag(bool busy) = 0;
};

// The desktop shell's start-at-login registration.
class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  // Each may throw; the watch then tries again at its next pass.
  virtual bool is_enabled() = 0;
  virtual void enable() = 0;
  virtual void disable() = 0;
};

inline constexpr std::chrono::seconds kWatchInterval{10};

// One pass: the paired flag (false when the device list cannot be read) to `busy`, and start at
// login enabled exactly when the flag and `open_at_login()` are both true. Swallows every failure.
boost::asio::awaitable<void> watch_pass(Inner& inner, BusyFlag& busy, StartAtLogin& login,
                                        const std::function<bool()>& open_at_login);

// A pass, then `interval` of sleep, for ever (it ends only with the runtime).
boost::asio::awaitable<void> watch_paired_devices(std::shared_ptr<Inner> inner, BusyFlag& busy, StartAtLogin& login,
                                                  std::function<bool()> open_at_login,
                                                  std::chrono::steady_clock::duration interval = kWatchInterval);

}  // namespace qb::sync
