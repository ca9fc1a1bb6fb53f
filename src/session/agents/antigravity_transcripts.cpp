/*
 * Locates Antigravity's transcripts on disk and turns their JSON lines into chat items, a short
 * summary or a list of candidates. A lookup checks the id, then tries the application folders in
 * order. The full reader and the summary share cut_user_request, so both agree on what the user
 * asked. Tool calls and their results sit in separate records and are paired only through ids
 * computed from step numbers. Lookup failures come back as empty values, and lines that don't
 * parse as JSON objects are skipped.
 */
#include "session/agents/antigravity_transcripts.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "core/data_dir.hpp"
#include "platform/json/json.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/model/agent_id.hpp"

namespace qb::session::agents {
namespace fs = std::filesystem;

namespace {

constexpr size_t kFirstRequestChars = 160;

std::string string_or_empty(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t step_index(const Json& record) {
  auto it = record.find("step_index");
  // A missing, negative or fractional index counts as 0.
  if (it == record.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

std::optional<fs::path> gemini_dir() {
  std::optional<fs::path> home = core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".gemini";
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  // The error code form doesn't throw; a path that can't be examined counts as absent.
  return fs::exists(path, ec);
}

std::optional<uint64_t> seconds_since_1970(fs::file_time_type time) {
  auto system = std::chrono::file_clock::to_sys(time);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
  // The cast cuts toward zero, so half a second before 1970 gives 0, while two seconds before
  // gives nothing.
  if (seconds < 0) return std::nullopt;
  return static_cast<uint64_t>(seconds);
}

// A text that is one whole JSON value (white space around it allowed), parsed.
std::optional<Json> embedded_json(const std::string& text) {
  // Antigravity's arguments can be JSON inside a string: the text "3" becomes the number 3, and a
  // quoted "ls" loses its inner quotes. Plain text such as ls -l doesn't parse, and the caller
  // keeps it as it was.
  std::string_view inner = trim_white_space(text);
  if (inner.empty()) return std::nullopt;
  return try_parse_json(inner);
}

std::optional<std::string> tool_kind(std::string_view name) {
  if (name == "read_file") return "read";
  if (name == "edit_file" || name == "write_file") return "edit";
  if (name == "search_web") return "fetch";
  if (name == "run_command") return "execute";
  return std::nullopt;
}

// A GENERIC step's output without the leading time lines.
std::string result_content(std::string_view content) {
  // Only time lines at the very start are skipped, however many there are; an equal line after the
  // first real output is kept as output.
  std::vector<std::string_view> lines = split_lines(content);
  size_t skip = 0;
  while (skip < lines.size() && (lines[skip].starts_with("Created At: ") || lines[skip].starts_with("Completed At: "))) {
    ++skip;
  }
  std::string out;
  for (size_t i = skip; i < lines.size(); ++i) {
    if (i > skip) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

fs::path brain_transcript_path(const fs::path& gemini_dir, std::string_view id, std::string_view app) {
  return gemini_dir / app / "brain" / id / ".system_generated/logs/transcript.jsonl";
}

std::optional<fs::path> find_brain_transcript(const fs::path& gemini_dir, std::string_view id) {
  // The id becomes a folder name in the path, so it is checked before any path is built or looked
  // at.
  if (!model::is_safe_agent_id(id)) return std::nullopt;
  for (std::string_view app : kBrainApps) {
    fs::path path = brain_transcript_path(gemini_dir, id, app);
    if (file_exists(path)) return path;
  }
  return std::nullopt;
}

std::optional<fs::path> antigravity_transcript_path(std::string_view id) {
  // find_brain_transcript checks the id as well, but its empty result doesn't tell a refused id
  // from a missing file. Without this check the fallback below would build a path from a refused
  // id.
  if (!model::is_safe_agent_id(id)) return std::nullopt;
  std::optional<fs::path> gemini = gemini_dir();
  if (!gemini) return std::nullopt;
  if (auto found = find_brain_transcript(*gemini, id)) return found;
  return brain_transcript_path(*gemini, id, kBrainApps[0]);
}

std::optional<fs::path> antigravity_transcript_if_present(std::string_view id) {
  std::optional<fs::path> gemini = gemini_dir();
  if (!gemini) return std::nullopt;
  return find_brain_transcript(*gemini, id);
}

std::optional<AntigravitySummary> antigravity_session_summary(std::string_view id) {
  std::optional<fs::path> path = antigravity_transcript_if_present(id);
  if (!path) return std::nullopt;
  AntigravitySummary summary;
  std::error_code ec;
  fs::file_time_type time = fs::last_write_time(*path, ec);
  // If the time can't be read, only this field stays empty; the request is still looked for.
  if (!ec) summary.modified = seconds_since_1970(time);
  std::ifstream in(*path, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    if (!is_utf8(line)) break;
    // A cheap search that spares parsing most of a long transcript. The word can also be the value
    // of another member, so the parsed type is checked again below.
    if (line.find("\"USER_INPUT\"") == std::string::npos) continue;
    std::optional<Json> record = try_parse_json(line);
    if (!record || !record->is_object() || string_or_empty(*record, "type") != "USER_INPUT") continue;
    std::string request = antigravity_request_text(string_or_empty(*record, "content"));
    // A message without any request text doesn't end the search; the next user message is tried.
    if (request.empty()) continue;
    std::string cut = first_chars(request, kFirstRequestChars);
    // Comparing byte lengths shows whether anything was cut: a request of exactly 160 characters
    // stays as it is, one of 161 keeps 160 and gains the "…".
    if (cut.size() < request.size()) cut += "…";
    summary.first_request = std::move(cut);
    break;
  }
  return summary;
}

std::string cut_user_request(std::string_view text) {
  constexpr std::string_view kOpen = "<USER_REQUEST>", kClose = "</USER_REQUEST>", kMeta = "<ADDITIONAL_METADATA>";
  if (size_t open = text.find(kOpen); open != std::string_view::npos) {
    std::string_view rest = text.substr(open + kOpen.size());
    // Without a closing tag, find gives npos and substr takes everything to the end. So
    // "a<USER_REQUEST>b</USER_REQUEST>c" gives "b", and so does the same text cut off after the b.
    return std::string(rest.substr(0, rest.find(kClose)));
  }
  // Works the same way: no metadata tag means the whole text.
  return std::string(text.substr(0, text.find(kMeta)));
}

std::string antigravity_request_text(std::string_view text) {
  std::string cut = cut_user_request(text);
  std::string out;
  for (std::string_view word : runs_of(cut, [](char32_t c) { return !is_white_space(c); })) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// Ids pair a call with its result by position: call k, counted from 1, of a planner step n gets
// "agy-{n+k}", and a GENERIC step uses its own index. Two calls in step 4 become agy-5 and agy-6,
// matching results in steps 5 and 6. This relies on the results following the planner step in the
// order of its calls.
std::vector<ChatItem> read_antigravity_transcript(std::string_view text) {
  std::vector<ChatItem> items;
  for (std::string_view line : split_lines(text)) {
    std::optional<Json> record = try_parse_json(line);
    if (!record || !record->is_object()) continue;
    const uint64_t step = step_index(*record);
    const std::string content = string_or_empty(*record, "content");
    const std::string type = string_or_empty(*record, "type");
    if (type == "PLANNER_RESPONSE") {
      if (!trim_white_space(content).empty()) items.push_back(ChatItem{ChatItem::Text{content}});
      auto calls = record->find("tool_calls");
      if (calls == record->end() || !calls->is_array()) continue;
      uint64_t k = 0;
      for (const Json& call : *calls) {
        // Counted before anything is looked at, so a malformed call still uses up its number and
        // the later ids don't shift.
        ++k;
        const bool is_object = call.is_object();
        std::string name = is_object ? string_or_empty(call, "name") : "";
        // Only a missing or non-string name becomes "tool"; an empty string stays empty.
        if (!is_object || !call.contains("name") || !call["name"].is_string()) name = "tool";
        Json input = Json::object();
        if (is_object) {
          if (auto args = call.find("args"); args != call.end() && args->is_object()) {
            for (const auto& [key, value] : args->items()) {
              // These two names are changed to the lower-case ones; other keys pass through
              // unchanged.
              std::string target = key == "CommandLine" ? "command" : key == "Path" ? "path" : key;
              std::optional<Json> decoded = value.is_string() ? embedded_json(value.get<std::string>()) : std::nullopt;
              input[target] = decoded ? *decoded : value;
            }
          }
        }
        // Chosen from the tool's real name, before a summary may replace the name that is shown.
        if (std::optional<std::string> kind = tool_kind(name)) input["_kind"] = *kind;
        std::string shown = name;
        // Read after decoding, so a summary that arrived as a quoted JSON string shows without its
        // quotes, and one that decoded to a number is passed over.
        if (auto summary = input.find("toolSummary"); summary != input.end() && summary->is_string() &&
                                                      !summary->get<std::string>().empty()) {
          shown = summary->get<std::string>();
        }
        items.push_back(ChatItem{ChatItem::ToolUse{fmt::format("agy-{}", step + k), shown, std::move(input)}});
      }
    } else if (type == "USER_INPUT") {
      // Trimmed only at the ends, unlike antigravity_request_text, so the line breaks inside a
      // request are kept in the chat.
      std::string request(trim_white_space(cut_user_request(content)));
      if (!request.empty()) items.push_back(ChatItem{ChatItem::User{std::move(request)}});
    } else if (type == "GENERIC") {
      auto status = record->find("status");
      const bool has_status = status != record->end() && status->is_string();
      // A pending step has no result yet. A record without a status is taken as finished and not
      // as an error.
      if (has_status && status->get<std::string>() == "PENDING") continue;
      const bool error = has_status && status->get<std::string>() == "ERROR";
      items.push_back(ChatItem{ChatItem::ToolResult{fmt::format("agy-{}", step), result_content(content), error}});
    }
  }
  return items;
}

std::optional<BrainEntry> brain_entry(const fs::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  if (!is_utf8(name)) return std::nullopt;
  std::error_code ec;
  fs::file_time_type time = fs::last_write_time(entry.path() / ".system_generated/logs/transcript.jsonl", ec);
  // A conversation folder may exist before its transcript does, so the folder's own time stands
  // in. The entry is dropped only if that can't be read either.
  if (ec) {
    ec.clear();
    time = entry.last_write_time(ec);
    if (ec) return std::nullopt;
  }
  return BrainEntry{std::move(name), std::chrono::file_clock::to_sys(time)};
}

std::vector<BrainEntry> list_brain_conversations(const fs::path& brain_dir) {
  std::vector<BrainEntry> out;
  std::error_code ec;
  fs::directory_iterator it(brain_dir, ec);
  if (ec) return out;
  // Stepping with an error code avoids an exception; if listing breaks off midway, the entries
  // found so far are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (std::optional<BrainEntry> entry = brain_entry(*it)) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<fs::path> antigravity_brain_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return fs::path(home) / ".gemini/antigravity-cli/brain";
}

std::vector<std::string> add_conversation_arg(const std::vector<std::string>& words,
                                              const std::optional<std::string>& engine_session) {
  std::vector<std::string> out = words;
  for (const std::string& w : words) {
    // One such word means the user has already chosen, and the words go back unchanged. Otherwise
    // the id "42" adds "--conversation" and "42" as two separate words at the end.
    if (w == "-c" || w == "-r" || w == "--resume" || w == "--continue" || w == "--conversation" ||
        w.starts_with("--resume=") || w.starts_with("--conversation=")) {
      return out;
    }
  }
  if (engine_session) {
    out.emplace_back("--conversation");
    out.push_back(*engine_session);
  }
  return out;
}

}  // namespace qb::session::agents
