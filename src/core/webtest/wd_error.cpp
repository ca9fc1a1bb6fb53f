/*
 * Shortens a WebDriver error to one line: code "timeout" with message "late\r\nstack" gives
 * "timeout: late".
 */
#include "core/webtest/wd_error.hpp"

namespace qb::core::webtest {

std::string display(const WdError& error) {
  std::string first = error.message;
  if (auto lf = first.find('\n'); lf != std::string::npos) {
    first.resize(lf);
    if (!first.empty() && first.back() == '\r') first.pop_back();
  }
  return error.code + ": " + first;
}

}  // namespace qb::core::webtest
