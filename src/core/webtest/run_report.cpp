/*
 * Turns the outcome of one web test run into plain text, changing nothing it is given.
 * run_report_text builds the text from top to bottom, taking the site in its heading from url_site
 * and the wording of each step from step_label, so a change to either helper also changes the
 * report. The verdict is the caller's passed flag and is not worked out from the steps.
 */
#include "core/webtest/run_report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/text/lines.hpp"
#include "platform/text/quoted.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest {

// The report stays short even for long recorded tests.
constexpr size_t kReportSteps = 40;

std::string url_site(std::string_view url) {
  std::string_view rest = url;
  if (size_t at = url.find("://"); at != std::string_view::npos) {
    rest = url.substr(at + 3);
    if (size_t next = rest.find("://"); next != std::string_view::npos) rest = rest.substr(0, next);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return lower_full(rest);
}

std::string step_label(const StepResult& step) {
  std::string out = step.command;
  if (!step.target.empty()) out += " " + step.target;
  if (!step.value.empty()) out += " " + quote_name(step.value);
  return out;
}

const StepResult* first_failed_step(const RunOutcome& outcome) {
  for (const StepResult& step : outcome.steps) {
    // The pointer leads into outcome.steps, so it holds only while the outcome lives and its steps
    // stay unchanged.
    if (!step.ok) return &step;
  }
  return nullptr;
}

std::string run_report_text(std::string_view url, std::string_view verify, const RunOutcome& outcome, bool passed,
                            const std::optional<VisualVerdict>& visual) {
  std::string out = fmt::format("Web test on {}\nURL: {}\nWhat was verified: {}\nResult: {}\nSteps:\n", url_site(url),
                                url, verify, passed ? "pass" : "fail");
  for (size_t i = 0; i < outcome.steps.size() && i < kReportSteps; ++i) {
    const StepResult& step = outcome.steps[i];
    // The error picks the wording here, while first_failed_step goes by ok, so whoever fills a
    // step must keep the two in agreement.
    if (step.error) {
      out += fmt::format("  {}. {} FAILED: {}\n", step.index + 1, step_label(step), reason_line(*step.error));
    } else {
      out += fmt::format("  {}. {} ok\n", step.index + 1, step_label(step));
    }
  }
  if (!outcome.console_errors.empty()) out += fmt::format("Console errors: {}\n", fmt::join(outcome.console_errors, " | "));
  if (!outcome.network_failures.empty())
    out += fmt::format("Failed requests: {}\n", fmt::join(outcome.network_failures, " | "));
  if (visual) {
    out += "Visual check: " + visual->verdict;
    if (!visual->issues.empty()) out += " — " + fmt::format("{}", fmt::join(visual->issues, "; "));
    out += "\n";
  }
  return out;
}

}  // namespace qb::core::webtest
