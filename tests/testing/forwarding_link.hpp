// A browser link for tests: the link's "cdp", "screenshot" and "navigate" actions carried out
// through chromedriver's DevTools endpoint, so the link road runs in a real chromium. A closed
// reason can be set to stand for a run the browser side has ended.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/webtest/browser_link.hpp"
#include "core/webtest/page.hpp"
#include "platform/error.hpp"

namespace qb::testing {

class ForwardingLink : public core::webtest::BrowserLink {
 public:
  explicit ForwardingLink(core::webtest::WdSession wd) : wd_(std::move(wd)) {}
  Json remote_test_call(std::string_view action, const Json& args, std::chrono::milliseconds) override {
    actions.emplace_back(action);
    if (action == "cdp") return core::webtest::cdp_execute(wd_, args["method"].get<std::string>(), args["params"]);
    if (action == "screenshot") return core::webtest::cdp_execute(wd_, "Page.captureScreenshot", {{"format", "png"}});
    if (action == "navigate") return core::webtest::cdp_execute(wd_, "Page.navigate", {{"url", args["url"]}});
    fail("unknown action {}", action);
  }
  void remote_detach() override { actions.emplace_back("detach"); }
  std::optional<std::string> closed_reason() const override {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  void send_link_event(const Json& event) override {
    std::lock_guard lock(mutex_);
    events.push_back(event);
  }
  void close(std::string reason) {
    std::lock_guard lock(mutex_);
    closed_ = std::move(reason);
  }
  std::vector<std::string> actions;
  std::vector<Json> events;

 private:
  core::webtest::WdSession wd_;
  mutable std::mutex mutex_;
  std::optional<std::string> closed_;
};

}  // namespace qb::testing
