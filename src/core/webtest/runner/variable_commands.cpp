// The store commands, echo, the variable checks and the script commands.
#include "core/webtest/cdp.hpp"
#include "core/webtest/page.hpp"
#include "core/webtest/runner/arms.hpp"
#include "core/webtest/runner/variables.hpp"
#include "platform/json/json.hpp"
#include "platform/text/quoted.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest::runner {

namespace {

// Runs an asynchronous script in the linked tab: the script gets a callback as its last
// argument, and a script that never calls it fails after 30 s.
std::string async_wrapper(std::string_view script) {
  // Doubled braces are fmt escapes, and the lone {} takes the script. The script sits on its own
  // line so that a trailing `//` comment cannot swallow the closing brace. It runs through apply,
  // so it sees the callback as its last argument, and a throw before it returns rejects at once
  // instead of waiting for the timer.
  return fmt::format(R"js(const __args = Array.prototype.slice.call(arguments);
return new Promise((resolve, reject) => {{
  const timer = setTimeout(() => {{
    const e = new Error("the async script did not call back within 30 s");
    e.__qb = "script timeout";
    reject(e);
  }}, 30000);
  __args.push((value) => {{ clearTimeout(timer); resolve(value); }});
  try {{
    (function() {{
{}
    }}).apply(window, __args);
  }} catch (e) {{
    clearTimeout(timer);
    reject(e);
  }}
}});)js",
                     script);
}

// An empty name means the command asked for no variable, so the result is dropped.
void keep(RunnerContext& c, const std::string& name, Json result) {
  if (!name.empty()) c.variables[name] = std::move(result);
}

}  // namespace

// Splits `mobile: swipe {"direction": "up"}` into the script "mobile: swipe" and the argument list
// [{"direction": "up"}]. Without a brace the list is empty. Other scripts are returned untouched,
// since braces there are ordinary JavaScript.
ScriptTarget parse_script_target(std::string_view target) {
  std::string_view trimmed = trim_white_space(target);
  if (!trimmed.starts_with("mobile:")) return {std::string(target), Json::array()};
  size_t brace = trimmed.find('{');
  if (brace == std::string_view::npos) return {std::string(trimmed), Json::array()};
  std::string name(trim_white_space(trimmed.substr(0, brace)));
  Json args = with_context(fmt::format("the arguments of {} must be a JSON object", name),
                           [&] { return JsonDocument::parse(trimmed.substr(brace)).take_root(); });
  return {name, Json::array({std::move(args)})};
}

// The value names the variable and the target holds its content, as in most store commands here;
// an earlier value under that name is overwritten.
void store_literal(const CommandCall& call) { call.context.variables[call.value] = call.target; }

void store_text(const CommandCall& call) {
  RunnerContext& c = call.context;
  // The right side of an assignment is evaluated first, so a read that fails leaves the variable
  // as it was and creates no null entry.
  c.variables[call.value] =
      read_with_retry(c, call.command, call.target, [&](const std::string& e) { return element_text(c.session, e); });
}

void store_value(const CommandCall& call) {
  RunnerContext& c = call.context;
  c.variables[call.value] = read_with_retry(
      c, call.command, call.target, [&](const std::string& e) { return element_value(c.session, e, c.native); });
}

void store_attribute(const CommandCall& call) {
  RunnerContext& c = call.context;
  const std::string& t = call.target;
  // Splitting at the last '@' lets the locator contain others: `xpath=//a[@id='x']@href` reads
  // href from `xpath=//a[@id='x']`.
  size_t at = t.rfind('@');
  if (at == std::string::npos) fail("storeAttribute target must be locator@attribute");
  std::string attribute = t.substr(at + 1);
  std::optional<std::string> text = read_with_retry(c, call.command, t.substr(0, at), [&](const std::string& e) {
    return element_attribute(c.session, e, attribute);
  });
  // A missing attribute is stored as JSON null, which keeps it distinct from an attribute that is
  // present but empty.
  c.variables[call.value] = text ? Json(*text) : Json(nullptr);
}

void store_title(const CommandCall& call) {
  RunnerContext& c = call.context;
  // Recorded .side files name storeTitle's variable in the target and leave the value empty.
  c.variables[call.value.empty() ? call.target : call.value] = page_title(c.session);
}

void store_xpath_count(const CommandCall& call) {
  RunnerContext& c = call.context;
  std::string_view t = call.target;
  // The "xpath=" prefix is optional. The matches are counted once, without the retry that the
  // element reads use.
  std::string_view expression = t.starts_with("xpath=") ? t.substr(6) : t;
  c.variables[call.value] = uint64_t(find_elements(c.session, "xpath", expression).size());
}

void echo_text(const CommandCall& call) { call.context.outcome.log.push_back(call.target); }

void check_variable(const CommandCall& call) {
  RunnerContext& c = call.context;
  const std::string& t = call.target;
  auto found = c.variables.find(t);
  std::optional<std::string> actual;
  if (found != c.variables.end()) actual = variable_text(found->second);
  // Compares text, so a stored number 3 matches "3". An unknown variable has no text at all and
  // fails even against an empty expected value.
  if (actual != call.value) {
    fail("variable {} is {}, expected {}", t, actual ? "Some(" + quote_name(*actual) + ")" : "None",
         quote_name(call.value));
  }
}

void run_script(const CommandCall& call) {
  RunnerContext& c = call.context;
  // A native app has no page to run JavaScript in, so other scripts are turned away before
  // anything is sent.
  if (c.native && !trim_white_space(call.target).starts_with("mobile:")) {
    fail("{} needs a web page; in a native app only Appium's `mobile: ...` commands run", call.name);
  }
  ScriptTarget s = parse_script_target(call.target);
  keep(c, call.value, execute_script(c.session, s.script, s.args));
}

// A linked tab gets the promise wrapper with its 30 s timer; other sessions use WebDriver's own
// async endpoint, where that timer plays no part.
void run_async_script(const CommandCall& call) {
  RunnerContext& c = call.context;
  Json result;
  if (c.session.link) {
    result = cdp_evaluate(*c.session.link, async_wrapper(call.target), Json::array());
  } else {
    result = webdriver_post(c.session, "/execute/async", {{"script", call.target}, {"args", Json::array()}});
  }
  keep(c, call.value, std::move(result));
}

}  // namespace qb::core::webtest::runner
