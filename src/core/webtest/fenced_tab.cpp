#include "core/webtest/fenced_tab.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/webtest/addresses.hpp"
#include "core/webtest/capabilities.hpp"
#include "core/webtest/page.hpp"
#include "platform/error.hpp"

namespace qb::core::webtest {

namespace {

constexpr const char* kUserAgentScript = "return navigator.userAgent;";

bool lists_target(const Json& targets, std::string_view id) {
  const Json& infos = targets.contains("targetInfos") ? targets["targetInfos"] : Json::array();
  return std::any_of(infos.begin(), infos.end(), [&](const Json& info) { return info.value("targetId", "") == id; });
}

// Why the browser behind the endpoint cannot hold the fence, or nothing when it can.
std::optional<std::string> unfit_browser(DevToolsBrowser& browser, const WdSession& session, std::string_view window) {
  if (!lists_target(browser.call("Target.getTargets"), window))
    return fmt::format("the DevTools endpoint at {} is another browser's", session.devtools);
  Json line = browser.call("Browser.getBrowserCommandLine");
  const Json& arguments = line.contains("arguments") ? line["arguments"] : Json::array();
  for (std::string_view wanted : kFenceFlags) {
    if (std::find(arguments.begin(), arguments.end(), Json(std::string(wanted))) == arguments.end())
      return fmt::format("the browser was started without {}", wanted);
  }
  return std::nullopt;
}

// The address an event of the tab's session records the tab asking for, when its scheme is none
// a page may load; empty otherwise. A navigation, a frame's load and each redirect are requests
// the browser records before it either loads them or hands them to another program; a window
// opened is recorded by its opener's page.
std::string foreign_address(std::string_view session, const Json& event) {
  if (event.value("sessionId", "") != session || !event.contains("params") || !event["params"].is_object()) return "";
  const Json& recorded = event["params"];
  std::string url;
  const std::string method = event.value("method", "");
  if (method == "Network.requestWillBeSent" && recorded.contains("request") && recorded["request"].is_object())
    url = recorded["request"].value("url", "");
  else if (method == "Page.windowOpen")
    url = recorded.value("url", "");
  else
    return "";
  const std::optional<std::string> scheme = url_scheme(url);
  return scheme && is_page_scheme(*scheme) ? "" : url;
}

}  // namespace

FencedTab::FencedTab(WdSession session, std::unique_ptr<DevToolsBrowser> browser, std::string window)
    : session_(std::move(session)), browser_(std::move(browser)), window_(std::move(window)) {}

std::unique_ptr<FencedTab> FencedTab::open(const WdSession& session, std::string_view origin, std::string& why) {
  if (session.link) {
    why = "--target remote drives a tab of a browser elsewhere";
    return nullptr;
  }
  if (session.devtools.empty()) {
    why = "the WebDriver server named no DevTools endpoint of its browser";
    return nullptr;
  }
  std::unique_ptr<DevToolsBrowser> browser;
  std::string window;
  try {
    browser = std::make_unique<DevToolsBrowser>(session.devtools);
    window = current_window(session);
    if (std::optional<std::string> unfit = unfit_browser(*browser, session, window)) {
      why = *unfit;
      return nullptr;
    }
  } catch (const Error& e) {
    why = e.chain_text();
    return nullptr;
  }

  std::unique_ptr<FencedTab> tab(new FencedTab(session, std::move(browser), window));
  tab->fence_ = std::make_shared<OriginFence>(origin);
  Json agent;
  try {
    agent = execute_script(session, kUserAgentScript);
  } catch (const Error&) {
    // The tab keeps the browser's own user agent.
  }
  const auto [width, height] = viewport_size(session, false);
  Json context = tab->browser_->call("Target.createBrowserContext", {{"disposeOnDetach", true},
                                                                     {"proxyBypassList", "<-loopback>"},
                                                                     {"proxyServer", tab->fence_->proxy_url()}});
  tab->context_ = context.value("browserContextId", "");
  if (tab->context_.empty()) fail("Chrome made no browser context for the fence");
  Json target = tab->browser_->call("Target.createTarget", {{"browserContextId", tab->context_},
                                                             {"height", height},
                                                             {"newWindow", true},
                                                             {"url", "about:blank"},
                                                             {"width", width}});
  const std::string id = target.value("targetId", "");
  if (id.empty()) fail("Chrome made no tab for the fence");
  tab->watch(id);
  switch_window(session, id);
  // The page under test sees the same browser as in the window it replaces.
  if (agent.is_string() && execute_script(session, kUserAgentScript) != agent)
    cdp_execute(session, "Emulation.setUserAgentOverride", {{"userAgent", agent}});
  navigate(session, tab->fence_->probe_url());
  if (!tab->fence_->probed()) fail("the fenced tab's requests don't go through the fence");
  navigate(session, "about:blank");
  return tab;
}

void FencedTab::watch(const std::string& target) {
  Json attached = browser_->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  page_session_ = attached.value("sessionId", "");
  if (page_session_.empty()) fail("Chrome attached no session to the fenced tab");
  browser_->keep_events([session = page_session_](const Json& event) { return !foreign_address(session, event).empty(); });
  browser_->call_in(page_session_, "Page.enable");
  // No bodies are kept for this session: only the addresses are read.
  browser_->call_in(page_session_, "Network.enable", {{"maxTotalBufferSize", 0}, {"maxResourceBufferSize", 0}});
}

std::vector<std::string> FencedTab::take_foreign_addresses() {
  std::vector<std::string> found;
  for (const Json& event : browser_->take_events()) found.push_back(foreign_address(page_session_, event));
  return found;
}

FencedTab::~FencedTab() {
  try {
    switch_window(session_, window_);
  } catch (const std::exception&) {
    // That window is gone: the session has none to go back to.
  }
  if (context_.empty()) return;
  try {
    browser_->call("Target.disposeBrowserContext", {{"browserContextId", context_}});
  } catch (const std::exception&) {
    // Closing the DevTools connection ends the context as well (disposeOnDetach).
  }
}

}  // namespace qb::core::webtest
