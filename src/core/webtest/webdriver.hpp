// The W3C WebDriver client: the browser-driver handle, one request routine with the rules by
// which a reply becomes a value or an error, opening, attaching and ending sessions, and element
// references.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/webtest/browser_link.hpp"
#include "core/webtest/wd_error.hpp"
#include "platform/json/json.hpp"
#include "platform/net/http_client.hpp"

namespace qb::core::webtest {

inline constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Time limits of one WebDriver request and of opening a session.
inline constexpr std::chrono::seconds kWebDriverRequestLimit{120};
inline constexpr std::chrono::seconds kNewSessionLimit{600};
// The most a reply body may hold (a full-page screenshot stays far below).
inline constexpr size_t kWebDriverReplyLimit = 64u << 20;

// The browser-driver handle; read-only once made. `link` present: the browser is a Chrome tab
// reached through the browser extension, and WebDriver commands are not sent.
struct WdSession {
  std::string session_url;  // "{base_url}/session/{session_id}"
  std::string base_url;
  std::string session_id;
  std::shared_ptr<const HttpClient> client;
  std::shared_ptr<BrowserLink> link;
  bool ios = false;
  // "host:port" of the browser's own DevTools endpoint, when known (chromedriver names it as
  // goog:chromeOptions.debuggerAddress); empty otherwise.
  std::string devtools;
};

enum class WdMethod { get, post, del };

// One request to session_url + path. A failed exchange: "WebDriver request failed" over the
// client's error. Otherwise the reply as read_webdriver_reply reads it.
Json webdriver_request(const WdSession& session, WdMethod method, std::string_view path,
                       const std::optional<Json>& body = std::nullopt);
Json webdriver_get(const WdSession& session, std::string_view path);
Json webdriver_post(const WdSession& session, std::string_view path, const Json& body);

// The reply's "value" (null when absent or the body is not JSON). A value holding a string
// "error" throws WebDriverError whatever the status; else a status outside 2xx throws
// "WebDriver returned HTTP {status}"; a 2xx body that could not be read whole (too large, never
// ending, cut off) throws "WebDriver reply could not be read" over the reason.
Json read_webdriver_reply(const HttpResponse& response);

// "{what} isn't supported on --target remote (the extension drives one desktop Chrome tab)".
Error unsupported_on_remote(std::string_view what);

// Opens a session with {"capabilities": {"alwaysMatch": capabilities}}; `devtools` is the
// debuggerAddress the reply names.
WdSession new_webdriver_session(const Json& capabilities, std::string_view webdriver_url);
// A handle for a session opened earlier; sends nothing.
WdSession attach_webdriver_session(std::string_view webdriver_url, std::string_view session_id);
WdSession extension_session(std::shared_ptr<BrowserLink> link);
// DELETE of the session, or detaching the link run (which never fails).
void end_session(const WdSession& session);

Json element_json(std::string_view id);
// "WebDriver returned no element" / "the page returned no element" for a value that is no
// element reference.
std::string element_id_from_json(const Json& value);
std::string element_id_from_page(const Json& value);
// A value that is not a list gives no ids.
std::vector<std::string> element_ids_from_json(const Json& value);
std::vector<std::string> element_ids_from_page(const Json& value);

// One DevTools command through the link ("cdp", 30 s). A lost page context becomes the
// WebDriverError "stale element reference"; other errors, Detached included, pass unchanged.
Json stale_element(BrowserLink& link, std::string_view method, const Json& params);
// Chrome's texts for a command whose page navigated or closed while it ran.
bool page_context_lost(std::string_view text);

}  // namespace qb::core::webtest
