#include "core/webtest/runner/interpreter.hpp"

#include <algorithm>

#include "core/webtest/page.hpp"
#include "core/webtest/runner/arms.hpp"
#include "core/webtest/runner/variables.hpp"
#include "platform/text/quoted.hpp"

namespace qb::core::webtest::runner {

const std::array<std::string_view, 68> kSupported = {
    "open", "click", "clickAt", "doubleClick", "doubleClickAt", "type", "sendKeys", "select", "check", "uncheck",
    "submit", "pause", "setWindowSize", "mouseOver", "executeScript", "runScript", "store", "storeText", "storeValue",
    "storeTitle", "storeAttribute", "echo", "assert", "assertText", "verifyText", "assertNotText", "verifyNotText",
    "assertTitle", "verifyTitle", "assertElementPresent", "verifyElementPresent", "assertElementNotPresent",
    "verifyElementNotPresent", "assertValue", "verifyValue", "assertChecked", "verifyChecked", "assertNotChecked",
    "verifyNotChecked", "assertEditable", "verifyEditable", "assertNotEditable", "verifyNotEditable",
    "assertSelectedValue", "verifySelectedValue", "assertNotSelectedValue", "verifyNotSelectedValue",
    "assertSelectedLabel", "verifySelectedLabel", "verify", "storeXpathCount", "executeAsyncScript",
    "waitForElementPresent", "waitForElementNotPresent", "waitForElementVisible", "waitForElementNotVisible",
    "waitForElementEditable", "waitForElementNotEditable", "waitForText", "tap", "swipeRight", "swipeLeft", "swipeUp",
    "swipeDown", "scrollDown", "scrollUp", "back", "hideKeyboard"};

const std::array<std::string_view, 15> kWebOnly = {
    "submit", "select", "setWindowSize", "mouseOver", "runScript", "executeAsyncScript", "storeTitle",
    "assertTitle", "verifyTitle", "assertSelectedValue", "verifySelectedValue", "assertNotSelectedValue",
    "verifyNotSelectedValue", "assertSelectedLabel", "verifySelectedLabel"};

namespace {

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

enum class Group { element, check, variable, touch };

Group group_of(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kElement = {
      "open", "click", "clickAt", "tap", "doubleClick", "doubleClickAt", "mouseOver",
      "type", "sendKeys", "select", "check", "uncheck", "submit", "setWindowSize"};
  static constexpr std::array<std::string_view, 12> kVariable = {
      "store", "storeText", "storeValue", "storeTitle", "storeAttribute", "storeXpathCount",
      "echo", "assert", "verify", "executeScript", "runScript", "executeAsyncScript"};
  static constexpr std::array<std::string_view, 8> kTouch = {
      "swipeRight", "swipeLeft", "swipeUp", "swipeDown", "scrollDown", "scrollUp", "back", "hideKeyboard"};
  if (name == "pause" || listed(kElement, name)) return Group::element;
  if (listed(kVariable, name)) return Group::variable;
  if (listed(kTouch, name)) return Group::touch;
  return Group::check;
}

std::string supported_list() {
  std::string out;
  for (std::string_view name : kSupported) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

void run_command(RunnerContext& context, const SideCommand& command) {
  std::string target = substitute_variables(context.variables, command.target);
  std::string value = substitute_variables(context.variables, command.value);
  const std::string& name = command.command;
  if (context.native && listed(kWebOnly, name)) fail("{} needs a web page and doesn't work in a native app", name);
  if (!listed(kSupported, name)) {
    fail("unsupported command {} (supported: {})", quote_name(name), supported_list());
  }
  // A script runs only in a page of the origin under test and names no other address.
  if (context.stay_on && is_script_command(name)) context.stay_on->before_script(context.session, context.base_url, name, target);
  CommandCall call{context, command, name, target, value};
  auto dispatch = [&] {
    switch (group_of(name)) {
      case Group::element: return run_element_action(call);
      case Group::check: return run_check(call);
      case Group::variable: return run_variable_command(call);
      case Group::touch: return run_touch_command(call);
    }
  };
  if (!context.stay_on) return dispatch();
  try {
    dispatch();
  } catch (...) {
    // A command that failed may still have taken the page elsewhere: that is the failure then.
    std::exception_ptr failure = std::current_exception();
    try {
      context.stay_on->after(context.session, name, target);
    } catch (const std::exception&) {
      if (context.stay_on->breached()) throw;
    }
    std::rethrow_exception(failure);
  }
  context.stay_on->after(context.session, name, target);
}

}  // namespace qb::core::webtest::runner
