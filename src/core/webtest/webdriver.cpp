/*
 * Speaks WebDriver as JSON over HTTP and turns replies into values or errors.
 * new_webdriver_session and attach_webdriver_session fill in a WdSession, whose session_url and
 * client webdriver_request then uses for its commands; opening a session and later requests share
 * read_webdriver_reply, so errors look the same in both. A handle from extension_session carries a
 * link instead of a session_url: it is ended by detaching, and stale_element sends DevTools
 * commands through such a link.
 */
#include "core/webtest/webdriver.hpp"
#include "platform/json/dump.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qb::core::webtest {

namespace {

// Paths are appended with their own leading slash, so a base that kept its last one would give
// "//session".
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The time limit belongs to the client, not to a request, which is why opening a session takes a
// second client with a longer limit.
std::shared_ptr<const HttpClient> session_client(std::chrono::seconds limit) {
  HttpClientOptions options;
  options.total_timeout = limit;
  options.max_body = kWebDriverReplyLimit;
  return std::make_shared<const HttpClient>(options);
}

const char* method_word(WdMethod method) {
  switch (method) {
    case WdMethod::get: return "GET";
    case WdMethod::post: return "POST";
    case WdMethod::del: return "DELETE";
  }
  return "GET";
}

// No body and a JSON null differ: without a body no Content-Type is sent, while a null goes out as
// the text "null".
HttpResponse send(const HttpClient& client, WdMethod method, const std::string& url, const std::optional<Json>& body) {
  if (!body) return client.request(method_word(method), url, {});
  return client.request(method_word(method), url, {{"Content-Type", "application/json"}}, dump_json(*body));
}

bool ios_platform(const Json& capabilities) {
  if (!capabilities.is_object()) return false;
  auto it = capabilities.find("platformName");
  if (it == capabilities.end() || !it->is_string()) return false;
  std::string name = it->get<std::string>();
  // The parameter is unsigned char because tolower is undefined for negative values. "iOS" and
  // "IOS" both match afterwards.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return name == "ios";
}

// Returns nothing instead of failing, so that the two callers can each name their own culprit, the
// driver or the page.
std::optional<std::string> element_id_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(std::string(kElementKey));
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> element_ids(const Json& value, std::string (*one)(const Json&)) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  // `one` throws on an item that is no element, so a list with one bad item fails as a whole and
  // no shortened list is returned.
  for (const Json& item : value) out.push_back(one(item));
  return out;
}

}  // namespace

Json read_webdriver_reply(const HttpResponse& response) {
  Json body;
  if (!response.body_error) {
    try {
      body = parse_json_strict(response.body);
    } catch (const Error&) {
      body = nullptr;  // not JSON: the status decides
    }
  }
  // After a body_error the body is still null here, so the value is null too and the checks below
  // decide.
  Json value = body.is_object() && body.contains("value") ? body["value"] : Json(nullptr);
  if (value.is_object()) {
    auto error = value.find("error");
    // Looked at before the status, because the driver's own error code says more than a bare HTTP
    // number. A value such as {"error": 5} is no error but an ordinary result.
    if (error != value.end() && error->is_string()) {
      auto message = value.find("message");
      throw WebDriverError(
          {error->get<std::string>(), message != value.end() && message->is_string() ? message->get<std::string>() : ""});
    }
  }
  // Comes before the body_error check, so a 500 whose body was cut off is reported as HTTP 500.
  if (response.status < 200 || response.status > 299) fail("WebDriver returned HTTP {}", status_text(response.status));
  // A body cut off (too large, endless, dropped) is no reply to act on.
  if (response.body_error) {
    // The response is const and context() changes the error, so a copy is thrown.
    Error e(*response.body_error);
    e.context("WebDriver reply could not be read");
    throw e;
  }
  return value;
}

// `path` starts with a slash, or is empty to address the session itself. The handle must have a
// client and a session_url, so one from extension_session doesn't belong here.
Json webdriver_request(const WdSession& session, WdMethod method, std::string_view path, const std::optional<Json>& body) {
  std::string url = session.session_url + std::string(path);
  HttpResponse response;
  try {
    // The try covers the exchange alone; an error the driver reports in its reply doesn't get the
    // "request failed" context.
    response = send(*session.client, method, url, body);
  } catch (Error& e) {
    e.context("WebDriver request failed");
    throw;
  }
  return read_webdriver_reply(response);
}

Json webdriver_get(const WdSession& session, std::string_view path) {
  return webdriver_request(session, WdMethod::get, path);
}

Json webdriver_post(const WdSession& session, std::string_view path, const Json& body) {
  return webdriver_request(session, WdMethod::post, path, body);
}

Error unsupported_on_remote(std::string_view what) {
  return Error(fmt::format("{} isn't supported on --target remote (the extension drives one desktop Chrome tab)", what));
}

WdSession new_webdriver_session(const Json& capabilities, std::string_view webdriver_url) {
  WdSession s;
  s.client = session_client(kWebDriverRequestLimit);
  s.base_url = trim_trailing_slashes(webdriver_url);
  Json body = {{"capabilities", {{"alwaysMatch", capabilities}}}};
  HttpResponse response;
  try {
    // A client made for this one request allows 600 seconds to open the session; s.client, with
    // 120, serves the requests after it.
    response = send(*session_client(kNewSessionLimit), WdMethod::post, s.base_url + "/session", body);
  } catch (Error& e) {
    e.context(fmt::format("cannot reach WebDriver at {}", s.base_url));
    throw;
  }
  Json value = read_webdriver_reply(response);
  if (!value.is_object() || !value.contains("sessionId") || !value["sessionId"].is_string())
    fail("WebDriver returned no sessionId");
  s.session_id = value["sessionId"].get<std::string>();
  // Taken from the capabilities asked for, not from those in the reply.
  s.ios = ios_platform(capabilities);
  const Json::json_pointer debugger("/capabilities/goog:chromeOptions/debuggerAddress");
  // If a level of the path is missing, contains() is false and devtools stays empty.
  if (value.contains(debugger) && value[debugger].is_string()) s.devtools = value[debugger].get<std::string>();
  s.session_url = s.base_url + "/session/" + s.session_id;
  return s;
}

// Nothing here shows that the session still exists, so a caller has to probe it. ios and devtools
// keep their defaults until the caller sets them.
WdSession attach_webdriver_session(std::string_view webdriver_url, std::string_view session_id) {
  WdSession s;
  s.client = session_client(kWebDriverRequestLimit);
  s.base_url = trim_trailing_slashes(webdriver_url);
  s.session_id = std::string(session_id);
  s.session_url = s.base_url + "/session/" + s.session_id;
  return s;
}

WdSession extension_session(std::shared_ptr<BrowserLink> link) {
  WdSession s;
  // These two are mere labels. session_url stays empty, and the client is a default one that keeps
  // the pointer from being null.
  s.base_url = "chrome-extension";
  s.session_id = "external";
  s.client = std::make_shared<const HttpClient>();
  s.link = std::move(link);
  return s;
}

void end_session(const WdSession& session) {
  // Checked first, since a link session has no URL to send a DELETE to.
  if (session.link) {
    session.link->remote_detach();
    return;
  }
  webdriver_request(session, WdMethod::del, "");
}

Json element_json(std::string_view id) { return {{std::string(kElementKey), std::string(id)}}; }

std::string element_id_from_json(const Json& value) {
  if (auto id = element_id_of(value)) return *id;
  fail("WebDriver returned no element");
}

std::string element_id_from_page(const Json& value) {
  if (auto id = element_id_of(value)) return *id;
  fail("the page returned no element");
}

std::vector<std::string> element_ids_from_json(const Json& value) { return element_ids(value, element_id_from_json); }
std::vector<std::string> element_ids_from_page(const Json& value) { return element_ids(value, element_id_from_page); }

bool page_context_lost(std::string_view text) {
  // Looks for the marks anywhere in the text, because an error chain puts context around Chrome's
  // message. The match is case-sensitive.
  for (std::string_view mark : {"Execution context was destroyed", "Cannot find context", "Inspected target navigated",
                                "Cannot find default execution context"})
    if (text.find(mark) != std::string_view::npos) return true;
  return false;
}

Json stale_element(BrowserLink& link, std::string_view method, const Json& params) {
  try {
    return link.remote_test_call("cdp", {{"method", std::string(method)}, {"params", params}}, std::chrono::seconds(30));
  } catch (const Detached&) {
    // Stands ahead of the Error handler, so a detach keeps its type even if its text held one of
    // the marks.
    throw;
  } catch (const Error& e) {
    std::string text = e.chain_text();
    // Uses the error code a WebDriver server gives for a lost element, so callers can handle both
    // kinds of session alike.
    if (page_context_lost(text)) throw WebDriverError({"stale element reference", text});
    throw;
  }
}

}  // namespace qb::core::webtest
