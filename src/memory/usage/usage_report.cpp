/*
 * Turns a finished UsageReport into output: JSON for a summary and a fixed-width text table. Both
 * forms take their percentages and requests per prompt from the same helpers, so they agree up to
 * rounding. Days appear in key order and tabs in the order the report already has, largest context
 * first, which is why cutting the list at a limit keeps the biggest. Nothing is recounted here;
 * the clock is read only to pick out today's entry.
 */
#include "memory/usage/usage_report.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/text/columns.hpp"
#include "platform/text/text.hpp"

namespace qb::memory::usage {

namespace {

// Lookups answered from earlier research save about this many tokens each.
constexpr uint64_t kSavedPerSkip = 1500;

// A percentage; an empty whole gives 0 instead of dividing by zero, so a day with summaries but no
// requests shows 0.0%.
double share(uint64_t part, uint64_t whole) { return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / whole; }

// Subagent requests are a subset of all requests, so the unsigned subtraction can't wrap. With 12
// requests, 4 of them from subagents, and 2 prompts the result is 4.0.
double per_prompt(const UsageCounts& c) {
  if (c.prompts == 0) return 0.0;
  return static_cast<double>(c.requests - c.subagent_requests) / static_cast<double>(c.prompts);
}

// One decimal, halves away from zero.
double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

constexpr std::string_view kExplanation =
    "Context tokens = input + cache_creation + cache_read (output not counted). A miss reads under half its context "
    "from cache; cold = first request of a transcript; idle = after a pause over 5 minutes. skip = lookups "
    "Quillbarrow answered from earlier research; deny = other hook refusals; retry = the same call made again after "
    "either. req/p counts main-thread requests per typed prompt. summ = Quillbarrow's own summary calls (logged "
    "since this report existed).\n\n";

// The widths and their order must match those in row(), or the headings no longer stand above
// their numbers. It ends with a newline, while row() leaves that to its caller.
std::string header_line() {
  return fmt::format("{} {:>6} {:>5} {:>6} {:>9} {:>7} {:>6} {:>5} {:>5} {:>5} {:>5} {:>5} {:>4} {:>8}\n",
                     pad_right("", 38), "reqs", "prmpt", "req/p", "context", "cache", "misses", "cold", "idle", "skip",
                     "deny", "retry", "summ", "summ tok");
}

std::string millions(uint64_t n) { return fmt::format("{:.2f}M", static_cast<double>(n) / 1'000'000.0); }

std::string row(std::string_view label, const UsageCounts& c) {
  // Ratios and token sums are formatted to text first, so that the outer widths can right-align
  // them together with their unit. The cache share is already 7 wide: six for the number and one
  // for the percent sign.
  return fmt::format("{} {:>6} {:>5} {:>6} {:>9} {:>7} {:>6} {:>5} {:>5} {:>5} {:>5} {:>5} {:>4} {:>8}",
                     pad_right(label, 38), c.requests, c.prompts, fmt::format("{:.1f}", per_prompt(c)),
                     millions(c.context), fmt::format("{:6.1f}%", share(c.cache_read, c.context)), c.misses,
                     c.cold_misses, c.idle_misses, c.skipped, c.denied, c.retried, c.summaries,
                     millions(c.summary_tokens));
}

// The last 20 characters of the project folder name without its leading "-".
std::string short_project(std::string_view project) {
  while (project.starts_with('-')) project.remove_prefix(1);
  const size_t n = char_count(project);
  if (n <= 20) return std::string(project);
  const std::string head = first_chars(project, n - 20);
  // Cuts by the byte length of the leading characters, so the split falls between characters even
  // when some take several bytes. With 25 characters, `head` holds 5 and the last 20 remain.
  return std::string(project.substr(head.size()));
}

}  // namespace

// Used for days, tabs, today and the total alike, so a key added here appears in all four. The
// saved tokens are an estimate from the count alone: 3 skipped lookups give 4500.
Json usage_json(const UsageCounts& c) {
  return Json{{"active_secs", c.active_secs},
              {"cache_pct", one_decimal(share(c.cache_read, c.context))},
              {"cache_read", c.cache_read},
              {"cold_misses", c.cold_misses},
              {"context", c.context},
              {"denied", c.denied},
              {"idle_misses", c.idle_misses},
              {"misses", c.misses},
              {"per_prompt", one_decimal(per_prompt(c))},
              {"prompts", c.prompts},
              {"requests", c.requests},
              {"retried", c.retried},
              {"saved_est_tokens", c.skipped * kSavedPerSkip},
              {"skipped", c.skipped},
              {"subagent_requests", c.subagent_requests},
              {"summaries", c.summaries},
              {"summary_tokens", c.summary_tokens}};
}

// Each entry is the full set of counters with its own labels added. `tab_limit` shortens only the
// tab list; days and total still cover every tab.
Json usage_summary_json(const UsageReport& report, size_t tab_limit) {
  Json days = Json::array();
  for (const auto& [day, counts] : report.by_day) {
    Json entry = usage_json(counts);
    entry["day"] = day;
    days.push_back(std::move(entry));
  }
  Json tabs = Json::array();
  for (size_t i = 0; i < report.tabs.size() && i < tab_limit; ++i) {
    const TabUsage& tab = report.tabs[i];
    Json entry = usage_json(tab.usage);
    entry["tab"] = first_chars(tab.session, 8);
    entry["project"] = tab.project;
    entry["day"] = tab.day;
    tabs.push_back(std::move(entry));
  }
  // Must use the report's own zone: a key from the other calendar could name a different date
  // around midnight. Without an entry for today, the counters are all zero.
  auto today = report.by_day.find(usage_day(now(), report.zone));
  return Json{{"days", std::move(days)},
              {"tabs", std::move(tabs)},
              {"today", usage_json(today == report.by_day.end() ? UsageCounts{} : today->second)},
              {"total", usage_json(report.total)}};
}

// The header is built once and repeated above each of the three tables, so that they share one
// layout.
std::string token_usage_report(const UsageReport& report, size_t tab_count) {
  const std::string header = header_line();
  std::string text(kExplanation);
  text += header + row("TOTAL", report.total);
  text += "\n\nBy day (UTC)\n" + header;
  for (const auto& [day, counts] : report.by_day) text += row(day, counts) + "\n";
  // The heading prints the number asked for; the loop below stops earlier when the report holds
  // fewer tabs.
  text += fmt::format("\nLargest {} tabs (transcripts) by context\n", tab_count) + header;
  for (size_t i = 0; i < report.tabs.size() && i < tab_count; ++i) {
    const TabUsage& tab = report.tabs[i];
    text += row(fmt::format("{} {} {}", tab.day, first_chars(tab.session, 8), short_project(tab.project)), tab.usage) +
            "\n";
  }
  return text;
}

}  // namespace qb::memory::usage
