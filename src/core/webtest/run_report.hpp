// The plain-text report of one web test run, and the site and step labels it shares with the
// run flow and the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/webtest/test_runs.hpp"

namespace qb::core::webtest {

// The host (with port and user part) of a URL, lower-cased; the text up to the first "/", "?"
// or "#" when there is no "://".
std::string url_site(std::string_view url);

// The command, then " {target}" when there is one, then " {value quoted}" when there is one.
std::string step_label(const StepResult& step);

// The header, at most 40 step lines, the page's errors and failed requests, and the verdict.
std::string run_report_text(std::string_view url, std::string_view verify, const RunOutcome& outcome, bool passed,
                            const std::optional<VisualVerdict>& visual);

// The first step that failed, or null.
const StepResult* first_failed_step(const RunOutcome& outcome);

}  // namespace qb::core::webtest
