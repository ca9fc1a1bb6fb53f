/*
 * Adds up token use by reading every transcript line by line and sorting its counts into days and
 * tabs. build_usage_report lists the files, passes each text to usage_from_transcript and merges
 * the returned days into a tab, the per-day map and at last the total; usage logs join only the
 * days and the total. warm_cache_summary is a second, separate pass over chosen sessions. Both
 * passes count a request once by its key and take day keys from usage_day. Within a transcript the
 * order of lines matters, because gaps, first requests and retries are judged against what came
 * before. A file that can't be read is passed over.
 */
#include "memory/usage/token_usage.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "memory/transcript/lines.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/member.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/claude/config_dir.hpp"

namespace qb::memory::usage {

namespace fs = std::filesystem;

// Tabs, days and the total are all summed through this operator, so a counter added to the struct
// must be added here too or it stays 0 in every sum.
UsageCounts& UsageCounts::operator+=(const UsageCounts& o) {
  requests += o.requests;
  subagent_requests += o.subagent_requests;
  prompts += o.prompts;
  context += o.context;
  cache_read += o.cache_read;
  cache_creation += o.cache_creation;
  misses += o.misses;
  cold_misses += o.cold_misses;
  idle_misses += o.idle_misses;
  skipped += o.skipped;
  denied += o.denied;
  retried += o.retried;
  summaries += o.summaries;
  summary_tokens += o.summary_tokens;
  active_secs += o.active_secs;
  return *this;
}

namespace {

constexpr std::string_view kUnknownDay = "unknown";
// Splits time in two: a gap of up to 300 whole seconds between lines counts as activity, and a
// cache miss is idle only when its gap is above that.
constexpr int64_t kIdleSeconds = 300;

// The view points into the JSON value, so it is valid only while the parsed line lives; whatever
// must outlast the line is copied into a std::string. A missing or non-string value gives an empty
// view.
std::string_view text_of(const Json* value) {
  return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

std::string compact(const Json* value) {
  return value ? dump_json(*value) : "null";
}

std::optional<Time> time_of(const Json& line, std::string_view key) {
  const Json* stamp = member(line, key);
  if (!stamp || !stamp->is_string()) return std::nullopt;
  return parse_time(stamp->get_ref<const std::string&>());
}

// Drops the fraction, so 300.9 seconds counts as 300 and still falls within the idle limit. The
// result is negative when `to` is the earlier time.
int64_t whole_seconds(Time from, Time to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// `at` keeps the start of the character that next_char steps over, so the returned view still
// includes the first non-blank character. Text of white space alone gives an empty view.
std::string_view leading_trimmed(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    if (!is_white_space(next_char(text, i))) return text.substr(at);
  }
  return {};
}

// The "requestId" text (also an empty one), else the message's "id" text.
std::optional<std::string_view> request_key(const Json& line) {
  // An empty "requestId" is returned as it is and does not fall back to the message's id; the
  // callers then leave such a line uncounted.
  if (const Json* id = member(line, "requestId"); id && id->is_string()) return id->get_ref<const std::string&>();
  const Json* message = member(line, "message");
  if (const Json* id = message ? member(*message, "id") : nullptr; id && id->is_string())
    return id->get_ref<const std::string&>();
  return std::nullopt;
}

// The components of the path below `projects` (all of them when it does not lie below).
std::vector<std::string> parts_below(const fs::path& projects, const fs::path& file) {
  std::vector<std::string> parts;
  for (const fs::path& part : path_below(file, projects).value_or(file)) parts.push_back(part.string());
  return parts;
}

}  // namespace

uint64_t token_count(const Json* value) {
  if (!value) return 0;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_float()) {
    // A whole number written as a float is accepted: 12.0 gives 12, while 12.5 and -1.0 give 0.
    // The upper bound is 2^64, the first double that uint64_t can't hold, and must be tested
    // before the cast, which is undefined beyond it.
    const double d = value->get<double>();
    if (d >= 0 && std::floor(d) == d && d < 18446744073709551616.0) return static_cast<uint64_t>(d);
  }
  return 0;
}

std::optional<fs::path> claude_projects_dir() {
  auto dir = session::agents::claude::claude_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "projects";
}

std::string usage_day(Time t, DayZone zone) {
  // Moves the time by the zone's offset so that formatting it gives the local date: 23:30 UTC at
  // an offset of two hours becomes 01:30 and so the next day.
  if (zone == DayZone::local) t += local_utc_offset(t);
  return date_text(t);
}

// Both forms of content are handled: a plain string must be non-blank, and an array needs at least
// one text block. The test for "<" runs on trimmed text, so blanks before a wrapper don't make it
// a prompt.
bool is_typed_prompt(const Json& line) {
  if (text_of(member(line, "type")) != "user") return false;
  if (is_true(member(line, "isMeta")) || is_true(member(line, "isSidechain"))) return false;
  const Json* content = transcript::message_content(line);
  if (!content) return false;
  if (content->is_string()) {
    const std::string& text = content->get_ref<const std::string&>();
    return !trim_white_space(text).empty() && !leading_trimmed(text).starts_with('<');
  }
  if (!content->is_array()) return false;
  bool typed = false;
  for (const Json& item : *content) {
    std::string_view type = text_of(member(item, "type"));
    // One tool result decides against the whole line, even if an earlier block has already set
    // `typed`.
    if (type == "tool_result") return false;
    if (type == "text" && !leading_trimmed(text_of(member(item, "text"))).starts_with('<')) typed = true;
  }
  return typed;
}

// Walks the lines once, carrying the state below from line to line. A file's counts are complete
// in themselves, so the caller can add up the results of several files in any order.
DayUsage usage_from_transcript(std::string_view text, bool is_subagent, DayZone zone) {
  DayUsage days;
  std::set<std::string, std::less<>> counted;
  std::map<std::string, std::string, std::less<>> calls;  // tool-use id -> call key
  // Call keys that a hook turned away and that have not been made again yet. As a set it holds a
  // key once, however often the call was refused.
  std::set<std::string, std::less<>> refused;
  std::optional<Time> previous_line, previous_request;
  // Cleared by the first request with a non-zero context, so a leading request without tokens
  // doesn't use up the cold miss.
  bool first_request = true;

  transcript::for_each_json_line(text, [&](const Json& line) {
    const std::optional<Time> at = time_of(line, "timestamp");
    // The day's entry is made only once something counts, so a transcript that counts nothing
    // leaves its tab without a day.
    UsageCounts* day_entry = nullptr;
    auto day_counts = [&]() -> UsageCounts& {
      if (!day_entry) day_entry = &days[at ? usage_day(*at, zone) : std::string(kUnknownDay)];
      return *day_entry;
    };
    if (!is_subagent) {
      if (at && previous_line) {
        const int64_t gap = whole_seconds(*previous_line, *at);
        // A longer gap is dropped whole, not cut to the limit. Lines at 10:00:00, 10:04:00 and
        // 10:20:00 add 240 seconds; the 960 after them add nothing. Gaps below one second or
        // backwards in time add nothing either. The time goes to the later line's day.
        if (gap >= 1 && gap <= kIdleSeconds) day_counts().active_secs += static_cast<uint64_t>(gap);
      }
      if (is_typed_prompt(line)) day_counts().prompts += 1;
      if (at) previous_line = at;
    }
    const std::string_view type = text_of(member(line, "type"));
    const Json* message = member(line, "message");
    const Json* content = transcript::message_content(line);
    if (type == "assistant") {
      // Tool calls are gathered before the duplicate check below returns, so those on a further
      // line of an already counted request are still seen.
      if (content && content->is_array())
        for (const Json& item : *content) {
          if (text_of(member(item, "type")) != "tool_use") continue;
          // Name and dumped input together identify a call, so a retry matches only when both are
          // the same as in the refused call.
          std::string key = std::string(text_of(member(item, "name"))) + " " + compact(member(item, "input"));
          if (auto it = refused.find(key); it != refused.end()) {
            day_counts().retried += 1;
            // Removing the key makes one refusal yield at most one retry; the call must be refused
            // again before another repeat counts.
            refused.erase(it);
          }
          calls[std::string(text_of(member(item, "id")))] = std::move(key);
        }
      const std::optional<std::string_view> request = request_key(line);
      const Json* usage = message ? member(*message, "usage") : nullptr;
      if (!request || request->empty() || !usage || usage->is_null() || counted.contains(*request)) return;
      const uint64_t input = token_count(member(*usage, "input_tokens"));
      const uint64_t creation = token_count(member(*usage, "cache_creation_input_tokens"));
      const uint64_t read = token_count(member(*usage, "cache_read_input_tokens"));
      const uint64_t context = input + creation + read;
      // Marked before the zero test, so a request is settled by its first line with usage, and
      // later lines with the same key are ignored even if that first one held no tokens.
      counted.emplace(*request);
      if (context == 0) return;
      day_counts().requests += 1;
      if (is_subagent) day_counts().subagent_requests += 1;
      day_counts().context += context;
      day_counts().cache_read += read;
      day_counts().cache_creation += creation;
      // Doubling avoids a division: with a context of 1000, a read of 499 is a miss and 500 is
      // not.
      if (2 * read < context) {
        day_counts().misses += 1;
        // A miss is cold or idle, never both. One that follows within the limit, or for which
        // either time is unknown, is counted in `misses` alone.
        if (first_request) day_counts().cold_misses += 1;
        else if (at && previous_request && whole_seconds(*previous_request, *at) > kIdleSeconds) day_counts().idle_misses += 1;
      }
      if (at) previous_request = at;
      first_request = false;
    } else if (type == "user" && content && content->is_array()) {
      for (const Json& item : *content) {
        if (text_of(member(item, "type")) != "tool_result") continue;
        const Json* result = member(item, "content");
        // Content that isn't a string, such as an array of blocks, is searched in its JSON form,
        // so the markers are found inside its text blocks too.
        const std::string result_text = result && result->is_string() ? result->get<std::string>() : compact(result);
        if (result_text.find("hook error:") == std::string::npos && result_text.find("blocked by hook") == std::string::npos)
          continue;
        if (result_text.find("Not looked up again") != std::string::npos) day_counts().skipped += 1;
        else day_counts().denied += 1;
        // Skipped and denied calls both enter `refused`, so repeating either counts as a retry. A
        // result whose id matches no earlier call is counted but can't lead to one.
        if (auto call = calls.find(text_of(member(item, "tool_use_id"))); call != calls.end()) refused.insert(call->second);
      }
    }
  });
  return days;
}

DayUsage read_usage_log(const fs::path& path, DayZone zone) {
  DayUsage days;
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::exception&) {
    return days;
  }
  transcript::for_each_json_line(text, [&](const Json& line) {
    const std::optional<Time> at = time_of(line, "at");
    UsageCounts& day = days[at ? usage_day(*at, zone) : std::string(kUnknownDay)];
    // Each parsed line is one summary call, also when it has no "usage" and so adds no tokens.
    day.summaries += 1;
    if (const Json* usage = member(line, "usage"))
      day.summary_tokens += token_count(member(*usage, "input_tokens")) + token_count(member(*usage, "cache_creation_input_tokens")) +
                            token_count(member(*usage, "cache_read_input_tokens"));
  });
  return days;
}

std::vector<fs::path> list_transcripts(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing folder sets `ec` and gives an empty list. An error while moving on ends the walk and
  // keeps the files found so far.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // A separate code, so a failed type check leaves out that one entry without ending the loop.
    std::error_code type_ec;
    if (it->path().extension() == ".jsonl" && it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes repeated runs read files in the same order.
  std::sort(files.begin(), files.end());
  return files;
}

std::string transcript_project(const fs::path& projects, const fs::path& transcript) {
  const std::vector<std::string> parts = parts_below(projects, transcript);
  return parts.empty() ? "" : parts.front();
}

UsageReport build_usage_report(const fs::path& projects, const std::vector<fs::path>& usage_logs,
                               const KeepTranscript& keep, DayZone zone) {
  UsageReport report;
  report.zone = zone;
  std::map<std::string, TabUsage> tabs;
  for (const fs::path& file : list_transcripts(projects)) {
    if (keep && !keep(file)) continue;
    std::string text;
    try {
      text = read_file(file);
    } catch (const std::exception&) {
      continue;
    }
    const std::vector<std::string> parts = parts_below(projects, file);
    const bool is_subagent = std::find(parts.begin(), parts.end(), "subagents") != parts.end();
    const std::string project = parts.empty() ? "" : parts.front();
    // Both kinds of transcript must give the same session to share a tab: proj/abc.jsonl takes
    // "abc" from its file name, and proj/abc/subagents/x.jsonl takes it from the second component.
    const std::string session = is_subagent ? (parts.size() > 1 ? parts[1] : "") : file.stem().string();
    const DayUsage days = usage_from_transcript(text, is_subagent, zone);
    // An existing tab is left as it is, so its project comes from the first file read for the
    // session. A transcript that counts nothing still gets a tab, with an empty day.
    auto [tab, created] = tabs.try_emplace(session, TabUsage{session, project, "", {}});
    for (const auto& [day, counts] : days) {
      // Date keys compare as text in calendar order, and "unknown" gives way to any date because
      // digits sort before letters.
      if (tab->second.day.empty() || day < tab->second.day) tab->second.day = day;
      tab->second.usage += counts;
      report.by_day[day] += counts;
    }
  }
  for (const fs::path& log : usage_logs)
    for (const auto& [day, counts] : read_usage_log(log, zone)) report.by_day[day] += counts;
  // Must run after the logs are merged, since the total is built from the days; this is how it
  // includes summary calls that no tab shows.
  for (const auto& [day, counts] : report.by_day) report.total += counts;
  for (auto& [session, tab] : tabs) report.tabs.push_back(std::move(tab));
  std::stable_sort(report.tabs.begin(), report.tabs.end(),
                   [](const TabUsage& a, const TabUsage& b) { return a.usage.context > b.usage.context; });
  return report;
}

WarmCacheSummary warm_cache_summary(const fs::path& projects, const std::set<std::string, std::less<>>& sessions,
                                    DayZone zone) {
  WarmCacheSummary summary;
  for (const fs::path& file : list_transcripts(projects)) {
    // Matches on the file name without its extension, so a subagent log is read only if its own
    // name is one of the sessions.
    if (!sessions.contains(file.stem().string())) continue;
    std::string text;
    try {
      text = read_file(file);
    } catch (const std::exception&) {
      continue;
    }
    // Both start afresh for each file, so a pause is measured only between requests of one
    // transcript.
    std::set<std::string, std::less<>> counted;
    std::optional<Time> previous;
    transcript::for_each_json_line(text, [&](const Json& line) {
      if (text_of(member(line, "type")) != "assistant") return;
      const Json* message = member(line, "message");
      const std::optional<std::string_view> request = request_key(line);
      const Json* usage = message ? member(*message, "usage") : nullptr;
      if (!request || request->empty() || !usage || usage->is_null() || counted.contains(*request)) return;
      counted.emplace(*request);
      const std::optional<Time> at = time_of(line, "timestamp");
      WarmCacheCounts& day = summary.by_day[at ? usage_day(*at, zone) : std::string(kUnknownDay)];
      const uint64_t input = token_count(member(*usage, "input_tokens"));
      const uint64_t creation = token_count(member(*usage, "cache_creation_input_tokens"));
      const uint64_t read = token_count(member(*usage, "cache_read_input_tokens"));
      const Json* cache_creation = member(*usage, "cache_creation");
      // Counted for every request with usage, whether or not it turns out to be a warm hit below.
      const uint64_t written = cache_creation ? token_count(member(*cache_creation, "ephemeral_1h_input_tokens")) : 0;
      day.written_1h_tokens += written;
      summary.total.written_1h_tokens += written;
      if (at && previous) {
        const int64_t gap = whole_seconds(*previous, *at);
        // The last condition is the reverse of the miss test in usage_from_transcript: reading 600
        // of 1000 tokens after 20 minutes is a warm hit, reading 400 is not. `read > 0` keeps out
        // requests with no tokens, which would otherwise pass as 0 <= 0.
        if (gap >= 301 && gap <= 3600 && read > 0 && input + creation + read <= 2 * read) {
          day.warm_hits += 1;
          day.warm_read_tokens += read;
          summary.total.warm_hits += 1;
          summary.total.warm_read_tokens += read;
        }
      }
      // Moves on after any timed request, hit or not, so the next pause starts from the latest
      // one.
      if (at) previous = at;
    });
  }
  return summary;
}

}  // namespace qb::memory::usage
