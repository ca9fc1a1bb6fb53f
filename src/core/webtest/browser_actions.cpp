/*
 * Runs one named action on a browser slot and answers in JSON. browser_action looks the name up in
 * kActions, whose row gives the function to run, what it needs beforehand and how its answer ends.
 * A function that returns JSON has answered for itself; one that returns nothing goes on to
 * common_ending, which may pause, follow a new tab and then reads the page state. The slot's lock
 * is held throughout, except for "status". browser.tabs holds the known tab handles, and
 * follow_new_tab finds page-opened tabs by comparing it with the driver's list.
 */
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
#include "platform/named_table.hpp"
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
// The number goes out as windowsVirtualKeyCode and the name as both `key` and `code` of the event,
// so a new row needs a name that is valid for both. SelectAll is the exception: send_key builds
// its event separately, and the row lets the name pass the lookup.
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
  // std::clamp hands NaN back unchanged, and converting that to an integer is undefined, so NaN
  // becomes the lower bound. Otherwise 700.9 gives 700.
  if (std::isnan(v)) v = low;
  return uint32_t(std::clamp(v, low, high));
}

// A non-object, an absent key and a value of another kind all read as empty text, so callers can
// pass a driver answer without checking its shape.
std::string text_of(const Json& value, const char* key) {
  if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return "";
  return value[key].get<std::string>();
}

// To be called after every switch of window: the editable flag described the field pressed in the
// tab left behind, and an emulated size belongs to a single tab, so it has to be sent again for
// the one now shown.
void tab_changed(Browser& browser) {
  browser.editable = false;
  apply_device_metrics(browser);
}

void send_key(Browser& browser, const std::string& name) {
  auto key = std::find_if(kKeys.begin(), kKeys.end(), [&](const KeyInfo& k) { return k.name == name; });
  if (key == kKeys.end()) fail("unknown key {}", name);
  const WdSession& s = *browser.driver;
  if (name == "SelectAll") {
    // The editing command does the selecting, so no modifier key is sent. Returning here also
    // means that no key-up follows and no step is recorded.
    cdp_execute(s, "Input.dispatchKeyEvent",
                {{"type", "rawKeyDown"}, {"key", "a"}, {"code", "KeyA"}, {"windowsVirtualKeyCode", 65},
                 {"commands", Json::array({"selectAll"})}});
    return;
  }
  install_locator(browser);
  // Read before the key goes out: Tab moves the focus and Enter can leave the page, while the
  // recorded step must name the element that received the key.
  Json focused = execute_script(s, kFocusScript);
  Json down = {{"type", "rawKeyDown"}, {"key", name}, {"code", name}, {"windowsVirtualKeyCode", key->code}};
  if (name == "Enter") {
    // A rawKeyDown carries no character. Enter needs the "\r" text to act as a typed return, which
    // breaks a line or submits a form.
    down["type"] = "keyDown";
    down["text"] = "\r";
  }
  cdp_execute(s, "Input.dispatchKeyEvent", down);
  cdp_execute(s, "Input.dispatchKeyEvent",
              {{"type", "keyUp"}, {"key", name}, {"code", name}, {"windowsVirtualKeyCode", key->code}});
  // Without a focused target the key has still been sent, but nothing is recorded. Of the rest,
  // Tab and Enter become key steps, the two deleting keys go through record_typing because they
  // change a field's text, and the arrows, Home, End, the page keys and Escape leave no step.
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
  // WebDriver opens the window without making it current, so the session would go on driving the
  // old tab without this switch.
  switch_window(s, handle);
  // Registered here so that follow_new_tab does not later take this tab for one the page opened by
  // itself.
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
  // The driver is asked rather than browser.tabs, since the page may have closed the tab since
  // that list was taken.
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
  // Decided before anything is switched or closed, so the caller still has a working session to
  // shut down.
  if (handles.size() == 1) return false;
  std::string current;
  try {
    // Read before the switch below: WebDriver closes whichever window is current, so the tab to
    // close must be made current first, and the one shown until now would be forgotten.
    current = current_window(s);
  } catch (const Error&) {
    // The current tab is unknown: the closed tab's neighbour is shown next.
  }
  switch_window(s, id);
  Json answer = webdriver_request(s, WdMethod::del, "/window");
  std::vector<std::string> remaining;
  // The close command answers with the handles still open. If the answer is anything but a
  // non-empty list of strings, the earlier list without the closed tab stands in for it.
  if (answer.is_array() && !answer.empty() &&
      std::all_of(answer.begin(), answer.end(), [](const Json& h) { return h.is_string(); })) {
    for (const Json& h : answer) remaining.push_back(h.get<std::string>());
  } else {
    remaining = handles;
    remaining.erase(remaining.begin() + std::ptrdiff_t(position));
  }
  std::string next;
  // Closing a background tab returns to the tab that was shown. Otherwise the left neighbour is
  // next: from A, B, C, closing C (position 2) picks index 1, B, and closing A picks index 0 of
  // what remains, also B. The outer min keeps the index valid when the driver reports fewer tabs
  // than expected.
  if (current != id && std::find(remaining.begin(), remaining.end(), current) != remaining.end()) {
    next = current;
  } else if (!remaining.empty()) {
    next = remaining[std::min(position == 0 ? 0 : position - 1, remaining.size() - 1)];
  }
  // After a close the session has no current window, and further page commands fail until one is
  // chosen.
  if (!next.empty()) switch_window(s, next);
  browser.tabs = remaining;
  tab_changed(browser);
  return true;
}

Json screenshot(Browser& browser) {
  // This PNG is the one kept on disk; the state read afterwards carries a separate JPEG frame of
  // its own.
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
  // "captured" is present only when stopping produced a movie, so readers of the answer must treat
  // it as optional.
  if (movie) state["captured"] = {{"kind", "video"}, {"path", movie->string()}};
  return state;
}

Json save(Browser& browser, const Json& request) {
  std::optional<std::string> given = text_arg(request, "name");
  // A missing or blank name becomes "recorded", which is used both inside the project and, as a
  // slug, at the front of the file name.
  const std::string name = given && !blank(*given) ? *given : std::string("recorded");
  const fs::path folder = data_dir() / "recordings";
  create_folders(folder);
  const std::string stamp = time_text(now(), {.date = "", .between = "-", .time = ""}, TimeDigits::seconds, "");
  const fs::path path = claim_free_name(folder, fmt::format("{}-{}", file_slug(name), stamp), ".side", "-");
  try {
    write_file_atomic(path, write_side_project(recording_project(browser, name)));
  } catch (...) {
    // The error_code form of remove does not throw for a file system error, so a failed clean-up
    // cannot replace the error being passed on.
    std::error_code ec;
    fs::remove(path, ec);  // the claimed name is given back
    throw;
  }
  Json state = page_state(browser);
  state["saved"] = path.string();
  return state;
}

// What one action is handed: the request, and the slot whose lock the caller holds (for all but
// "status").
struct ActionCall {
  // The members are references and a view into the caller's data, so a call object must not
  // outlive the request it was made for.
  BrowserSlot& slot;
  const TestConfig& config;
  const Json& request;
  std::string_view name;
  // Dereferences without a check. It may be used only by rows marked Needs::browser, for which
  // browser_action has made sure that the slot is filled.
  Browser& browser() const { return *slot.browser; }
  // A coordinate that is left out means the middle of the viewport on that axis.
  double x() const { return number_arg(request, "x").value_or(0.5); }
  double y() const { return number_arg(request, "y").value_or(0.5); }
};

// An action's own answer, or nothing for the page state after it.
using ActionArm = std::optional<Json> (*)(const ActionCall& call);

// What an action needs before it runs: nothing (not even the slot's lock), the slot, or an open
// browser.
enum class Needs { nothing, slot, browser };

// The two flags take effect only when `run` returns nothing, because an action's own answer
// bypasses common_ending.
struct ActionRow {
  ActionArm run;
  Needs needs;
  bool settles;      // the page gets a moment to settle before its state is read
  bool follows_tab;  // a tab the page opened meanwhile is switched to
};

// The browser is moved out and the slot emptied before the shutdown starts, so the slot already
// counts as closed if close_browser throws. An empty slot is left as it is.
void close_slot(BrowserSlot& slot) {
  if (!slot.browser) return;
  Browser browser = std::move(*slot.browser);
  slot.browser.reset();
  close_browser(std::move(browser));
}

std::optional<Json> status_of(const ActionCall& call) {
  // Trying the lock instead of waiting keeps "status" quick during a long action. When the lock is
  // taken the slot cannot be read, so "open" is reported as true without looking, even while a
  // first "open" is still starting the browser.
  std::unique_lock guard(call.slot.lock, std::try_to_lock);
  if (!guard.owns_lock()) return Json{{"open", true}, {"busy", true}};
  return Json{{"open", call.slot.browser.has_value()}, {"busy", false}};
}

std::optional<Json> close_action(const ActionCall& call) {
  close_slot(call.slot);
  return Json{{"open", false}};
}

std::optional<Json> open_action(const ActionCall& call) {
  std::optional<std::string> url = text_arg(call.request, "url");
  // Checked before the old browser is closed, so a blank address leaves it running. Once past this
  // point the old one is gone, and a failed start leaves the slot empty.
  if (!url || blank(*url)) fail("enter a web address");
  close_slot(call.slot);
  call.slot.browser = open_microbrowser(*url, call.config);
  return std::nullopt;
}

std::optional<Json> state_action(const ActionCall&) { return std::nullopt; }

std::optional<Json> go_action(const ActionCall& call) {
  std::optional<std::string> url = text_arg(call.request, "url");
  if (!url) fail("missing url");
  cdp_navigate(call.browser(), *url);
  return std::nullopt;
}

// Serves three names: "back" and "forward" are matched, and whatever else is routed here reloads.
std::optional<Json> history_action(const ActionCall& call) {
  const std::string_view n = call.name;
  execute_script(*call.browser().driver,
                 n == "back" ? "history.back();" : n == "forward" ? "history.forward();" : "location.reload();");
  return std::nullopt;
}

// Both halves use the same point, and release records the click only if it finds the target that
// press remembered.
std::optional<Json> tap_action(const ActionCall& call) {
  press(call.browser(), call.x(), call.y());
  release(call.browser(), call.x(), call.y());
  return std::nullopt;
}

std::optional<Json> mouse_action(const ActionCall& call) {
  Browser& browser = call.browser();
  const std::string kind = text_arg(call.request, "kind").value_or("");
  if (kind == "down") {
    press(browser, call.x(), call.y());
  } else if (kind == "up") {
    release(browser, call.x(), call.y());
  } else {
    // Any kind other than "down" or "up", including a missing one, is a move. It gets a tiny
    // answer instead of the page state, which spares a screenshot for each movement of the
    // pointer.
    auto [px, py] = page_point(browser, call.x(), call.y());
    dispatch_mouse(browser, "mouseMoved", px, py, {{"button", "none"}});
    return Json{{"open", true}};
  }
  return std::nullopt;
}

std::optional<Json> wheel_action(const ActionCall& call) {
  wheel(call.browser(), call.x(), call.y(), number_arg(call.request, "dx").value_or(0),
        number_arg(call.request, "dy").value_or(0));
  return std::nullopt;
}

std::optional<Json> scroll_action(const ActionCall& call) {
  auto [w, h] = inner_size(call.browser());
  const double dy = arg_f64(call.request, "dy");
  // Here dy counts viewport heights, at most five either way, while "wheel" passes its deltas on
  // unchanged. In a viewport 800 high, 0.5 scrolls by 400 and 9 is cut to 5, giving 4000.
  wheel(call.browser(), 0.5, 0.5, 0, std::clamp(dy, -5.0, 5.0) * h);
  return std::nullopt;
}

std::optional<Json> text_action(const ActionCall& call) {
  // Inserts the whole text at the focus in one go, without a key event for each character.
  // record_typing comes afterwards, when the text is already in the page.
  cdp_execute(*call.browser().driver, "Input.insertText", {{"text", text_arg(call.request, "text").value_or("")}});
  record_typing(call.browser());
  return std::nullopt;
}

std::optional<Json> key_action(const ActionCall& call) {
  send_key(call.browser(), text_arg(call.request, "key").value_or(""));
  return std::nullopt;
}

std::optional<Json> resize_action(const ActionCall& call) {
  Browser& browser = call.browser();
  // While a recording runs the request changes nothing, so the viewport keeps its size; the answer
  // is still the ordinary page state.
  if (browser.recording) return std::nullopt;
  const double width = arg_f64(call.request, "width");
  const double height = arg_f64(call.request, "height");
  resize_viewport(browser, clamped_size(width, 320, 3840), clamped_size(height, 400, 2400));
  return std::nullopt;
}

std::optional<Json> clear_action(const ActionCall& call) {
  call.browser().steps.clear();
  save_steps(call.browser());
  return std::nullopt;
}

std::optional<Json> record_start_action(const ActionCall& call) {
  record_start(call.browser());
  return std::nullopt;
}

std::optional<Json> record_stop_action(const ActionCall& call) { return record_stop(call.browser()); }

std::optional<Json> screenshot_action(const ActionCall& call) { return screenshot(call.browser()); }

std::optional<Json> save_action(const ActionCall& call) { return save(call.browser(), call.request); }

std::optional<Json> tab_new_action(const ActionCall& call) {
  tab_new(call.browser(), call.request);
  return std::nullopt;
}

std::optional<Json> tab_switch_action(const ActionCall& call) {
  tab_switch(call.browser(), call.request);
  return std::nullopt;
}

// When the last tab is closed the whole browser goes, and the answer is given here because
// common_ending fails on an empty slot.
std::optional<Json> tab_close_action(const ActionCall& call) {
  if (tab_close(call.browser(), call.request)) return std::nullopt;
  close_slot(call.slot);
  return Json{{"open", false}};
}

// The names are what requests send, and several may share a function. follows_tab is set for the
// clicking, typing and key actions, after which a page may open a tab; "mouse" follows one without
// the settling pause, which keeps dragging responsive.
constexpr NamedEntry<ActionRow> kActions[] = {
    {"status", {status_of, Needs::nothing, false, false}},
    {"close", {close_action, Needs::slot, false, false}},
    {"open", {open_action, Needs::slot, true, false}},
    {"state", {state_action, Needs::browser, false, false}},
    {"go", {go_action, Needs::browser, true, false}},
    {"back", {history_action, Needs::browser, true, false}},
    {"forward", {history_action, Needs::browser, true, false}},
    {"reload", {history_action, Needs::browser, true, false}},
    {"tap", {tap_action, Needs::browser, true, true}},
    {"mouse", {mouse_action, Needs::browser, false, true}},
    {"wheel", {wheel_action, Needs::browser, true, false}},
    {"scroll", {scroll_action, Needs::browser, true, false}},
    {"text", {text_action, Needs::browser, true, true}},
    {"type", {text_action, Needs::browser, true, true}},
    {"key", {key_action, Needs::browser, true, true}},
    {"resize", {resize_action, Needs::browser, true, false}},
    {"clear", {clear_action, Needs::browser, true, false}},
    {"record_start", {record_start_action, Needs::browser, true, false}},
    {"record_stop", {record_stop_action, Needs::browser, true, false}},
    {"screenshot", {screenshot_action, Needs::browser, true, false}},
    {"save", {save_action, Needs::browser, true, false}},
    {"tab_new", {tab_new_action, Needs::browser, true, false}},
    {"tab_switch", {tab_switch_action, Needs::browser, true, false}},
    {"tab_close", {tab_close_action, Needs::browser, true, false}},
};

// The answer of an action that leaves the page to settle first.
Json common_ending(BrowserSlot& slot, const ActionRow& row) {
  if (!slot.browser) fail("the browser closed");
  Browser& browser = *slot.browser;
  // The pause comes before the search for a new tab, giving a click time to open one. The slot
  // stays locked meanwhile, so "status" answers busy.
  if (row.settles) std::this_thread::sleep_for(kSettle);
  if (row.follows_tab) {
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
    // With no list from the driver, browser.tabs stays as it was and the next call compares
    // against it again.
    return;
  }
  // Searched from the end, so the last listed unknown handle is shown. With A known and A, B, C
  // listed, C is shown, and B becomes known without being shown.
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
    if (std::find(browser.tabs.begin(), browser.tabs.end(), *it) != browser.tabs.end()) continue;
    try {
      switch_window(s, *it);
      tab_changed(browser);
    } catch (const Error&) {
      // Leaving before the list is stored keeps the handle unknown, so a later call tries to
      // follow it again.
      return;
    }
    break;
  }
  // Replacing the list as a whole also drops the handles of tabs that have been closed.
  browser.tabs = std::move(handles);
}

Json browser_action(BrowserSlot& slot, const TestConfig& config, const Json& request) {
  const std::string action = text_arg(request, "action").value_or("state");
  const ActionRow* row = find_named(kActions, action);
  const ActionCall call{slot, config, request, action};
  // Must come before the lock is taken: status_of tries that lock itself, and waiting for it here
  // would hold "status" up behind a running action.
  if (row && row->needs == Needs::nothing) return *row->run(call);
  std::lock_guard guard(slot.lock);
  // With no browser open, a request for the state (also the default when no action is named) gets
  // a plain answer instead of an error. An unknown name is told that the browser isn't open; it is
  // reported as unknown only once there is one.
  if (!slot.browser && (!row || row->needs == Needs::browser)) {
    if (action == "state") return {{"open", false}};
    fail("the browser isn't open; enter a web address");
  }
  if (!row) fail("unknown browser action {}", action);
  if (std::optional<Json> answer = row->run(call)) return std::move(*answer);
  return common_ending(slot, *row);
}

}  // namespace qb::core::webtest
