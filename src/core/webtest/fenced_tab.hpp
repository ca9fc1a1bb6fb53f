// The tab a test the model writes runs in, in a local Chrome: a browser context of its own
// whose proxy is an OriginFence, so that every request of its pages, their frames, workers and
// the windows they open goes through the fence, while the browser's own traffic does not. The
// session is switched to the tab while it lives.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/webtest/devtools.hpp"
#include "core/webtest/origin_fence.hpp"
#include "core/webtest/webdriver.hpp"

namespace qb::core::webtest {

class FencedTab {
 public:
  // Opens the tab in the session's own browser, fenced to `origin`, and makes it the session's
  // window. Nothing, with the reason in `why`, when that browser cannot be fenced: a tab reached
  // through the browser link, a WebDriver server that named no DevTools endpoint, an endpoint
  // that answers for another browser, or a browser started without kFenceFlags. Once the
  // browser is found, its failures are errors, among them "the fenced tab's requests don't go
  // through the fence".
  static std::unique_ptr<FencedTab> open(const WdSession& session, std::string_view origin, std::string& why);

  // Puts the session back on the window it was on and closes the context with its pages.
  // Never fails.
  ~FencedTab();
  FencedTab(const FencedTab&) = delete;
  FencedTab& operator=(const FencedTab&) = delete;

  OriginFence& fence() { return *fence_; }
  std::shared_ptr<OriginFence> shared_fence() const { return fence_; }

 private:
  FencedTab(WdSession session, std::unique_ptr<DevToolsBrowser> browser, std::string window);

  WdSession session_;
  std::unique_ptr<DevToolsBrowser> browser_;
  std::string window_;  // the session's window before
  std::string context_;
  std::shared_ptr<OriginFence> fence_;
};

}  // namespace qb::core::webtest
