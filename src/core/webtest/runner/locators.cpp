/*
 * Turns the locator text of a command into a find strategy and selector, and finds the element
 * with it. Parsing depends on whether the session is native, because the same bare word means an
 * element id in a web page and an accessibility id in an app. The lookup tries the target and its
 * alternatives in passes until the implicit wait ends, and sorts errors into misses worth another
 * try and failures that end it at once.
 */
#include "core/webtest/runner/locators.hpp"

#include <array>
#include <optional>
#include <vector>

#include "core/webtest/page.hpp"
#include "core/webtest/runner/timing.hpp"
#include "core/webtest/runner/variables.hpp"
#include "platform/text/quoted.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest::runner {

namespace {

// Order matters: the nested chain is tried first, because the plain one would also match an outer
// switch that merely wraps the real one.
constexpr std::array<std::string_view, 2> kSwitchClassChains = {"**/XCUIElementTypeSwitch/XCUIElementTypeSwitch",
                                                                 "**/XCUIElementTypeSwitch"};

// The locator of a known prefix before the first "=", or nothing.
std::optional<Locator> prefixed_locator(std::string_view prefix, std::string_view rest, bool native) {
  std::string r(rest);
  if (prefix == "css") return Locator{"css selector", r};
  if (prefix == "xpath") return Locator{"xpath", r};
  // In a web page id and name become attribute selectors, so "id=2.a" gives [id="2.a"] and the
  // digit and the dot need no CSS escaping.
  if (prefix == "id") return native ? Locator{"id", r} : Locator{"css selector", attribute_selector("id", rest)};
  if (prefix == "name") return native ? Locator{"name", r} : Locator{"css selector", attribute_selector("name", rest)};
  if (prefix == "link" || prefix == "linkText") return Locator{"link text", r};
  if (prefix == "partialLinkText") return Locator{"partial link text", r};
  // Without a native session this prefix is not recognised, and parse_locator goes on to judge the
  // whole text by its first characters.
  if ((prefix == "class" || prefix == "className") && native) return Locator{"class name", r};
  if (prefix == "accessibility id" || prefix == "accessibilityId") return Locator{"accessibility id", r};
  if (prefix == "-android uiautomator" || prefix == "uiautomator") return Locator{"-android uiautomator", r};
  if (prefix == "-ios predicate string" || prefix == "predicate") return Locator{"-ios predicate string", r};
  if (prefix == "-ios class chain" || prefix == "classChain") return Locator{"-ios class chain", r};
  return std::nullopt;
}

}  // namespace

// A value a"b becomes [name="a\"b"]; left bare, the quote would end the CSS string early, and a
// lone backslash would swallow the character after it.
std::string attribute_selector(std::string_view name, std::string_view value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else escaped += c;
  }
  return "[" + std::string(name) + "=\"" + escaped + "\"]";
}

Locator parse_locator(std::string_view text, bool native) {
  std::string_view t = trim_white_space(text);
  // Splits at the first "=" only, so "css=a[b=c]" keeps "a[b=c]" whole. An XPath such as
  // //a[@id='x'] also contains "=", but "//a[@id" is no known prefix and the text falls through to
  // the rules below.
  if (size_t eq = t.find('='); eq != std::string_view::npos) {
    if (auto found = prefixed_locator(t.substr(0, eq), t.substr(eq + 1), native)) return *found;
  }
  std::string whole(t);
  if (t.starts_with("//") || t.starts_with("(//")) return {"xpath", whole};
  if (!t.empty() && (t[0] == '#' || t[0] == '.' || t[0] == '[')) {
    return native ? Locator{"accessibility id", whole} : Locator{"css selector", whole};
  }
  // A bare word such as login is an accessibility id in an app and [id="login"] in a page.
  return native ? Locator{"accessibility id", whole} : Locator{"css selector", attribute_selector("id", t)};
}

// The decision rests on the WebDriver error code, so an exception of another type is never
// retryable, whatever its text says.
bool is_retryable_element_error(const std::exception& error) {
  const auto* wd = dynamic_cast<const WebDriverError*>(&error);
  if (!wd) return false;
  const std::string& code = wd->wd().code;
  return code == "no such element" || code == "stale element reference" || code == "element not interactable" ||
         code == "element click intercepted";
}

std::string locate_element(RunnerContext& context, std::string_view target, const SideCommand& command) {
  // The target goes first and alternatives equal to it are left out, which spares a second request
  // for the same locator in every pass.
  std::vector<std::string> candidates{std::string(target)};
  for (const auto& [locator, strategy] : command.targets) {
    std::string alternative = substitute_variables(context.variables, locator);
    if (alternative != target) candidates.push_back(std::move(alternative));
  }
  auto deadline = deadline_after(context.implicit_wait);
  for (;;) {
    // Starts empty in each pass, so the miss reported at the end comes from the final pass and its
    // last candidate.
    std::optional<Error> last;
    for (const std::string& candidate : candidates) {
      Locator l = parse_locator(candidate, context.native);
      try {
        return find_element(context.session, l.strategy, l.selector);
      } catch (const std::exception& e) {
        if (is_retryable_element_error(e)) {
          last = Error(chain_text(e));
          continue;
        }
        // Once the link has closed, the locator is not to blame; the error goes on without the
        // "invalid locator" wording.
        if (link_closed_reason(context.session)) throw;
        // Copying into a plain Error keeps the context gathered so far but drops the WebDriver
        // type, so read_with_retry does not take it for a retryable error.
        Error wrapped = dynamic_cast<const Error*>(&e) ? *dynamic_cast<const Error*>(&e) : Error(e.what());
        wrapped.context(fmt::format("invalid locator {}", quote_name(candidate)));
        throw wrapped;
      }
    }
    // Checked after a full pass, so every candidate is tried at least once even when the implicit
    // wait is zero.
    if (!before(deadline)) {
      Error e = last ? *last : Error("no element");
      e.context(fmt::format("element {} not found", quote_name(target)));
      throw e;
    }
    poll_sleep();
  }
}

// Asks for the list of matches, so absence is an empty list rather than an exception to sort out.
bool presence_probe(RunnerContext& context, std::string_view target) {
  Locator l = parse_locator(target, context.native);
  return !find_elements(context.session, l.strategy, l.selector).empty();
}

std::string ios_switch_element(const WdSession& session, const std::string& element) {
  if (!session.ios) return element;
  // The first chain that finds a child wins; a failure of either kind moves on, and after the last
  // one the element itself is returned.
  for (std::string_view chain : kSwitchClassChains) {
    try {
      return find_child_element(session, element, "-ios class chain", chain);
    } catch (const std::exception&) {
      // Not this kind of switch: the next chain, else the element itself.
    }
  }
  return element;
}

}  // namespace qb::core::webtest::runner
