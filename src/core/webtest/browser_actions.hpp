// The microbrowser's requests: one JSON object naming an action ("open", "go", "tap", "key",
// "tab_new", "screenshot", "save", ...) and its arguments, answered with the page state after the
// action or a small {"open", "busy"} object. Points travel as fractions of the viewport.
#pragma once

#include "core/config.hpp"
#include "core/webtest/microbrowser.hpp"

namespace qb::core::webtest {

// Runs one request on the slot's browser while holding the slot (except "status", which never
// waits). Errors are short sentences for the person, or the failing driver call's own.
Json browser_action(BrowserSlot& slot, const TestConfig& config, const Json& request);

// Switches to a tab that the page opened by itself, and learns the driver's tab list.
void follow_new_tab(Browser& browser);

}  // namespace qb::core::webtest
