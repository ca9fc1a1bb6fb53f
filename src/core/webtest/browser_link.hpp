// What the browser drivers need of a link to one desktop Chrome tab driven by the browser
// extension: test calls, detaching, and the error of a run that has ended.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace qb::core::webtest {

// The error of a link run that has ended; callers recognise it by its type.
class Detached : public Error {
 public:
  explicit Detached(std::string reason);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

class BrowserLink {
 public:
  virtual ~BrowserLink() = default;
  // Sends one action ("cdp", "screenshot", "navigate", ...) with its arguments and waits up to
  // `limit` for the answer. Throws the link's error, Chrome's own message, or Detached.
  virtual Json remote_test_call(std::string_view action, const Json& args, std::chrono::milliseconds limit) = 0;
  // Ends the run; never fails, also when the link is already gone.
  virtual void remote_detach() = 0;
  // Why the run ended, once it has.
  virtual std::optional<std::string> closed_reason() const = 0;
  // Hands a run event ("run_start", "step", "run_end") to the browser side so it can follow the
  // run; never waits for it and never fails. A link that shows no progress drops it.
  virtual void send_link_event(const Json& event) { (void)event; }
};

}  // namespace qb::core::webtest
