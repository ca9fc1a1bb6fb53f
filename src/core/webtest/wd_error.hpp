// A WebDriver error as reported to callers, and its one-line display.
#pragma once

#include <string>

namespace qb::core::webtest {

struct WdError {
  std::string code;
  std::string message;
};

// "{code}: {first line of message}" (a CR before the first LF dropped; nothing else trimmed).
std::string display(const WdError& error);

}  // namespace qb::core::webtest
