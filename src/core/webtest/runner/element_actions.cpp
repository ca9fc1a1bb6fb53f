// The commands that drive the page or the app: open, the clicks, typing, select, check,
// submit, setWindowSize and pause.
#include <thread>

#include "core/webtest/cdp.hpp"
#include "core/webtest/page.hpp"
#include "core/webtest/runner/arms.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest::runner {

namespace {

// Empties a field in the linked tab, bypassing a value setter the page put on the element.
constexpr const char* kClearScript = R"js(
const el = arguments[0];
if (el.isContentEditable) {
  el.focus();
  el.textContent = "";
  el.dispatchEvent(new Event("input", {bubbles: true}));
  return null;
}
if (!(el instanceof HTMLInputElement) && !(el instanceof HTMLTextAreaElement))
  fail("invalid element state", "only inputs, textareas and contenteditable elements can be cleared, not " + describe(el));
if (el.disabled || el.readOnly)
  fail("invalid element state", "element " + describe(el) + " is disabled or read-only");
el.focus();
const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, "value").set.call(el, "");
el.dispatchEvent(new Event("input", {bubbles: true}));
el.dispatchEvent(new Event("change", {bubbles: true}));
return null;
)js";

// Takes a form or a control inside one. requestSubmit, unlike submit, runs the form's validation
// and fires its submit event, so the page's own handlers take part.
constexpr const char* kSubmitScript = "(arguments[0].form || arguments[0]).requestSubmit()";

struct KeyName {
  std::string_view name;
  char32_t key;
};
// The code points WebDriver assigns to special keys. Some keys have two names. The closing brace
// is part of each name, so "${KEY_ESC}" cannot match inside "${KEY_ESCAPE}" whatever the order.
constexpr KeyName kKeyNames[] = {
    {"${KEY_ENTER}", 0xE007},     {"${KEY_TAB}", 0xE004},   {"${KEY_ESC}", 0xE00C},     {"${KEY_ESCAPE}", 0xE00C},
    {"${KEY_BACKSPACE}", 0xE003}, {"${KEY_DELETE}", 0xE017}, {"${KEY_UP}", 0xE013},     {"${KEY_DOWN}", 0xE015},
    {"${KEY_LEFT}", 0xE012},      {"${KEY_RIGHT}", 0xE014},  {"${KEY_HOME}", 0xE011},   {"${KEY_END}", 0xE010},
    {"${KEY_PAGE_UP}", 0xE00E},   {"${KEY_PGUP}", 0xE00E},   {"${KEY_PAGE_DOWN}", 0xE00F}, {"${KEY_PGDN}", 0xE00F}};

std::string utf8_of(char32_t c) {  // the key code points are all three bytes long
  // 0xE007 becomes the bytes EE 80 87. A key added to the table must lie between 0x800 and 0xFFFF,
  // or this form is wrong for it.
  return {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
}

// A window dimension as an unsigned 32-bit number, with the reader's own messages.
uint32_t parse_dimension(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.empty()) fail("cannot parse integer from empty string");
  // One leading plus is accepted, so "+800" is 800; a minus fails below as an invalid digit.
  std::string_view digits = t[0] == '+' ? t.substr(1) : t;
  if (digits.empty()) fail("invalid digit found in string");
  uint64_t n = 0;
  bool big = false;
  for (char c : digits) {
    if (c < '0' || c > '9') fail("invalid digit found in string");
    // Once the number is too big it stops growing, so n cannot overflow, but the remaining
    // characters are still checked: "99999999999x" reports the invalid digit, not the size.
    // 4294967295 is the largest number accepted.
    if (!big) n = n * 10 + uint64_t(c - '0');
    if (n > UINT32_MAX) big = true;
  }
  if (big) fail("number too large to fit in target type");
  return uint32_t(n);
}

void clear_field(const WdSession& session, const std::string& element) {
  // A linked tab is cleared by a script, which also fires the input event the page may listen for;
  // other sessions use WebDriver's own clear command.
  if (session.link) {
    cdp_evaluate(*session.link, kClearScript, Json::array({element_json(element)}));
    return;
  }
  webdriver_post(session, "/element/" + element + "/clear", Json::object());
}

// Runs `op` on the target's element, finding it again while it is not there yet. For a test the
// model wrote, where the element would lead the page is looked at first.
template <typename Op>
void on_target(const CommandCall& call, Op op) {
  // The callback may run again with a newly found element, so op has to bear being repeated. The
  // guard runs inside it, before op, and so judges the same element that op then acts on.
  read_with_retry(call.context, call.command, call.target, [&](const std::string& element) {
    if (call.context.stay_on) call.context.stay_on->before_acting(call.context.session, element, call.name, call.target);
    op(element);
  });
}

void set_check(const CommandCall& call, bool wanted) {
  RunnerContext& c = call.context;
  on_target(call, [&](const std::string& element) {
    // A click toggles, so a box already in the wanted state is left alone. The state is read anew
    // on each attempt, so a retry after a click that took effect does not undo it.
    if (element_checked(c.session, element, c.native) == wanted) return;
    click_element(c.session, c.native ? ios_switch_element(c.session, element) : element);
  });
}

}  // namespace

std::string expand_keys(std::string_view text) {
  std::string out(text);
  // "abc${KEY_ENTER}" becomes "abc" followed by U+E007; a name missing from the table stays in the
  // text as written.
  for (const KeyName& k : kKeyNames) out = replace_all(out, k.name, utf8_of(k.key));
  return out;
}

Locator option_locator(std::string_view value) {
  auto by_label = [](std::string_view label) {
    std::string escaped;
    for (char c : label) {
      if (c == '\'') escaped += '\\';
      escaped += c;
    }
    return escaped;
  };
  // Only the first "=" separates, so "label=a=b" looks for the label "a=b". A word other than
  // label, value or index is no prefix: "size=L" falls to the last line and is matched whole as
  // the option's text.
  size_t eq = value.find('=');
  std::string_view word = eq == std::string_view::npos ? std::string_view() : value.substr(0, eq);
  std::string_view rest = eq == std::string_view::npos ? std::string_view() : value.substr(eq + 1);
  if (word == "label") return {"xpath", ".//option[normalize-space(.)='" + by_label(rest) + "']"};
  if (word == "value") return {"css selector", "option[value=\"" + std::string(rest) + "\"]"};
  if (word == "index") {
    std::optional<uint64_t> n = parse_unsigned(rest);
    // The command counts from 0 and CSS from 1, so "index=2" gives nth-of-type(3). An unreadable
    // number gives the first option, and the largest possible one is not raised, since it would
    // wrap to 0.
    uint64_t nth = n && *n < UINT64_MAX ? *n + 1 : (n ? *n : 1);
    return {"css selector", fmt::format("option:nth-of-type({})", nth)};
  }
  return {"xpath", ".//option[normalize-space(.)='" + std::string(value) + "']"};
}

bool element_checked(const WdSession& session, const std::string& element, bool native) {
  if (!native) return element_selected(session, element);
  // Reads from the same element that set_check clicks, so the state and the click belong together.
  std::string target = ios_switch_element(session, element);
  for (std::string_view name : {"checked", "value"}) {
    try {
      std::optional<std::string> v = element_attribute(session, target, name);
      // A missing attribute or any other text matches neither line and decides nothing; the next
      // name is tried, then the selected state.
      if (v == "1" || v == "true") return true;
      if (v == "0" || v == "false") return false;
    } catch (const std::exception&) {
      // Not an attribute this element has: the next one, then the selected state.
    }
  }
  return element_selected(session, target);
}

void open_page(const CommandCall& call) {
  RunnerContext& c = call.context;
  if (c.native) {
    // For an app, an empty target means there is nothing to open, and the app stays where it is.
    if (trim_white_space(call.target).empty()) return;
    navigate(c.session, call.target);
    return;
  }
  const std::string address = resolve_url(c.base_url, call.target);
  // Refused before the browser asks for it; where the page then leads is the guard's to see.
  if (c.stay_on) c.stay_on->rule().check(address, call.name, call.target);
  navigate(c.session, address);
  page_logs(c.session, c.outcome);
  // Has to follow the navigation: a new document starts without scripts run in the old one, so
  // each open runs it again.
  execute_script(c.session, kErrorHookScript);
}

void click_target(const CommandCall& call) {
  on_target(call, [&](const std::string& e) { click_element(call.context.session, e); });
}

void double_click_target(const CommandCall& call) {
  on_target(call, [&](const std::string& e) { pointer_click(call.context.session, e, true); });
}

void hover_target(const CommandCall& call) {
  // A pointer that only rests on an element sends the page nowhere.
  read_with_retry(call.context, call.command, call.target,
                  [&](const std::string& e) { pointer_click(call.context.session, e, false); });
}

// Typing into an element; a test the model wrote hands a file input only the files its guard
// allows.
void type_text(const CommandCall& call, const std::string& element, const std::string& text) {
  RunnerContext& c = call.context;
  if (!c.stay_on) return cdp_type_text(c.session, element, text);
  type_text_choosing_files(c.session, element, text, [&](const std::vector<std::string>& paths) {
    return c.stay_on->files_for_input(paths, call.name, call.target);
  });
}

void type_into(const CommandCall& call) {
  const WdSession& session = call.context.session;
  std::string text = expand_keys(call.value);
  on_target(call, [&](const std::string& e) {
    // Clearing is part of the repeated step, so a retry starts from an empty field and does not
    // add to half-typed text. send_keys leaves this out and types into whatever the field holds.
    clear_field(session, e);
    type_text(call, e, text);
  });
}

void send_keys(const CommandCall& call) {
  std::string text = expand_keys(call.value);
  on_target(call, [&](const std::string& e) { type_text(call, e, text); });
}

void select_option(const CommandCall& call) {
  const WdSession& session = call.context.session;
  Locator option = option_locator(call.value);
  on_target(call, [&](const std::string& e) {
    // The search starts from the target element, so an equal option in another list on the page is
    // not picked.
    click_element(session, find_child_element(session, e, option.strategy, option.selector));
  });
}

void check_box(const CommandCall& call) { set_check(call, true); }

void uncheck_box(const CommandCall& call) { set_check(call, false); }

void submit_form(const CommandCall& call) {
  on_target(call, [&](const std::string& e) {
    execute_script(call.context.session, kSubmitScript, Json::array({element_json(e)}));
  });
}

void resize_window(const CommandCall& call) {
  // Only a small "x" separates. Each side is trimmed on its own, so "1280 x 800" works as well as
  // "1280x800".
  size_t x = call.target.find('x');
  if (x == std::string::npos) fail("setWindowSize target must look like 1280x800");
  uint32_t width = parse_dimension(std::string_view(call.target).substr(0, x));
  uint32_t height = parse_dimension(std::string_view(call.target).substr(x + 1));
  const WdSession& session = call.context.session;
  if (session.link) {
    // Here the page's viewport is overridden and the person's browser window keeps its size,
    // whereas WebDriver's window rect below sizes the window itself. A deviceScaleFactor of 0
    // leaves the screen's own scale in force.
    stale_element(*session.link, "Emulation.setDeviceMetricsOverride",
                  {{"width", width}, {"height", height}, {"deviceScaleFactor", 0}, {"mobile", false}});
    return;
  }
  webdriver_post(session, "/window/rect", {{"width", width}, {"height", height}});
}

void pause_run(const CommandCall& call) {
  // An empty or unreadable target pauses for one second, while "0" does not pause at all.
  uint64_t ms = parse_unsigned(trim_white_space(call.target)).value_or(1000);
  if (trim_white_space(call.target).empty()) ms = 1000;
  auto deadline = deadline_after(saturating_ms(ms));
  const WdSession& session = call.context.session;
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    if (link_closed_reason(session)) break;
    // Sleeps in short slices so that a closed link ends a long pause early; the last slice is cut
    // to the time left.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
  // Asked again after the loop, so the command fails with the link's reason even when the pause
  // ran its full length or was 0.
  if (auto reason = link_closed_reason(session)) throw Error(*reason);
}

}  // namespace qb::core::webtest::runner
