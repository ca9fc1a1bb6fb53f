// The browser-link road: page scripts evaluated in the linked tab with WebDriver semantics
// (element handles kept in the page, W3C error codes), the readyState wait, clicks made of
// DevTools mouse events, and typing with DevTools key events.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/webtest/webdriver.hpp"

namespace qb::core::webtest {

// Runs `script` (a function body reading `arguments`) in the page with the page script library
// in scope; element references cross in both directions. Page failures are WebDriverErrors.
Json cdp_evaluate(BrowserLink& link, std::string_view script, const Json& args = Json::array());

// Polls "return document.readyState;" every 100 ms until "complete"; a Detached run ends it at
// once; "the page didn't finish loading within {} s" after `limit`.
void wait_page_loaded(BrowserLink& link, std::chrono::seconds limit);

// Where a click lands: handled (an option already selected) or a point in CSS pixels.
struct ClickHandled {};
struct ClickPoint {
  double x = 0, y = 0;
};
std::variant<ClickHandled, ClickPoint> element_click_point(BrowserLink& link, std::string_view id, bool hit_test);
void dispatch_mouse_event(BrowserLink& link, std::string_view type, double x, double y, int64_t count);

// The link road of the click operations.
void link_click(BrowserLink& link, std::string_view id);
void link_pointer_click(BrowserLink& link, std::string_view id, bool double_click);

// Where acting on the element would send the page, as the browser resolves it: each link the
// element is in ("link": its href, "ping": each address of its ping) and the form it belongs to
// ("form": the submitter's formaction, else the form's action), with the browsing context each
// names (`target`, formtarget). Read in a world of its own, where the page's scripts cannot change
// what the elements' properties give. Errors: the link's, "the element is gone".
struct ElementLead {
  std::string kind;  // "link", "ping", "form"
  std::string url;
  std::string target;  // the named browsing context; empty for the page itself
};
std::vector<ElementLead> link_element_leads(BrowserLink& link, std::string_view id);

// A piece of typed text: a run of text, or one key code point of U+E000..U+F8FF.
struct TypedPiece {
  std::string text;     // a text run, when key is 0
  char32_t key = 0;
  bool operator==(const TypedPiece&) const = default;
};
std::vector<TypedPiece> split_typed_text(std::string_view text);
// The paths a text names for a file input: one per line, blanks around them trimmed, blank
// lines dropped.
std::vector<std::string> file_lines(std::string_view text);
// What a file input is handed for the paths a text names: the files to upload, or an error that
// refuses them.
using FileChoice = std::function<std::vector<std::string>(const std::vector<std::string>& paths)>;
// The link road of typing (and of a file input's upload: the paths `choose` gives for the text's
// lines, or the lines themselves without one).
void link_type_text(BrowserLink& link, std::string_view id, std::string_view text, const FileChoice& choose = {});

}  // namespace qb::core::webtest
