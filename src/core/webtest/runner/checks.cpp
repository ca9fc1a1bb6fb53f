// The assert and verify checks of elements, the title and selected options, and the waits.
#include <functional>
#include <optional>

#include "core/webtest/page.hpp"
#include "core/webtest/runner/arms.hpp"
#include "platform/text/quoted.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest::runner {

namespace {


constexpr std::chrono::milliseconds kFrameInterval{700};
// Also the fixed limit of wait_for_text, whose value is the expected text and leaves no place for
// a limit.
constexpr std::chrono::milliseconds kDefaultWait{15000};

// Repeats `attempt` (which throws its failure) until it passes, the implicit wait has passed or
// the link run has closed; the last attempt's failure is the command's.
void retry_check(RunnerContext& context, const std::function<void()>& attempt) {
  auto deadline = deadline_after(context.implicit_wait);
  for (;;) {
    try {
      attempt();
      return;
    } catch (const std::exception&) {
      // The time is looked at only after a failure, so the check runs at least once even with no
      // implicit wait. The bare throw passes on the current failure with its type intact.
      if (!before(deadline) || link_closed_reason(context.session)) throw;
    }
    poll_sleep();
  }
}

enum class Poll { satisfied, not_yet };

// Evaluates `condition` until it holds or `limit` has passed; retryable element errors count as
// not yet, any other error ends the wait.
void wait_for(RunnerContext& context, std::chrono::milliseconds limit, const std::string& what,
              const std::function<Poll()>& condition) {
  auto deadline = deadline_after(limit);
  for (;;) {
    Poll p = Poll::not_yet;
    try {
      p = condition();
    } catch (const std::exception& e) {
      // Unlike retry_check, which repeats after any failure, a wait gives up at once on an error
      // that more polling would not cure.
      if (!is_retryable_element_error(e)) throw;
    }
    if (p == Poll::satisfied) return;
    // Comes after the condition, so a limit of 0 still gets one look at the page. It stands
    // outside the try block, so the timeout cannot be mistaken for a retryable error.
    if (!before(deadline)) fail("timed out after {} ms waiting for {}", limit.count(), what);
    send_frame(context, kFrameInterval);
    poll_sleep();
  }
}

// Keeps a select with nothing selected ("None") apart from one whose selected text is empty.
std::string some_or_none(const std::optional<std::string>& text) {
  return text ? "Some(" + quote_name(*text) + ")" : "None";
}

// The first element of the target itself, or nothing.
std::optional<std::string> first_match(RunnerContext& c, const std::string& target) {
  Locator l = parse_locator(target, c.native);
  // Asks for a list, so a missing element is an empty result that wait_for_state can judge, not an
  // error.
  std::vector<std::string> found = find_elements(c.session, l.strategy, l.selector);
  if (found.empty()) return std::nullopt;
  return found.front();
}

Poll poll_of(bool satisfied) { return satisfied ? Poll::satisfied : Poll::not_yet; }

// Whether a check holds or is turned: assertText holds, assertNotText turns.
bool holds(const CommandCall& call) { return call.name.find("Not") == std::string::npos; }

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  // The space goes only between pieces, so "  Sold \n out " becomes "Sold out" and text of nothing
  // but white space becomes empty.
  for (std::string_view piece : runs_of(text, [](char32_t ch) { return !is_white_space(ch); })) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::chrono::milliseconds wait_limit(std::string_view value) {
  std::optional<uint64_t> ms = parse_unsigned(trim_white_space(value));
  if (!ms) return kDefaultWait;
  // A number above the largest millisecond count would turn negative in the cast and end the wait
  // at once, so it is capped first.
  constexpr uint64_t most = uint64_t(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(int64_t(std::min(*ms, most)));
}

void check_text(const CommandCall& call) {
  RunnerContext& c = call.context;
  const bool sense = holds(call);
  std::string expected = collapse_whitespace(call.value);
  retry_check(c, [&] {
    std::string actual = collapse_whitespace(read_with_retry(
        c, call.command, call.target, [&](const std::string& e) { return element_text(c.session, e); }));
    // Equal texts give true: with sense true the check passes, with sense false (assertNotText) it
    // fails. Different texts do the reverse. Either way the element's text has to be read first.
    if ((actual == expected) != sense) {
      fail("text of {} is {}, {} {}", call.target, quote_name(actual), sense ? "expected" : "expected anything but",
           quote_name(call.value));
    }
  });
}

// The expected title is the command's target, not its value. The name is not looked at for "Not",
// so this arm only tests for equality.
void check_title(const CommandCall& call) {
  RunnerContext& c = call.context;
  retry_check(c, [&] {
    std::string title = page_title(c.session);
    if (collapse_whitespace(title) != collapse_whitespace(call.target))
      fail("title is {}, expected {}", quote_name(title), quote_name(call.target));
  });
}

void check_present(const CommandCall& call) {
  RunnerContext& c = call.context;
  const std::string& t = call.target;
  if (holds(call)) {
    // The element found is not used; only a failure to find it matters.
    locate_element(c, t, call.command);
    return;
  }
  // The turned form gives the element until the implicit wait ends to go away, and fails only if
  // it is still there at the last look.
  retry_check(c, [&] {
    if (presence_probe(c, t)) fail("element {} is present", quote_name(t));
  });
}

void check_value(const CommandCall& call) {
  RunnerContext& c = call.context;
  const std::string& t = call.target;
  retry_check(c, [&] {
    std::string actual = read_with_retry(
        c, call.command, t, [&](const std::string& e) { return element_value(c.session, e, c.native); });
    // Compared exactly, without collapsing white space as check_text does, because spaces in a
    // field are part of its value.
    if (actual != call.value) fail("value of {} is {}, expected {}", t, quote_name(actual), quote_name(call.value));
  });
}

void check_checked(const CommandCall& call) {
  RunnerContext& c = call.context;
  const std::string& t = call.target;
  const bool sense = holds(call);
  retry_check(c, [&] {
    bool checked = read_with_retry(
        c, call.command, t, [&](const std::string& e) { return element_checked(c.session, e, c.native); });
    if (checked != sense) fail("{} is {}checked", t, checked ? "" : "not ");
  });
}

void check_editable(const CommandCall& call) {
  RunnerContext& c = call.context;
  const std::string& t = call.target;
  const bool sense = holds(call);
  // One successful reading decides, with no retry_check around it; wait_for_state is the arm that
  // polls until a field becomes editable.
  bool editable = read_with_retry(
      c, call.command, t, [&](const std::string& e) { return element_editable(c.session, e, c.native); });
  if (editable != sense) fail("{} is {}editable", t, editable ? "" : "not ");
}

void check_selected(const CommandCall& call) {
  RunnerContext& c = call.context;
  const bool sense = holds(call);
  // The end of the name picks what is compared: the selected option's text for "Label", otherwise
  // the element's value.
  bool label = call.name.ends_with("Label");
  const char* script = label ? "const o = arguments[0].selectedOptions[0]; return o ? o.text : null;"
                             : "return arguments[0].value;";
  std::string expected = collapse_whitespace(call.value);
  retry_check(c, [&] {
    Json v = read_with_retry(c, call.command, call.target, [&](const std::string& e) {
      return execute_script(c.session, script, Json::array({element_json(e)}));
    });
    // Stays empty when the script returns null, as it does for a label with no option selected.
    // That equals no expected text, so the plain check fails and the "Not" form passes.
    std::optional<std::string> actual;
    if (v.is_string()) actual = collapse_whitespace(v.get<std::string>());
    if ((actual && *actual == expected) != sense) {
      fail("selected {} of {} is {}, {} {}", label ? "label" : "value", call.target, some_or_none(actual),
           sense ? "expected" : "expected anything but", quote_name(call.value));
    }
  });
}

void wait_for_text(const CommandCall& call) {
  RunnerContext& c = call.context;
  const std::string& t = call.target;
  std::string expected = collapse_whitespace(call.value);
  wait_for(c, kDefaultWait, fmt::format("{} to have text {}", t, quote_name(call.value)), [&] {
    // The element is looked up afresh on each poll, so one the page replaces meanwhile is still
    // found.
    Locator l = parse_locator(t, c.native);
    std::string e = find_element(c.session, l.strategy, l.selector);
    return poll_of(collapse_whitespace(element_text(c.session, e)) == expected);
  });
}

void wait_for_presence(const CommandCall& call) {
  RunnerContext& c = call.context;
  const std::string& t = call.target;
  // In this arm and in wait_for_state the value is the time limit, not something to compare with.
  auto limit = wait_limit(call.value);
  if (holds(call)) return wait_for(c, limit, t + " to be present", [&] { return poll_of(presence_probe(c, t)); });
  wait_for(c, limit, t + " to disappear", [&] { return poll_of(!presence_probe(c, t)); });
}

void wait_for_state(const CommandCall& call) {
  RunnerContext& c = call.context;
  const std::string& t = call.target;
  auto limit = wait_limit(call.value);
  bool visibility = call.name.find("Visible") != std::string::npos;
  bool sense = holds(call);
  std::string state = visibility ? (sense ? "visible" : "hidden") : (sense ? "editable" : "not editable");
  wait_for(c, limit, fmt::format("{} to be {}", t, state), [&] {
    std::optional<std::string> e = first_match(c, t);
    // With no element, only "hidden" is satisfied. "visible" keeps waiting, and so do "editable"
    // and "not editable", since both need an element to ask.
    if (!e) return poll_of(visibility && !sense);
    bool on = visibility ? element_displayed(c.session, *e) : element_editable(c.session, *e, c.native);
    return poll_of(on == sense);
  });
}

}  // namespace qb::core::webtest::runner
