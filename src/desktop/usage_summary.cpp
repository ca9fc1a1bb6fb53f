/*
 * Builds the usage JSON from the transcript report and the program's own counts, and keeps the
 * last result in a process-wide cache behind a mutex. usage_summary answers from that cache while
 * it is fresh; otherwise build_summary loads the settings, makes the report and has add_savings
 * put the savings into its `today` and `total` members. An error while counting lookups or reading
 * the tab list becomes 0 or an empty set, whereas other failures reach the caller and leave the
 * cache unchanged.
 */
#include "desktop/usage_summary.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/data_dir.hpp"
#include "memory/knowledge/reuse_counts.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/settings/config.hpp"
#include "memory/stack/claude_files.hpp"
#include "memory/usage/token_usage.hpp"
#include "memory/usage/usage_report.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "session/model/side_files.hpp"

namespace qb::desktop {

namespace {

constexpr auto kSummaryFresh = std::chrono::seconds(60);
constexpr size_t kTabLimit = 15;
// The app counts the days of the person in front of it.
constexpr auto kDays = memory::usage::DayZone::local;

struct SummaryCache {
  std::mutex mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point, Json>> last;
};

SummaryCache& summary_cache() {
  static SummaryCache cache;
  return cache;
}

// Lookups answered from earlier research ("answer" and "skip"); 0 when the ledger cannot tell.
uint64_t answered_lookups(const memory::settings::MemoryConfig& settings) {
  try {
    auto ledger = memory::ledger::open_ledger(memory::settings::ledger_path(settings));
    auto stats = memory::knowledge::research_stats(ledger);
    return stats.answered + stats.skipped;
  } catch (const std::exception&) {
    return 0;
  }
}

std::set<std::string, std::less<>> claude_tabs() {
  try {
    auto tabs = session::model::read_claude_tabs(core::data_dir());
    return {tabs.begin(), tabs.end()};
  } catch (const std::exception&) {
    return {};
  }
}

// Takes the lookup share from `saved_est_tokens` before overwriting that with the sum, so it must
// run once per member: 4 lookups put 6000 there, and 1000 cache tokens make it 7000.
void add_savings(Json& member, const memory::usage::WarmCacheCounts& warm, bool with_lookups) {
  uint64_t lookup = 0;
  if (with_lookups) {
    if (auto it = member.find("saved_est_tokens"); it != member.end() && it->is_number_unsigned()) lookup = it->get<uint64_t>();
  }
  uint64_t cache = warm_cache_saved_tokens(warm.warm_read_tokens, warm.written_1h_tokens);
  member["lookup_saved_tokens"] = lookup;
  member["cache_saved_tokens"] = cache;
  member["warm_hits"] = warm.warm_hits;
  member["saved_est_tokens"] = lookup + cache;
}

Json build_summary() {
  auto settings = memory::settings::load_memory_config();
  auto projects = memory::usage::claude_projects_dir();
  if (!projects) throw Error("no home folder");
  auto report = memory::usage::build_usage_report(*projects, {settings.home / "usage.jsonl"}, {}, kDays);
  Json summary = memory::usage::usage_summary_json(report, kTabLimit);

  uint64_t answered = answered_lookups(settings);
  bool short_cache = memory::stack::claude_api_billing();
  Json& total = summary["total"];
  total["answered"] = answered;
  total["saved_est_tokens"] = answered * kLookupSavedTokens;
  total["short_cache_default"] = short_cache;

  memory::usage::WarmCacheSummary warm;
  if (short_cache) {
    auto tabs = claude_tabs();
    if (!tabs.empty()) warm = memory::usage::warm_cache_summary(*projects, tabs, kDays);
  }
  memory::usage::WarmCacheCounts today;
  if (auto it = warm.by_day.find(memory::usage::usage_day(now(), kDays)); it != warm.by_day.end()) today = it->second;
  // Lookups count in the total only: the events carry no day.
  add_savings(summary["today"], today, false);
  add_savings(total, warm.total, true);
  return summary;
}

}  // namespace

// 1000 read and 200 written give 1150 - 150 = 1000; 100 read and 200 written give -35, which
// counts as 0.
uint64_t warm_cache_saved_tokens(uint64_t read_tokens, uint64_t written_1h_tokens) {
  double value = std::max(1.15 * static_cast<double>(read_tokens) - 0.75 * static_cast<double>(written_1h_tokens), 0.0);
  value = std::round(value);
  constexpr double kCap = 18446744073709551616.0;  // 2^64
  // Casting a double of 2^64 or more to uint64_t is undefined, so the limit is tested before the
  // cast.
  if (value >= kCap) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

Json usage_summary(std::chrono::steady_clock::time_point now) {
  auto& cache = summary_cache();
  {
    std::lock_guard lock(cache.mutex);
    // A `now` earlier than the stored one gives a negative age, which would pass the 60-second
    // test alone.
    if (cache.last && now - cache.last->first < kSummaryFresh && now >= cache.last->first) return cache.last->second;
  }
  // Built without the lock, so a slow report does not hold up other callers; two that miss
  // together each build one, and the later to store stays.
  Json summary = build_summary();
  {
    std::lock_guard lock(cache.mutex);
    cache.last.emplace(now, summary);
  }
  return summary;
}

}  // namespace qb::desktop
