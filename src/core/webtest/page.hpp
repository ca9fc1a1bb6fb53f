// Operations on the page of one browser session. Each picks its road afresh on every call: over
// the browser link when the session holds one, else W3C WebDriver commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/webtest/cdp.hpp"
#include "core/webtest/test_runs.hpp"
#include "core/webtest/webdriver.hpp"

namespace qb::core::webtest {

// ---- page ----
std::string take_screenshot(const WdSession& session);  // PNG bytes
std::string current_url(const WdSession& session);
std::string page_title(const WdSession& session);
void navigate(const WdSession& session, std::string_view url);
Json execute_script(const WdSession& session, std::string_view script, const Json& args = Json::array());

// ---- elements ----
std::string find_element(const WdSession& session, std::string_view strategy, std::string_view selector);
std::string find_child_element(const WdSession& session, std::string_view parent, std::string_view strategy,
                               std::string_view selector);
std::vector<std::string> find_elements(const WdSession& session, std::string_view strategy, std::string_view selector);
std::string element_text(const WdSession& session, std::string_view id);
std::optional<std::string> element_attribute(const WdSession& session, std::string_view id, std::string_view name);
std::string element_property(const WdSession& session, std::string_view id, std::string_view name);
bool element_displayed(const WdSession& session, std::string_view id);
bool element_enabled(const WdSession& session, std::string_view id);
bool element_selected(const WdSession& session, std::string_view id);
std::string element_value(const WdSession& session, std::string_view id, bool native);
bool element_editable(const WdSession& session, std::string_view id, bool native);

// ---- input ----
void click_element(const WdSession& session, std::string_view id);
// Moves the pointer to the element's centre; with `double_click`, double-clicks it.
void pointer_click(const WdSession& session, std::string_view id, bool double_click);
// `origin`: an element reference or "viewport".
void touch_swipe(const WdSession& session, const Json& origin, int64_t x, int64_t y, int64_t dx, int64_t dy);
Json swipe_actions(const Json& origin, int64_t x, int64_t y, int64_t dx, int64_t dy);
void cdp_type_text(const WdSession& session, std::string_view id, std::string_view text);
// Typing where what a file input gets is `choose`'s to decide: the element is asked whether it
// is a file input; when it is, it is handed the files `choose` gives for the text's lines
// (file_lines); otherwise the text goes in as key presses to the focused element, a road on
// which no file is ever handed over, whatever the element has become meanwhile. An element
// that cannot take keyboard focus: WebDriverError "element not interactable".
void type_text_choosing_files(const WdSession& session, std::string_view id, std::string_view text,
                              const FileChoice& choose);

// ---- logs and viewport ----
// Adds what went wrong in the page to the outcome, without duplicates; never fails.
void page_logs(const WdSession& session, RunOutcome& outcome);
// "{status} {address}" of Chrome's "Failed to load resource" console message.
std::optional<std::string> failed_load_entry(std::string_view message);
std::pair<int64_t, int64_t> viewport_size(const WdSession& session, bool native_app);

// ---- windows and DevTools ----
std::string current_window(const WdSession& session);
std::vector<std::string> window_handles(const WdSession& session);
void switch_window(const WdSession& session, std::string_view handle);
void close_window(const WdSession& session);
std::string new_tab(const WdSession& session);
void set_window_size(const WdSession& session, uint32_t width, uint32_t height);
Json cdp_execute(const WdSession& session, std::string_view method, const Json& params);

}  // namespace qb::core::webtest
