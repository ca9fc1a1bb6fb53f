/*
 * Turns session transcripts into one usage report. Control runs from the project folders to the
 * chosen files, then to a reader that adds each file to one shared UsageTotals, and last to
 * sorting, cutting and rendering as JSON or text. Every file gets its own TranscriptState, so
 * per-request usage is gathered within a file before it joins the totals. A folder or file that
 * cannot be opened for the report raises an error, while a single unreadable line is passed over.
 */
#include "cli/commands/usage.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/output.hpp"
#include "memory/transcript/lines.hpp"
#include "memory/usage/context_sources.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/proc/line_reader.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "platform/time.hpp"
#include "session/agents/claude/config_dir.hpp"

namespace qb::cli::commands {

namespace {

namespace fs = std::filesystem;
using memory::usage::RequestUsage;
using memory::usage::SourceStats;
using memory::usage::TranscriptState;
using memory::usage::UsageItem;
using memory::usage::UsageTotals;

// For a subagent log, `session` is the id of the main transcript it belongs to, not its own file
// name. It is empty when the main file's name is not UTF-8.
struct SessionFile {
  fs::path path;
  std::string session;
  bool subagent = false;
};

// The project folders to read, in order.
std::vector<fs::path> project_folders(const UsageArgs& args) {
  const std::optional<fs::path> config = session::agents::claude::claude_config_dir();
  if (!config) throw Error("no home directory");
  const fs::path projects = *config / "projects";
  std::vector<fs::path> folders;
  // `all` wins over `project`. A projects folder that cannot be opened is an error, but a failure
  // later in the listing keeps the folders found so far.
  if (args.all) {
    std::error_code ec;
    fs::directory_iterator it(projects, ec), end;
    if (ec) throw os_error(ec.value(), fmt::format("read {}", projects.string()));
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      // An entry whose type cannot be read counts as no directory and is passed over.
      std::error_code type_ec;
      if (it->is_directory(type_ec)) folders.push_back(it->path());
    }
    return folders;
  }
  fs::path project;
  if (args.project) {
    std::error_code ec;
    // Resolves symbolic links and `..`, because the folder name is derived from the path's exact
    // text. The directory must exist; a relative argument starts at the current directory.
    project = fs::canonical(fs::absolute(*args.project, ec), ec);
    if (ec) throw os_error(ec.value(), fmt::format("no such directory: {}", args.project->string()));
  } else {
    project = fs::current_path();
  }
  const fs::path folder = projects / project_folder_name(project.string());
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    fail("no Claude Code sessions for {} (looked in {})", project.string(), folder.string());
  folders.push_back(folder);
  return folders;
}

// The entries of a folder whose extension is exactly "jsonl", in listing order; nothing when
// the folder cannot be listed.
std::vector<fs::directory_entry> jsonl_entries(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A failure while advancing also ends the loop, and the entries found until then are returned.
  for (; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".jsonl") entries.push_back(*it);
  return entries;
}

// The file's last-write time.
std::optional<Time> modified_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Modified at or after `days` whole days before `at`; a limit beyond what a time can hold
// lets every file pass.
bool active_since(const fs::path& path, uint64_t days, Time at) {
  constexpr uint64_t kMaxDays = 100'000;  // well inside the range of nanosecond times
  if (days > kMaxDays) return true;
  // Counts back from the moment of the call, not from midnight: 1 day is 86,400 seconds. At the
  // largest accepted value, 100,000 days make 8.64e18 nanoseconds, still below the 9.22e18 or so
  // that a signed 64-bit count holds. A file whose time cannot be read is not active.
  const Time since = at - std::chrono::seconds(static_cast<int64_t>(days) * 86'400);
  const std::optional<Time> modified = modified_at(path);
  return modified && *modified >= since;
}

// The session and day filters look at main transcripts only. Subagent logs come in with their main
// transcript, whatever their own age, so no subagent log is chosen without it.
std::vector<SessionFile> choose_files(const UsageArgs& args, const std::vector<fs::path>& folders) {
  // Taken once, so that all files are measured against the same cutoff.
  const Time at = now();
  std::vector<SessionFile> files;
  bool any_main = false;
  for (const fs::path& folder : folders) {
    for (const fs::directory_entry& entry : jsonl_entries(folder)) {
      const std::string name = entry.path().filename().string();
      // Drops the 6 characters of ".jsonl": "abc.jsonl" gives "abc". The name is always longer
      // than that, since a file called just ".jsonl" has no extension for the filesystem library
      // and is not listed.
      std::string session = name.substr(0, name.size() - 6);
      if (!is_utf8(session)) session.clear();
      // A prefix is enough, so one value can select several sessions.
      if (args.session && !std::string_view(session).starts_with(*args.session)) continue;
      if (args.days && !active_since(entry.path(), *args.days, at)) continue;
      for (const fs::directory_entry& sub : jsonl_entries(folder / session / "subagents"))
        files.push_back({sub.path(), session, true});
      files.push_back({entry.path(), session, false});
      any_main = true;
    }
  }
  if (!any_main) throw Error("no matching sessions");
  return files;
}

// Adds one transcript to `totals`. Records are fed in file order, and the billed sums are taken
// only when the whole file has been read. An open failure throws and ends the report.
void read_file_into(const SessionFile& file, UsageTotals& totals) {
  UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw os_error(errno, fmt::format("open {}", file.path.string()));
  TranscriptState state(file.session, totals);
  // Streamed through an 8 KiB buffer; a line past the transcript line limit is skipped unread,
  // and a read error ends the file as if it ended there.
  LineReader lines(fd.get(), memory::transcript::kMaxTranscriptLine);
  while (std::optional<LineReader::Line> line = lines.next()) {
    // Skips only this line. The same goes for text that is no valid JSON, such as a last line
    // still being written, so the records around it still count.
    if (line->cut || !is_utf8(line->text)) continue;
    Json record;
    try {
      record = parse_json_strict(line->text);
    } catch (const std::exception&) {
      continue;
    }
    memory::usage::read_record(state, record);
  }
  // Both calls finish the state, so they come after the last record and before its request usage
  // is summed.
  memory::usage::flush_reply(state);
  memory::usage::settle_rereads(state);
  RequestUsage billed;
  for (const auto& [id, usage] : state.request_usage) billed += usage;
  totals.billed += billed;
  // Subagent usage goes into both sums, which makes `subagents_billed` a part of `billed`: a main
  // log with 100 output tokens and a subagent log with 30 give 130 billed, 30 of them from
  // subagents. Only main transcripts count as sessions.
  if (file.subagent) {
    totals.subagents_billed += billed;
    totals.subagent_logs += 1;
  } else {
    totals.sessions += 1;
  }
}

const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

Json billed_json(const RequestUsage& u) {
  return Json{{"cache_read", u.cache_read},
              {"cache_write", u.cache_creation},
              {"input", u.input},
              {"output", u.output},
              {"requests", u.requests}};
}

constexpr std::string_view kExplanation =
    "added: tokens it put into the context. re-read: those tokens times the later requests that read them again "
    "(until a compaction); most are cache reads, billed at a fraction of the input price.";

}  // namespace

// Millions are the largest unit, so a billion is shown as "1000.0M".
std::string format_tokens(uint64_t n) {
  if (n < 1'000) return std::to_string(n);
  if (n < 1'000'000) return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1'000'000.0);
}

// next_char moves `i` past a whole character, so a letter of several bytes gives one dash:
// "/home/é" becomes "-home--". Kept characters are ASCII, hence the one-byte substr. The mapping
// cannot be reversed: "/a/b-c" and "/a/b/c" both become "-a-b-c".
std::string project_folder_name(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    const size_t at = i;
    const char32_t c = next_char(path, i);
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    out += keep ? path.substr(at, 1) : std::string_view("-");
  }
  return out;
}

std::string usage_report_text(const UsageArgs& args) {
  const std::vector<SessionFile> files = choose_files(args, project_folders(args));
  UsageTotals totals;
  for (const SessionFile& file : files) read_file_into(file, totals);

  std::vector<std::pair<std::string, SourceStats>> sources(totals.sources.begin(), totals.sources.end());
  // Orders by re-read tokens, then by added tokens, largest first. The stable sort leaves full
  // ties in the order of the totals, so equal input prints equally.
  std::stable_sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
    if (a.second.reread != b.second.reread) return a.second.reread > b.second.reread;
    return a.second.added > b.second.added;
  });
  std::vector<UsageItem> items = totals.largest;
  std::stable_sort(items.begin(), items.end(), [](const UsageItem& a, const UsageItem& b) { return a.tokens > b.tokens; });
  // Cuts the items for both output forms. The sources stay whole here, because their re-read sum
  // must cover all of them.
  if (items.size() > args.top) items.resize(static_cast<size_t>(args.top));
  uint64_t reread = 0;
  for (const auto& [label, stats] : sources) reread += stats.reread;
  const RequestUsage& billed = totals.billed;
  // Everything sent to the model, cached or not; output is left out. With 200 uncached, 300
  // written and 500 read from the cache this is 1,000.
  const uint64_t read = billed.input + billed.cache_creation + billed.cache_read;

  if (args.json) {
    Json largest = Json::array();
    for (const UsageItem& item : items)
      largest.push_back(
          {{"detail", item.detail}, {"session", item.session}, {"source", item.source}, {"tokens_estimate", item.tokens}});
    // JSON lists every source with raw counts, while the text table stops at `top` and rounds.
    // Coverage is a fraction here and a percentage there: 0.85 against 85%. A zero divisor is
    // replaced by 1.
    Json source_list = Json::array();
    for (const auto& [label, stats] : sources)
      source_list.push_back(
          {{"added_estimate", stats.added}, {"items", stats.items}, {"reread_estimate", stats.reread}, {"source", label}});
    const Json report{{"billed", billed_json(billed)},
                      {"compactions", totals.compactions},
                      {"estimate_coverage", static_cast<double>(reread) / static_cast<double>(read == 0 ? 1 : read)},
                      {"largest_items", std::move(largest)},
                      {"sessions", totals.sessions},
                      {"sources", std::move(source_list)},
                      {"subagent_logs", totals.subagent_logs},
                      {"subagents_billed", billed_json(totals.subagents_billed)}};
    return printable_json(dump_json(report, JsonLayout::indented)) + "\n";
  }

  std::string text = fmt::format("{} session{}, {} subagent log{}, {} API requests, {} compaction{}\n", totals.sessions,
                                 plural(totals.sessions), totals.subagent_logs, plural(totals.subagent_logs),
                                 billed.requests, totals.compactions, plural(totals.compactions));
  text += "\nBilled tokens (exact, from Claude's usage records)\n";
  const std::pair<std::string_view, uint64_t> rows[] = {{"input, uncached", billed.input},
                                                        {"cache writes", billed.cache_creation},
                                                        {"cache reads", billed.cache_read},
                                                        {"output", billed.output}};
  for (const auto& [label, value] : rows)
    text += "  " + pad_right(label, 22) + pad_left(format_tokens(value), 10) + "\n";
  if (totals.subagent_logs != 0) {
    const RequestUsage& sub = totals.subagents_billed;
    text += fmt::format("  of which subagents: {} requests, {} read, {} output\n", sub.requests,
                        format_tokens(sub.input + sub.cache_creation + sub.cache_read), format_tokens(sub.output));
  }
  text += "\nWhere the context comes from (estimated)\n";
  text += "  " + pad_right("source", 46) + pad_left("items", 7) + pad_left("added", 9) + pad_left("re-read", 10) +
          pad_left("share", 7) + "\n";
  // With nothing re-read the divisor is 1, so each share prints as 0.0 instead of dividing by
  // zero.
  const double all_reread = static_cast<double>(reread == 0 ? 1 : reread);
  // Shares are taken from the sum over all sources, so the printed rows can add up to less than
  // 100%: 250 of 1,000 is 25.0 even when the other 750 are cut off. Labels are clipped to 45 in a
  // column of 46, which keeps a space before the next one.
  for (size_t i = 0; i < sources.size() && i < args.top; ++i) {
    const auto& [label, stats] = sources[i];
    text += "  " + pad_right(clip_chars(printable(label), 45), 46) + pad_left(std::to_string(stats.items), 7) +
            pad_left(format_tokens(stats.added), 9) + pad_left(format_tokens(stats.reread), 10) +
            pad_left(fmt::format("{:.1f}", static_cast<double>(stats.reread) * 100.0 / all_reread), 6) + "%\n";
  }
  // Sets the estimated re-reads against the exact billed reads: 850 of 1,000 gives 85.
  const double coverage = static_cast<double>(reread) * 100.0 / static_cast<double>(read == 0 ? 1 : read);
  text += fmt::format("  (these estimates account for {}% of the {} tokens Claude actually read)\n",
                      std::llround(coverage), format_tokens(read));
  text += "\nLargest single items (estimated)\n";
  for (const UsageItem& item : items)
    text += "  " + pad_left(format_tokens(item.tokens), 7) + "  " + pad_right(clip_chars(printable(item.source), 26), 26) +
            " " + clip_chars(printable(item.detail), 70) + "\n";
  text += "\n" + std::string(kExplanation) + "\n";
  return text;
}

// The text is complete before the first byte is printed.
void usage_report(const UsageArgs& args) { out(usage_report_text(args)); }

}  // namespace qb::cli::commands
