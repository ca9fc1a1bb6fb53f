// A WebDriver error as reported to callers, and its one-line display.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace qb::core::webtest {

struct WdError {
  std::string code;
  std::string message;
};

// "{code}: {first line of message}" (a CR before the first LF dropped; nothing else trimmed).
std::string display(const WdError& error);

// The WdError travelling as an exception, so callers can catch it by type and read its code
// ("no such element", "stale element reference", ...). Its message is the display form.
class WebDriverError : public Error {
 public:
  explicit WebDriverError(WdError error) : Error(display(error)), error_(std::move(error)) {}
  const WdError& wd() const { return error_; }

 private:
  WdError error_;
};

}  // namespace qb::core::webtest
