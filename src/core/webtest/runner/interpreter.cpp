/*
 * Runs a single command of a test: it puts variables into the target and value, looks the name up
 * in one constant table and hands the call to the arm found there. The same table yields the list
 * of supported names, so dispatch and error message cannot drift apart. Refusals come first: a
 * web-only name in a native app, then an unknown name, then a script the origin guard turns down.
 * When the context has a guard, it also looks at the page after the arm, whether the arm succeeded
 * or threw.
 */
#include "core/webtest/runner/interpreter.hpp"

#include "core/webtest/page.hpp"
#include "core/webtest/runner/arms.hpp"
#include "core/webtest/runner/variables.hpp"
#include "platform/named_table.hpp"
#include "platform/text/quoted.hpp"

namespace qb::core::webtest::runner {

namespace {

// Where a command can run: anywhere, or only in a web page (not in a native app).
enum class Reach { any, web };

// Several names may share one arm, as swipeLeft and swipeRight do; their table entries are then
// alike but for the name, which travels to the arm in the CommandCall.
struct CommandArm {
  Arm run;
  Reach reach;
};

// Short names for the two values keep the table below to one readable row per command.
constexpr Reach any = Reach::any;
constexpr Reach web = Reach::web;

// Every supported command with its arm, in the order the "unsupported command" message lists them.
constexpr NamedEntry<CommandArm> kCommands[] = {
    {"open", {open_page, any}},
    {"click", {click_target, any}},
    {"clickAt", {click_target, any}},
    {"doubleClick", {double_click_target, any}},
    {"doubleClickAt", {double_click_target, any}},
    {"type", {type_into, any}},
    {"sendKeys", {send_keys, any}},
    {"select", {select_option, web}},
    {"check", {check_box, any}},
    {"uncheck", {uncheck_box, any}},
    {"submit", {submit_form, web}},
    {"pause", {pause_run, any}},
    {"setWindowSize", {resize_window, web}},
    {"mouseOver", {hover_target, web}},
    {"executeScript", {run_script, any}},
    {"runScript", {run_script, web}},
    {"store", {store_literal, any}},
    {"storeText", {store_text, any}},
    {"storeValue", {store_value, any}},
    {"storeTitle", {store_title, web}},
    {"storeAttribute", {store_attribute, any}},
    {"echo", {echo_text, any}},
    {"assert", {check_variable, any}},
    {"assertText", {check_text, any}},
    {"verifyText", {check_text, any}},
    {"assertNotText", {check_text, any}},
    {"verifyNotText", {check_text, any}},
    {"assertTitle", {check_title, web}},
    {"verifyTitle", {check_title, web}},
    {"assertElementPresent", {check_present, any}},
    {"verifyElementPresent", {check_present, any}},
    {"assertElementNotPresent", {check_present, any}},
    {"verifyElementNotPresent", {check_present, any}},
    {"assertValue", {check_value, any}},
    {"verifyValue", {check_value, any}},
    {"assertChecked", {check_checked, any}},
    {"verifyChecked", {check_checked, any}},
    {"assertNotChecked", {check_checked, any}},
    {"verifyNotChecked", {check_checked, any}},
    {"assertEditable", {check_editable, any}},
    {"verifyEditable", {check_editable, any}},
    {"assertNotEditable", {check_editable, any}},
    {"verifyNotEditable", {check_editable, any}},
    {"assertSelectedValue", {check_selected, web}},
    {"verifySelectedValue", {check_selected, web}},
    {"assertNotSelectedValue", {check_selected, web}},
    {"verifyNotSelectedValue", {check_selected, web}},
    {"assertSelectedLabel", {check_selected, web}},
    {"verifySelectedLabel", {check_selected, web}},
    {"verify", {check_variable, any}},
    {"storeXpathCount", {store_xpath_count, any}},
    {"executeAsyncScript", {run_async_script, web}},
    {"waitForElementPresent", {wait_for_presence, any}},
    {"waitForElementNotPresent", {wait_for_presence, any}},
    {"waitForElementVisible", {wait_for_state, any}},
    {"waitForElementNotVisible", {wait_for_state, any}},
    {"waitForElementEditable", {wait_for_state, any}},
    {"waitForElementNotEditable", {wait_for_state, any}},
    {"waitForText", {wait_for_text, any}},
    {"tap", {click_target, any}},
    {"swipeRight", {swipe_toward, any}},
    {"swipeLeft", {swipe_toward, any}},
    {"swipeUp", {swipe_toward, any}},
    {"swipeDown", {swipe_toward, any}},
    {"scrollDown", {swipe_toward, any}},
    {"scrollUp", {swipe_toward, any}},
    {"back", {go_back, any}},
    {"hideKeyboard", {hide_keyboard, any}},
};

// The separator goes in before a name once something has been written, so the text starts "open,
// click, clickAt" and has no comma at either end.
std::string supported_list() {
  std::string out;
  for (std::string_view name : supported_commands()) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::vector<std::string_view> supported_commands() { return names_of(kCommands); }

// Looks at the name alone: a web-only command such as "select" counts as supported here even
// though run_command refuses it in a native app.
bool is_supported_command(std::string_view name) { return find_named(kCommands, name) != nullptr; }

void run_command(RunnerContext& context, const SideCommand& command) {
  // Substitution comes first, so the guard, the arm and the error texts below work with the final
  // target and not with a variable's placeholder.
  std::string target = substitute_variables(context.variables, command.target);
  std::string value = substitute_variables(context.variables, command.value);
  const std::string& name = command.command;
  // Null for an unknown name. The native check therefore tests the pointer before reading its
  // reach and leaves unknown names to the check after it.
  const CommandArm* arm = find_named(kCommands, name);
  if (context.native && arm && arm->reach == Reach::web)
    fail("{} needs a web page and doesn't work in a native app", name);
  if (!arm) fail("unsupported command {} (supported: {})", quote_name(name), supported_list());
  // A script runs only in a page of the origin under test and names no other address.
  if (context.stay_on && is_script_command(name)) context.stay_on->before_script(context.session, context.base_url, name, target);
  // Carries the command as written next to the substituted texts; locate_element still needs the
  // former for its alternative locators, which it substitutes itself.
  CommandCall call{context, command, name, target, value};
  // With no guard there is nothing to look at afterwards, so the arm's own exception goes straight
  // to the caller.
  if (!context.stay_on) return arm->run(call);
  try {
    arm->run(call);
  } catch (...) {
    // A command that failed may still have taken the page elsewhere: that is the failure then.
    std::exception_ptr failure = std::current_exception();
    // This second look can fail for its own reasons, for instance because the session is gone, so
    // its exceptions are caught apart from the command's.
    try {
      context.stay_on->after(context.session, name, target);
    } catch (const std::exception&) {
      // Only a reported breach replaces the command's failure. Any other error from the look is
      // dropped, and the first failure is thrown again below.
      if (context.stay_on->breached()) throw;
    }
    std::rethrow_exception(failure);
  }
  // Stands outside the try block: a breach found after a successful command leaves directly and is
  // not taken for a failure of the arm, which would start a second look.
  context.stay_on->after(context.session, name, target);
}

}  // namespace qb::core::webtest::runner
