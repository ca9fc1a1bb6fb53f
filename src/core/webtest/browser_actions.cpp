#include "core/webtest/browser_actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include "core/data_dir.hpp"
#include "core/webtest/browser_input.hpp"
#include "core/webtest/browser_recorder.hpp"
#include "core/webtest/captures.hpp"
#include "core/webtest/page.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/arguments.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/unicode.hpp"
#include "platform/time.hpp"

namespace qb::core::webtest {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kSettle{250};

struct KeyInfo {
  std::string_view name;
  int code;
};
constexpr std::array<KeyInfo, 14> kKeys = {{{"Enter", 13},    {"Tab", 9},       {"Backspace", 8},  {"Delete", 46},
                                            {"Escape", 27},   {"Home", 36},     {"End", 35},       {"PageUp", 33},
                                            {"PageDown", 34}, {"ArrowLeft", 37}, {"ArrowUp", 38},  {"ArrowRight", 39},
                                            {"ArrowDown", 40}, {"SelectAll", 65}}};

// A missing number fails "missing `{key}`"; a value of another kind counts as absent.
constexpr ArgumentRules kActionArguments{.missing = "missing `{key}`"};

std::optional<std::string> text_arg(const Json& request, const char* key) {
  return Arguments(request, kActionArguments).optional_text(key);
}

std::optional<double> number_arg(const Json& request, const char* key) {
  return Arguments(request, kActionArguments).optional_number(key);
}

double arg_f64(const Json& request, const char* key) { return Arguments(request, kActionArguments).number(key); }

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// The whole-number part of a clamped size.
uint32_t clamped_size(double v, double low, double high) {
  if (std::isnan(v)) v = low;
  return uint32_t(std::clamp(v, low, high));
}

std::string text_of(const Json& value, const char* key) {
  if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return "";
  return value[key].get<std::string>();
}

void tab_changed(Browser& browser) {
  browser.editable = false;
  apply_device_metrics(browser);
}

void send_key(Browser& browser, const std::string& name) {
  auto key = std::find_if(kKeys.begin(), kKeys.end(), [&](const KeyInfo& k) { return k.name == name; });
  if (key == kKeys.end()) fail("unknown key {}", name);
  const WdSession& s = *browser.driver;
  if (name == "SelectAll") {
    cdp_execute(s, "Input.dispatchKeyEvent",
                {{"type", "rawKeyDown"}, {"key", "a"}, {"code", "KeyA"}, {"windowsVirtualKeyCode", 65},
                 {"commands", Json::array({"selectAll"})}});
    return;
  }
  install_locator(browser);
  Json focused = execute_script(s, kFocusScript);
  Json down = {{"type", "rawKeyDown"}, {"key", name}, {"code", name}, {"windowsVirtualKeyCode", key->code}};
  if (name == "Enter") {
    down["type"] = "keyDown";
    down["text"] = "\r";
  }
  cdp_execute(s, "Input.dispatchKeyEvent", down);
  cdp_execute(s, "Input.dispatchKeyEvent",
              {{"type", "keyUp"}, {"key", name}, {"code", name}, {"windowsVirtualKeyCode", key->code}});
  if (!focused.is_object() || !focused.contains("target") || !focused["target"].is_string()) return;
  const std::string target = focused["target"].get<std::string>();
  if (name == "Tab") record_action(browser, "sendKeys", target, "${KEY_TAB}");
  if (name == "Enter") record_action(browser, "sendKeys", target, "${KEY_ENTER}");
  if (name == "Backspace" || name == "Delete") record_typing(browser);
}

void tab_new(Browser& browser, const Json& request) {
  const WdSession& s = *browser.driver;
  if (s.link) throw unsupported_on_remote("opening tabs");
  Json answer = webdriver_post(s, "/window/new", {{"type", "tab"}});
  if (!answer.is_object() || !answer.contains("handle") || !answer["handle"].is_string())
    fail("WebDriver returned no window handle");
  const std::string handle = answer["handle"].get<std::string>();
  switch_window(s, handle);
  browser.tabs.push_back(handle);
  tab_changed(browser);
  std::optional<std::string> url = text_arg(request, "url");
  if (url && !blank(*url)) cdp_navigate(browser, *url);
}

std::string tab_id(const Json& request) {
  std::optional<std::string> id = text_arg(request, "id");
  if (!id) fail("missing tab id");
  return *id;
}

void tab_switch(Browser& browser, const Json& request) {
  const std::string id = tab_id(request);
  const WdSession& s = *browser.driver;
  std::vector<std::string> handles = window_handles(s);
  if (std::find(handles.begin(), handles.end(), id) == handles.end()) fail("that tab is closed");
  switch_window(s, id);
  tab_changed(browser);
}

// Closes a tab and shows the next one; false when it was the only tab (the caller closes the
// whole browser then).
bool tab_close(Browser& browser, const Json& request) {
  const std::string id = tab_id(request);
  const WdSession& s = *browser.driver;
  std::vector<std::string> handles = window_handles(s);
  auto at = std::find(handles.begin(), handles.end(), id);
  if (at == handles.end()) fail("that tab is closed");
  const size_t position = size_t(at - handles.begin());
  if (handles.size() == 1) return false;
  std::string current;
  try {
    current = current_window(s);
  } catch (const Error&) {
    // The current tab is unknown: the closed tab's neighbour is shown next.
  }
  switch_window(s, id);
  Json answer = webdriver_request(s, WdMethod::del, "/window");
  std::vector<std::string> remaining;
  if (answer.is_array() && !answer.empty() &&
      std::all_of(answer.begin(), answer.end(), [](const Json& h) { return h.is_string(); })) {
    for (const Json& h : answer) remaining.push_back(h.get<std::string>());
  } else {
    remaining = handles;
    remaining.erase(remaining.begin() + std::ptrdiff_t(position));
  }
  std::string next;
  if (current != id && std::find(remaining.begin(), remaining.end(), current) != remaining.end()) {
    next = current;
  } else if (!remaining.empty()) {
    next = remaining[std::min(position == 0 ? 0 : position - 1, remaining.size() - 1)];
  }
  if (!next.empty()) switch_window(s, next);
  browser.tabs = remaining;
  tab_changed(browser);
  return true;
}

Json screenshot(Browser& browser) {
  Json answer = cdp_execute(*browser.driver, "Page.captureScreenshot", {{"format", "png"}});
  std::optional<std::string> png = base64_decode(text_of(answer, "data"));
  if (!png) fail("decoding the screenshot: the text is not padded standard base64");
  const fs::path path = claim_free_name(captures_dir(), "Screenshot " + capture_stamp(), ".png", " ");
  write_file_atomic(path, *png);
  Json state = page_state(browser);
  state["captured"] = {{"kind", "screenshot"}, {"path", path.string()}};
  return state;
}

Json record_stop(Browser& browser) {
  std::optional<fs::path> movie = stop_recording(browser);
  Json state = page_state(browser);
  if (movie) state["captured"] = {{"kind", "video"}, {"path", movie->string()}};
  return state;
}

Json save(Browser& browser, const Json& request) {
  std::optional<std::string> given = text_arg(request, "name");
  const std::string name = given && !blank(*given) ? *given : std::string("recorded");
  const fs::path folder = data_dir() / "recordings";
  create_folders(folder);
  const std::string stamp = time_text(now(), {.date = "", .between = "-", .time = ""}, TimeDigits::seconds, "");
  const fs::path path = claim_free_name(folder, fmt::format("{}-{}", file_slug(name), stamp), ".side", "-");
  try {
    write_file_atomic(path, write_side_project(recording_project(browser, name)));
  } catch (...) {
    std::error_code ec;
    fs::remove(path, ec);  // the claimed name is given back
    throw;
  }
  Json state = page_state(browser);
  state["saved"] = path.string();
  return state;
}

// The answer of an action that leaves the page to settle first.
Json common_ending(BrowserSlot& slot, std::string_view action) {
  if (!slot.browser) fail("the browser closed");
  Browser& browser = *slot.browser;
  const bool adopts = action == "tap" || action == "key" || action == "text" || action == "type" || action == "mouse";
  if (action != "state" && action != "mouse") std::this_thread::sleep_for(kSettle);
  if (adopts) {
    try {
      follow_new_tab(browser);
    } catch (const Error&) {
      // A new tab that cannot be followed leaves the old one shown; the page state says which.
    }
  }
  return page_state(browser);
}

}  // namespace

void follow_new_tab(Browser& browser) {
  const WdSession& s = *browser.driver;
  std::vector<std::string> handles;
  try {
    handles = window_handles(s);
  } catch (const Error&) {
    return;
  }
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
    if (std::find(browser.tabs.begin(), browser.tabs.end(), *it) != browser.tabs.end()) continue;
    try {
      switch_window(s, *it);
      tab_changed(browser);
    } catch (const Error&) {
      return;
    }
    break;
  }
  browser.tabs = std::move(handles);
}

Json browser_action(BrowserSlot& slot, const TestConfig& config, const Json& request) {
  const std::string action = text_arg(request, "action").value_or("state");
  if (action == "status") {
    std::unique_lock guard(slot.lock, std::try_to_lock);
    if (!guard.owns_lock()) return {{"open", true}, {"busy", true}};
    return {{"open", slot.browser.has_value()}, {"busy", false}};
  }
  std::lock_guard guard(slot.lock);
  if (action == "close") {
    if (slot.browser) {
      Browser browser = std::move(*slot.browser);
      slot.browser.reset();
      close_browser(std::move(browser));
    }
    return {{"open", false}};
  }
  if (action == "open") {
    std::optional<std::string> url = text_arg(request, "url");
    if (!url || blank(*url)) fail("enter a web address");
    if (slot.browser) {
      Browser old = std::move(*slot.browser);
      slot.browser.reset();
      close_browser(std::move(old));
    }
    slot.browser = open_microbrowser(*url, config);
    return common_ending(slot, action);
  }
  if (!slot.browser) {
    if (action == "state") return {{"open", false}};
    fail("the browser isn't open; enter a web address");
  }
  Browser& browser = *slot.browser;
  const WdSession& s = *browser.driver;
  const double x = number_arg(request, "x").value_or(0.5);
  const double y = number_arg(request, "y").value_or(0.5);
  if (action == "state") {
  } else if (action == "go") {
    std::optional<std::string> url = text_arg(request, "url");
    if (!url) fail("missing url");
    cdp_navigate(browser, *url);
  } else if (action == "back" || action == "forward" || action == "reload") {
    execute_script(s, action == "back" ? "history.back();" : action == "forward" ? "history.forward();" : "location.reload();");
  } else if (action == "tap") {
    press(browser, x, y);
    release(browser, x, y);
  } else if (action == "mouse") {
    const std::string kind = text_arg(request, "kind").value_or("");
    if (kind == "down") {
      press(browser, x, y);
    } else if (kind == "up") {
      release(browser, x, y);
    } else {
      auto [px, py] = page_point(browser, x, y);
      dispatch_mouse(browser, "mouseMoved", px, py, {{"button", "none"}});
      return {{"open", true}};
    }
  } else if (action == "wheel") {
    wheel(browser, x, y, number_arg(request, "dx").value_or(0), number_arg(request, "dy").value_or(0));
  } else if (action == "scroll") {
    auto [w, h] = inner_size(browser);
    const double dy = arg_f64(request, "dy");
    wheel(browser, 0.5, 0.5, 0, std::clamp(dy, -5.0, 5.0) * h);
  } else if (action == "text" || action == "type") {
    cdp_execute(s, "Input.insertText", {{"text", text_arg(request, "text").value_or("")}});
    record_typing(browser);
  } else if (action == "key") {
    send_key(browser, text_arg(request, "key").value_or(""));
  } else if (action == "resize") {
    if (!browser.recording) {
      const double width = arg_f64(request, "width");
      const double height = arg_f64(request, "height");
      resize_viewport(browser, clamped_size(width, 320, 3840), clamped_size(height, 400, 2400));
    }
  } else if (action == "clear") {
    browser.steps.clear();
    save_steps(browser);
  } else if (action == "record_start") {
    record_start(browser);
  } else if (action == "record_stop") {
    return record_stop(browser);
  } else if (action == "screenshot") {
    return screenshot(browser);
  } else if (action == "save") {
    return save(browser, request);
  } else if (action == "tab_new") {
    tab_new(browser, request);
  } else if (action == "tab_switch") {
    tab_switch(browser, request);
  } else if (action == "tab_close") {
    if (!tab_close(browser, request)) {
      Browser closing = std::move(*slot.browser);
      slot.browser.reset();
      close_browser(std::move(closing));
      return {{"open", false}};
    }
  } else {
    fail("unknown browser action {}", action);
  }
  return common_ending(slot, action);
}

}  // namespace qb::core::webtest
