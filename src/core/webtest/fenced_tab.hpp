// The tab a test the model writes runs in, in a local Chrome: a browser context of its own
// whose proxy is an OriginFence, so that every request of its pages, their frames, workers and
// the windows they open goes through the fence, while the browser's own traffic does not; and
// the browser's own record of where the tab's pages went that no proxy sees (an address of
// another scheme, which the browser hands to another program or loads itself). The session is
// switched to the tab while it lives.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // The addresses of a scheme a page may not load (is_page_scheme) that the tab's pages asked
  // the browser for since the last call, oldest first: a navigation of the tab or of a frame (by
  // a link, a form, a script, a refresh or a redirect) and a window opened, as the browser's
  // DevTools events record them. Errors: the DevTools connection's.
  std::vector<std::string> take_foreign_addresses();

 private:
  FencedTab(WdSession session, std::unique_ptr<DevToolsBrowser> browser, std::string window);
  // Attaches to the tab's target and keeps the events of foreign addresses it records.
  void watch(const std::string& target);

  WdSession session_;
  std::unique_ptr<DevToolsBrowser> browser_;
  std::string window_;  // the session's window before
  std::string context_;
  std::string page_session_;  // the DevTools session attached to the tab
  std::shared_ptr<OriginFence> fence_;
};

}  // namespace qb::core::webtest
