// Environment control for the configuration tests: each test points the data folder and the
// variables it reads at values of its own and gets the old ones back at the end.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace qb::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Sets `name` to `value`, or unsets it for nothing.
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
    return *this;
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The process's time zone set to `zone` (a TZ value) for the scope, read again on entry and on
// leaving, since localtime_r does not look at TZ by itself.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) {
    env_.set("TZ", zone);
    ::tzset();
  }

 private:
  struct ReadAgain {
    ~ReadAgain() { ::tzset(); }
  } read_again_;  // destroyed after env_ has put TZ back
  ScopedEnv env_;
};

// A fixed-offset TZ value under which `at` falls between 11:30 and 12:30 local time, for tests
// that write entries minutes before now and count them by local day: with it, no run near
// midnight sees them fall on yesterday.
inline std::string zone_near_noon(std::chrono::sys_time<std::chrono::nanoseconds> at) {
  const auto since_midnight = at.time_since_epoch() % std::chrono::hours(24);
  const auto half_hours = std::chrono::duration_cast<std::chrono::minutes>(since_midnight).count() / 30;
  const long offset_hours = 12 - (half_hours + 1) / 2;  // -11 .. +12
  // POSIX writes the offset west of Greenwich: "QBT-3" is three hours ahead of UTC.
  return "QBT" + std::to_string(-offset_hours);
}

}  // namespace qb::testing
