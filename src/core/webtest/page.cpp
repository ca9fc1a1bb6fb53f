/*
 * Drives a browser page by sending it scripts, element commands and input, over the session's link
 * if it has one and otherwise as WebDriver requests. Finding an element yields an id, which the
 * reading, clicking and typing functions turn back into an element reference or a request path.
 * Answers pass through small converters, so a value of an unexpected kind becomes an empty string,
 * false or nullopt in many readers, while screenshots, window sizes and new tabs fail instead. No
 * state is kept here between calls. The log reader merges several sources into the caller's
 * outcome, and some operations exist on the WebDriver road alone.
 */
#include "core/webtest/page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/webtest/cdp.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest {

namespace {

using namespace std::chrono_literals;

// An element that is no HTMLElement, such as an SVG one, has no innerText, so its textContent is
// taken without a visibility check. `visible` is not defined in the script itself: it has to be in
// scope where cdp_evaluate runs it, so this text can't be sent through /execute/sync as it stands.
constexpr const char* kVisibleTextScript = R"js(
const el = arguments[0];
if (!(el instanceof HTMLElement)) return (el.textContent || "").trim();
if (!visible(el)) return "";
return el.innerText.trim();
)js";

// Reads the live state, which follows the user's clicks, and not the `checked` or `selected`
// attribute, which holds the initial state. Elements of other kinds count as not selected.
constexpr const char* kSelectedScript = R"js(
const e = arguments[0];
if (e instanceof HTMLInputElement && (e.type === "checkbox" || e.type === "radio")) return e.checked;
if (e instanceof HTMLOptionElement) return e.selected;
return false;
)js";

// Whether the element is a file input, else focuses it with the caret at the end as Element
// Send Keys does: "file", "ok", or why it takes no typing.
constexpr const char* kKeyTargetScript = R"js(
const el = arguments[0];
if (el instanceof HTMLInputElement && el.type === "file") return "file";
el.scrollIntoView({block: "center", behavior: "instant"});
if (el.disabled) return "it is disabled";
if (document.activeElement !== el) el.focus();
const a = document.activeElement;
if (!(a === el || el.contains(a) || (el.shadowRoot && el.shadowRoot.activeElement))) return "it can't take keyboard focus";
if (typeof el.value === "string" && el.setSelectionRange) { try { el.setSelectionRange(el.value.length, el.value.length); } catch (e) {} }
return "ok";
)js";

// One element script over the link: the element's reference first, then `more`.
Json on_element(const WdSession& session, const char* script, std::string_view id, Json more = Json::array()) {
  // The element takes arguments[0], so the first item of `more` is arguments[1] in the script, as
  // the attribute and property readers expect.
  Json args = Json::array({element_json(id)});
  for (Json& m : more) args.push_back(std::move(m));
  return cdp_evaluate(*session.link, script, args);
}

// Null, numbers and objects become "" here instead of raising a JSON type error.
std::string text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
// Only a JSON true counts; null, 1 and the string "true" are all false.
bool only_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// One path segment: everything outside RFC 3986's segment characters percent-encoded.
std::string path_segment(std::string_view text) {
  // Works byte by byte, so a character of several UTF-8 bytes gives several escapes: "a/b" becomes
  // "a%2Fb", and "é" becomes "%C3%A9". Without the escape, a slash in a name would split the
  // request path.
  std::string out;
  // The bytes must be unsigned: std::isalnum is undefined for negative values, and the hex format
  // needs 0 to 255.
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The id "7" with the rest "/text" gives "/element/7/text". `rest` brings its own leading slash
// and is not encoded here, so callers encode names with path_segment first.
std::string element_path(std::string_view id, std::string_view rest = {}) {
  return fmt::format("/element/{}{}", id, rest);
}

// `what` becomes the error's context, which tells the two screenshot roads apart in a failure
// message.
std::string decoded_screenshot(const std::string& data, const char* what) {
  std::optional<std::string> bytes = base64_decode(data);
  if (!bytes) {
    Error e("the text is not padded standard base64");
    e.context(what);
    throw e;
  }
  return *std::move(bytes);
}

// The request body shared by the WebDriver commands that find one element, a child element or a
// list.
Json locator(std::string_view strategy, std::string_view selector) {
  return {{"using", std::string(strategy)}, {"value", std::string(selector)}};
}

// Compares whole strings and appends, so the list keeps the order in which entries were first
// seen.
void add_unique(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// Takes whole numbers only: 800 passes, while 800.5 and "800" give nullopt.
std::optional<int64_t> json_int64(const Json& v) {
  // Unsigned values are tested first because is_number_integer is true for them as well, and
  // reading one above INT64_MAX as signed would turn it negative.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Converting a double outside the int64 range is undefined in C++, so the ends are clamped before
// the cast. The bound is 2^63, because INT64_MAX itself has no exact double. In range the fraction
// is dropped: 411.9 gives 411.
int64_t saturated(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return int64_t(d);
}

}  // namespace

std::string take_screenshot(const WdSession& session) {
  if (session.link) {
    // Over the link the base64 text sits in the "data" field of an object; WebDriver returns it as
    // the bare value. The shape is checked before use because indexing a non-object would raise a
    // JSON error with a less useful message.
    Json answer = session.link->remote_test_call("screenshot", {{"format", "png"}}, 30s);
    if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_string())
      fail("the screenshot had no data");
    return decoded_screenshot(answer["data"].get<std::string>(), "decoding the screenshot");
  }
  Json value = webdriver_get(session, "/screenshot");
  if (!value.is_string()) fail("screenshot was not a string");
  return decoded_screenshot(value.get<std::string>(), "decoding screenshot");
}

std::string current_url(const WdSession& session) {
  if (session.link) return text_or_empty(execute_script(session, "return location.href;"));
  return text_or_empty(webdriver_get(session, "/url"));
}

std::string page_title(const WdSession& session) {
  if (session.link) return text_or_empty(execute_script(session, "return document.title;"));
  return text_or_empty(webdriver_get(session, "/title"));
}

// A failure on the link road carries the address as context, but only from the navigate call, not
// from the wait that follows it.
void navigate(const WdSession& session, std::string_view url) {
  if (session.link) {
    with_context(fmt::format("opening {}", url),
                 [&] { session.link->remote_test_call("navigate", {{"url", std::string(url)}}, 60s); });
    // The answer to "navigate" is not taken as the end of loading, so the link road waits
    // separately, with 60 s of its own on top of the call's limit.
    wait_page_loaded(*session.link, std::chrono::seconds(60));
    return;
  }
  webdriver_post(session, "/url", {{"url", std::string(url)}});
}

// `script` is a function body on both roads: it reads `arguments` and must `return` its result, or
// the caller gets nothing useful back.
Json execute_script(const WdSession& session, std::string_view script, const Json& args) {
  if (session.link) return cdp_evaluate(*session.link, script, args);
  return webdriver_post(session, "/execute/sync", {{"script", std::string(script)}, {"args", args}});
}

// The page-side `find` takes strategy, selector, root and a flag for wanting a list. Here the root
// is null and the flag false; find_child_element passes the parent as root, and find_elements sets
// the flag.
std::string find_element(const WdSession& session, std::string_view strategy, std::string_view selector) {
  if (session.link)
    return element_id_from_page(cdp_evaluate(*session.link, "return find(arguments[0], arguments[1], null, false);",
                                             Json::array({strategy, selector})));
  return element_id_from_json(webdriver_post(session, "/element", locator(strategy, selector)));
}

std::string find_child_element(const WdSession& session, std::string_view parent, std::string_view strategy,
                               std::string_view selector) {
  // The parent must travel as an element reference, not as its bare id, so that the script
  // receives the element itself in arguments[2].
  if (session.link)
    return element_id_from_page(cdp_evaluate(*session.link, "return find(arguments[0], arguments[1], arguments[2], false);",
                                             Json::array({strategy, selector, element_json(parent)})));
  return element_id_from_json(webdriver_post(session, element_path(parent, "/element"), locator(strategy, selector)));
}

std::vector<std::string> find_elements(const WdSession& session, std::string_view strategy, std::string_view selector) {
  if (session.link)
    return element_ids_from_page(cdp_evaluate(*session.link, "return find(arguments[0], arguments[1], null, true);",
                                              Json::array({strategy, selector})));
  return element_ids_from_json(webdriver_post(session, "/elements", locator(strategy, selector)));
}

std::string element_text(const WdSession& session, std::string_view id) {
  if (session.link) return text_or_empty(on_element(session, kVisibleTextScript, id));
  return text_or_empty(webdriver_get(session, element_path(id, "/text")));
}

// nullopt means the attribute is absent, while "" means it is there and empty. Callers such as
// element_editable depend on that difference.
std::optional<std::string> element_attribute(const WdSession& session, std::string_view id, std::string_view name) {
  Json v = session.link ? on_element(session, "return arguments[0].getAttribute(arguments[1]);", id, Json::array({name}))
                        : webdriver_get(session, element_path(id, "/attribute/" + path_segment(name)));
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Strings come back without quotes and null as "". Anything else is given as JSON text, so a
// boolean property reads "true" and a numeric one "3".
std::string element_property(const WdSession& session, std::string_view id, std::string_view name) {
  Json v = session.link ? on_element(session, "return arguments[0][arguments[1]];", id, Json::array({name}))
                        : webdriver_get(session, element_path(id, "/property/" + path_segment(name)));
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return dump_json(v);
}

bool element_displayed(const WdSession& session, std::string_view id) {
  if (session.link) return only_true(on_element(session, "return visible(arguments[0]);", id));
  return only_true(webdriver_get(session, element_path(id, "/displayed")));
}

bool element_enabled(const WdSession& session, std::string_view id) {
  // The :disabled selector also matches a control switched off by an enclosing fieldset, which the
  // element's own `disabled` property would not show.
  if (session.link) return only_true(on_element(session, "return !arguments[0].matches(':disabled');", id));
  return only_true(webdriver_get(session, element_path(id, "/enabled")));
}

bool element_selected(const WdSession& session, std::string_view id) {
  if (session.link) return only_true(on_element(session, kSelectedScript, id));
  return only_true(webdriver_get(session, element_path(id, "/selected")));
}

std::string element_value(const WdSession& session, std::string_view id, bool native) {
  // On a web page the property is read, since it follows what has been typed, whereas the `value`
  // attribute stays at its initial text.
  if (!native) return element_property(session, id, "value");
  try {
    // An attribute that is present but empty is returned as "". Only an absent one, or an Error
    // from reading it, leads on to the element's text.
    if (auto value = element_attribute(session, id, "value")) return *value;
  } catch (const Error&) {
    // A native element without a readable value attribute shows its text instead.
  }
  return element_text(session, id);
}

// A disabled element answers at once, without a second request. A native element counts as
// editable when enabled, with no readonly check.
bool element_editable(const WdSession& session, std::string_view id, bool native) {
  if (!element_enabled(session, id)) return false;
  if (native) return true;
  // Presence alone decides. A bare readonly attribute reads as "" over the link and as "true" from
  // WebDriver, so comparing the text would make the roads disagree.
  return !element_attribute(session, id, "readonly").has_value();
}

void click_element(const WdSession& session, std::string_view id) {
  if (session.link) return link_click(*session.link, id);
  // WebDriver wants a JSON object as the body of a POST command, even when it has no parameters,
  // hence the empty object.
  webdriver_post(session, element_path(id, "/click"), Json::object());
}

void pointer_click(const WdSession& session, std::string_view id, bool double_click) {
  if (session.link) return link_pointer_click(*session.link, id, double_click);
  Json actions = Json::array();
  // With an element as origin, WebDriver measures x and y from the element's centre, so 0, 0 is
  // the centre itself.
  actions.push_back({{"type", "pointerMove"}, {"duration", 0}, {"origin", element_json(id)}, {"x", 0}, {"y", 0}});
  if (double_click) {
    // Each press is released before the next, and no pause or move comes between the pairs, so the
    // browser can count them as one double click.
    for (int i = 0; i < 2; ++i) {
      actions.push_back({{"type", "pointerDown"}, {"button", 0}});
      actions.push_back({{"type", "pointerUp"}, {"button", 0}});
    }
  }
  Json source = {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", actions}};
  webdriver_post(session, "/actions", {{"actions", Json::array({source})}});
}

Json swipe_actions(const Json& origin, int64_t x, int64_t y, int64_t dx, int64_t dy) {
  // Takes differences of running totals so that the eight parts add up to exactly `d` despite
  // integer division. For d = 100 they are 12, 13, 12, 13, 12, 13, 12, 13; a plain 100 / 8 each
  // time would stop at 96.
  auto step = [](int64_t d, int64_t i) { return d * (i + 1) / 8 - d * i / 8; };
  Json actions = Json::array();
  // The finger is placed at the start point before it touches down, so the jump there is not part
  // of the swipe.
  actions.push_back({{"type", "pointerMove"}, {"duration", 0}, {"origin", origin}, {"x", x}, {"y", y}});
  actions.push_back({{"type", "pointerDown"}, {"button", 0}});
  for (int64_t i = 0; i < 8; ++i) {
    // The origin "pointer" makes each move relative to the previous position, which is why steps
    // and not absolute points are sent. Eight moves of 30 ms make the swipe last 240 ms.
    actions.push_back(
        {{"type", "pointerMove"}, {"duration", 30}, {"origin", "pointer"}, {"x", step(dx, i)}, {"y", step(dy, i)}});
  }
  actions.push_back({{"type", "pointerUp"}, {"button", 0}});
  Json source = {{"type", "pointer"}, {"id", "finger"}, {"parameters", {{"pointerType", "touch"}}}, {"actions", actions}};
  return {{"actions", Json::array({source})}};
}

void touch_swipe(const WdSession& session, const Json& origin, int64_t x, int64_t y, int64_t dx, int64_t dy) {
  if (session.link) throw unsupported_on_remote("touch swipes and scrolls (swipe*, scroll*)");
  webdriver_post(session, "/actions", swipe_actions(origin, x, y, dx, dy));
  // Releases the input state the driver keeps for the session, so that the next gesture starts
  // afresh. It is not reached when the swipe request throws.
  webdriver_request(session, WdMethod::del, "/actions");
}

// Without a link this is WebDriver's Element Send Keys, which takes the text as file paths when
// the element is a file input. type_text_choosing_files is for callers that must control that.
void cdp_type_text(const WdSession& session, std::string_view id, std::string_view text) {
  if (session.link) return link_type_text(*session.link, id, text);
  webdriver_post(session, element_path(id, "/value"), {{"text", std::string(text)}});
}

void type_text_choosing_files(const WdSession& session, std::string_view id, std::string_view text,
                              const FileChoice& choose) {
  if (session.link) return link_type_text(*session.link, id, text, choose);
  // This also scrolls the element into view and focuses it, which the key presses below need,
  // since they name no element and go wherever the focus is.
  const Json prepared = execute_script(session, kKeyTargetScript, Json::array({element_json(id)}));
  if (prepared == "file") {
    std::string paths;
    // `choose` runs before anything is sent, so if it throws, the input is left alone. Several
    // paths are joined with line feeds, the form WebDriver takes for a multiple file input.
    for (const std::string& path : choose(file_lines(text))) paths += (paths.empty() ? "" : "\n") + path;
    webdriver_post(session, element_path(id, "/value"), {{"text", paths}});
    return;
  }
  // Any other string from the script is the reason itself and goes into the message; an answer
  // that is no string is shown as JSON.
  if (prepared != "ok")
    throw WebDriverError({"element not interactable", fmt::format("the element takes no typing: {}", prepared.is_string() ? prepared.get<std::string>() : dump_json(prepared))});
  Json keys = Json::array();
  // next_char moves `at` past one whole character, which is what advances the loop. A key action's
  // value must be a single character, so the two bytes of "é" have to stay together in one press.
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    next_char(text, at);
    const std::string key(text.substr(start, at - start));
    keys.push_back({{"type", "keyDown"}, {"value", key}});
    keys.push_back({{"type", "keyUp"}, {"value", key}});
  }
  // Empty text still focuses the element through the script but sends no actions.
  if (keys.empty()) return;
  webdriver_post(session, "/actions",
                 {{"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
  webdriver_request(session, WdMethod::del, "/actions");
}

// For "app.js - Failed to load resource: the server responded with a status of 404 (Not Found)"
// the result is "404 app.js". Without the marker, or without a status as in a connection error, it
// is nullopt, and page_logs files the message as a console error.
std::optional<std::string> failed_load_entry(std::string_view message) {
  constexpr std::string_view kFailed = " - Failed to load resource: ";
  constexpr std::string_view kStatus = "status of ";
  size_t at = message.find(kFailed);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view address = message.substr(0, at);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!address.empty() && is_space(address.front())) address.remove_prefix(1);
  while (!address.empty() && is_space(address.back())) address.remove_suffix(1);
  std::string_view rest = message.substr(at + kFailed.size());
  size_t status = rest.find(kStatus);
  if (status == std::string_view::npos) return std::nullopt;
  rest = rest.substr(status + kStatus.size());
  // Cuts at a second "status of ", if there is one; otherwise find gives npos and substr keeps the
  // whole rest.
  rest = rest.substr(0, rest.find(kStatus));
  size_t start = 0;
  while (start < rest.size() && is_space(rest[start])) ++start;
  size_t end = start;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  // Nothing but white space followed "status of ", so there is no status to report.
  if (end == start) return std::nullopt;
  return fmt::format("{} {}", rest.substr(start, end - start), address);
}

// The sources are read in separate try blocks, so one that fails leaves the others, and whatever
// was already added, in place. With a link the browser log is skipped and the two scripts do all
// the work.
void page_logs(const WdSession& session, RunOutcome& outcome) {
  if (!session.link) {
    try {
      Json log = webdriver_post(session, "/se/log", {{"type", "browser"}});
      if (log.is_array()) {
        for (const Json& entry : log) {
          // An entry without a level yields null here, which differs from "SEVERE", so it is
          // skipped too.
          if (!entry.is_object() || entry.value("level", Json()) != "SEVERE") continue;
          std::string message = entry.contains("message") ? text_or_empty(entry["message"]) : "";
          // Browsers ask for this icon on their own, so its absence says nothing about the page
          // under test.
          if (message.find("/favicon.ico") != std::string::npos) continue;
          if (auto failed = failed_load_entry(message)) add_unique(outcome.network_failures, *failed);
          else add_unique(outcome.console_errors, message);
        }
      }
    } catch (const Error&) {
      // A log that cannot be read adds nothing.
    }
  }
  try {
    // A page that never set the array counts as having no errors.
    Json errors = execute_script(session, "return window.__qb || [];");
    if (errors.is_array()) {
      for (const Json& item : errors) {
        if (!item.is_string()) continue;
        std::string text = item.get<std::string>();
        // Looks for the text inside known entries, not for equality, because a browser log line
        // can wrap the same error: "app.js 3:7 Uncaught Error: x" already covers "Error: x".
        bool seen = std::any_of(outcome.console_errors.begin(), outcome.console_errors.end(),
                                [&](const std::string& known) { return known.find(text) != std::string::npos; });
        if (!seen) outcome.console_errors.push_back(text);
      }
    }
  } catch (const Error&) {
    // Like the log above: a page that cannot run the script adds nothing.
  }
  try {
    // Navigation entries are added so that a failing page counts, not just its resources. The "404
    // address" form matches what failed_load_entry builds, which lets add_unique drop a failure
    // that both sources report.
    Json failed = execute_script(session,
                                 "return performance.getEntriesByType('resource').concat(performance."
                                 "getEntriesByType('navigation')) .filter(e => e.responseStatus >= 400).map(e => "
                                 "e.responseStatus + ' ' + e.name);");
    if (failed.is_array()) {
      for (const Json& item : failed) {
        if (!item.is_string()) continue;
        std::string text = item.get<std::string>();
        if (text.ends_with("/favicon.ico")) continue;
        add_unique(outcome.network_failures, text);
      }
    }
  } catch (const Error&) {
    // Like the log above: a page that cannot run the script adds nothing.
  }
}

// A web page must give two whole numbers, or the call fails. A native app over the link gets 0 for
// a side that can't be read.
std::pair<int64_t, int64_t> viewport_size(const WdSession& session, bool native_app) {
  if (!native_app) {
    Json v = execute_script(session, "return [window.innerWidth, window.innerHeight];");
    if (v.is_array() && v.size() >= 2) {
      auto w = json_int64(v[0]), h = json_int64(v[1]);
      if (w && h) return {*w, *h};
    }
    fail("could not read the viewport size");
  }
  if (session.link) {
    Json v = cdp_evaluate(*session.link, "return [innerWidth, innerHeight];");
    auto item = [&](size_t i) {
      return v.is_array() && v.size() > i ? json_int64(v[i]).value_or(0) : int64_t(0);
    };
    return {item(0), item(1)};
  }
  // Without a link, a native app's size is that of its window. WebDriver may give fractions here,
  // so any number is accepted and then cut to a whole one.
  Json rect = webdriver_get(session, "/window/rect");
  if (!rect.is_object() || !rect.contains("width") || !rect["width"].is_number() || !rect.contains("height") ||
      !rect["height"].is_number())
    fail("WebDriver returned no window size");
  return {saturated(rect["width"].get<double>()), saturated(rect["height"].get<double>())};
}

std::string current_window(const WdSession& session) {
  if (session.link) throw unsupported_on_remote("switching windows");
  return text_or_empty(webdriver_get(session, "/window"));
}

std::vector<std::string> window_handles(const WdSession& session) {
  if (session.link) throw unsupported_on_remote("switching windows");
  std::vector<std::string> out;
  // Handles that are no strings are dropped, and an answer that is no list gives an empty result,
  // not an error.
  Json v = webdriver_get(session, "/window/handles");
  if (v.is_array())
    for (const Json& h : v)
      if (h.is_string()) out.push_back(h.get<std::string>());
  return out;
}

void switch_window(const WdSession& session, std::string_view handle) {
  if (session.link) throw unsupported_on_remote("switching windows");
  webdriver_post(session, "/window", {{"handle", std::string(handle)}});
}

void close_window(const WdSession& session) {
  if (session.link) throw unsupported_on_remote("closing windows");
  // WebDriver leaves the session pointing at the closed window, so switch_window has to pick
  // another handle before further page commands.
  webdriver_request(session, WdMethod::del, "/window");
}

// Opening a tab does not make it current in WebDriver; the returned handle has to go to
// switch_window for that.
std::string new_tab(const WdSession& session) {
  if (session.link) throw unsupported_on_remote("opening tabs");
  Json v = webdriver_post(session, "/window/new", {{"type", "tab"}});
  if (!v.is_object() || !v.contains("handle") || !v["handle"].is_string()) fail("WebDriver returned no window handle");
  return v["handle"].get<std::string>();
}

void set_window_size(const WdSession& session, uint32_t width, uint32_t height) {
  if (session.link) {
    // This sets the size of the page's viewport, while /window/rect below sets the outer window,
    // browser bars included. The same numbers can therefore give a smaller page on the WebDriver
    // road. A deviceScaleFactor of 0 leaves the screen's own factor in force.
    stale_element(*session.link, "Emulation.setDeviceMetricsOverride",
                  {{"width", width}, {"height", height}, {"deviceScaleFactor", 0}, {"mobile", false}});
    return;
  }
  webdriver_post(session, "/window/rect", {{"width", width}, {"height", height}});
}

// The link road hands the DevTools method to stale_element and returns its answer. The other path
// is a ChromeDriver extension to WebDriver, so drivers for other browser families may not know it.
Json cdp_execute(const WdSession& session, std::string_view method, const Json& params) {
  if (session.link) return stale_element(*session.link, method, params);
  return webdriver_post(session, "/goog/cdp/execute", {{"cmd", std::string(method)}, {"params", params}});
}

}  // namespace qb::core::webtest
