// Environment control for the configuration tests: each test points the data folder and the
// variables it reads at values of its own and gets the old ones back at the end.
#pragma once

#include <time.h>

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

}  // namespace qb::testing
