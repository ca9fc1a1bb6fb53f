/*
 * Turns a session listing and the session folders on disk into candidates, summaries, chat items
 * or the id of a matching session. Reading is tolerant: broken JSON, missing members and file
 * system errors skip a record or give an empty result instead of an exception. The listing goes
 * from the child process through lossy decoding to kiro_session_entries, while the disk functions
 * walk the group folders under kiro_sessions_dir. Time stamps in the JSON pass through
 * parse_rfc3339, and an id from a caller is checked before it becomes part of a path. Nothing is
 * cached, so each call sees the files as they are then.
 */
#include "session/agents/kiro_sessions.hpp"

#include <fstream>

#include "core/data_dir.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/json/member.hpp"
#include "platform/proc/bounded_run.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/claude/transcripts.hpp"
#include "session/json_text.hpp"
#include "session/model/agent_id.hpp"

namespace qb::session::agents {
namespace fs = std::filesystem;

namespace {

// A listing larger than this is not one Kiro printed for a folder.
constexpr size_t kMaxListing = 16 * 1024 * 1024;
constexpr size_t kFirstPromptChars = 160;

// A missing member and one that is not text both give nothing. Callers lean on this when they
// compare directly: an empty optional differs from "user", so such a record is skipped.
std::optional<std::string> text_member(const Json& value, const char* key) {
  const Json* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Accepts plain text or an array of blocks. An array without text gives an empty string, not
// nothing, so callers test for blank text themselves. The pieces "a" and "b" with a line break
// between them become two lines.
std::optional<std::string> content_text(const Json& content, std::string_view separator) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::vector<Json> blocks(content.begin(), content.end());
  std::string out;
  for (const std::string& piece : claude::text_fields(blocks)) {
    if (!out.empty()) out.append(separator);
    out.append(piece);
  }
  return out;
}

// Joining the words with single spaces also drops white space at both ends: "  fix\n\tthe bug "
// becomes "fix the bug".
std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (std::string_view word : runs_of(text, [](char32_t c) { return !is_white_space(c); })) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// Names are compared exactly, case included. An unknown tool gives nothing, which leaves room for
// the kind its result may report later.
std::optional<std::string> tool_kind(std::string_view name) {
  if (name == "read" || name == "fs_read" || name == "read_file") return "read";
  if (name == "write" || name == "fs_write" || name == "fs_append" || name == "str_replace") return "edit";
  if (name == "delete" || name == "fs_delete") return "delete";
  if (name == "grep" || name == "glob" || name == "grep_search" || name == "file_search") return "search";
  if (name == "shell" || name == "run_command" || name == "execute_bash") return "execute";
  return std::nullopt;
}

// A missing file counts as an error here and gives nothing. The file clock is converted to system
// time so that the result can be compared with a threshold.
std::optional<Time> written_at(const fs::path& path) {
  std::error_code ec;
  fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::file_clock::to_sys(time);
}

}  // namespace

// Checks the shape at fixed positions and leaves the numbers to parse_time. 20 is the length of
// "2026-03-01T09:30:05Z", the shortest text accepted, and it also keeps the indexed reads within
// the text.
std::optional<Time> parse_rfc3339(std::string_view text) {
  // The date and time part, then an offset: "Z" or "±hh:mm".
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
    return std::nullopt;
  }
  const char last = text.back();
  const bool zulu = last == 'Z' || last == 'z';
  // An offset such as "+02:00" takes six characters after the 19 of date and time, hence 25 and
  // the sign at six from the end.
  const bool offset = text.size() >= 25 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-');
  if (!zulu && !offset) return std::nullopt;
  std::string normal(text);
  // Lower-case "t" and "z" are accepted and raised here, before parse_time sees them; a space in
  // place of "T" is passed on as it is.
  if (normal[10] == 't') normal[10] = 'T';
  if (normal.back() == 'z') normal.back() = 'Z';
  return parse_time(normal);
}

std::vector<KiroListingEntry> kiro_list_sessions(const fs::path& program, const fs::path& folder,
                                                 const std::string& path) {
  SpawnOptions options;
  options.argv = {program.string(), "chat", "--list-sessions", "-f", "json"};
  options.cwd = folder;
  options.env = {{"PATH", path}};
  options.discard_stderr = true;
  std::optional<BoundedOutput> run = run_bounded(std::move(options), kKiroListingLimit, kMaxListing);
  // A program that gave no output to read looks the same to the caller as a folder without
  // sessions.
  if (!run) return {};
  return kiro_session_entries(utf8_lossy(run->output));
}

// Flattens the groups into one list in listing order. One malformed group or session is skipped
// without losing the others.
std::vector<KiroListingEntry> kiro_session_entries(std::string_view text) {
  std::vector<KiroListingEntry> out;
  std::optional<Json> listing = try_parse_json(text);
  if (!listing || !listing->is_array()) return out;
  for (const Json& group : *listing) {
    const Json* sessions = member(group, "sessions");
    if (!sessions || !sessions->is_array()) continue;
    for (const Json& session : *sessions) {
      std::optional<std::string> id = text_member(session, "sessionId");
      std::optional<std::string> updated = text_member(session, "updatedAt");
      if (!id || !updated) continue;
      if (std::optional<Time> time = parse_rfc3339(*updated)) out.push_back({std::move(*id), *time});
    }
  }
  return out;
}

std::optional<fs::path> kiro_sessions_dir() {
  std::optional<fs::path> home = core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".kiro/sessions";
}

std::optional<fs::path> kiro_transcript_path(const fs::path& sessions_dir, std::string_view id) {
  // Has to come before the id is joined to a path, where text such as "../x" would lead out of the
  // group folder.
  if (!model::is_safe_agent_id(id)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(sessions_dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path candidate = it->path() / id / "messages.jsonl";
    // A separate error code keeps a failed look into one group from being taken for the end of the
    // walk.
    std::error_code exists_ec;
    if (fs::exists(candidate, exists_ec)) return candidate;
  }
  return std::nullopt;
}

// Takes the first group that holds the id. Once session.json parses there is a summary, and its
// members stay empty one by one where the data is missing or unusable.
std::optional<KiroSessionSummary> kiro_session_summary(std::string_view id) {
  std::optional<fs::path> sessions = kiro_sessions_dir();
  if (!sessions || !model::is_safe_agent_id(id)) return std::nullopt;
  std::optional<fs::path> folder;
  std::error_code ec;
  fs::directory_iterator it(*sessions, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator() && !folder; it.increment(ec)) {
    if (ec) break;
    std::error_code exists_ec;
    if (fs::exists(it->path() / id / "session.json", exists_ec)) folder = it->path() / id;
  }
  if (!folder) return std::nullopt;
  std::ifstream in(*folder / "session.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<Json> session = try_parse_json(text);
  if (!session) return std::nullopt;
  KiroSessionSummary summary;
  if (auto title = text_member(*session, "title"); title && !title->empty() && *title != "New Session") {
    summary.title = std::move(title);
  }
  if (auto modified = text_member(*session, "lastModifiedAt")) {
    if (std::optional<Time> time = parse_rfc3339(*modified)) {
      // A time before 1970 has negative seconds, which the unsigned type would turn into a huge
      // number; -5 becomes 0.
      summary.modified = static_cast<uint64_t>(std::max<int64_t>(0, unix_seconds(*time)));
    }
  }
  // This comes from a different file; when it is absent, the rest of the summary is still
  // returned.
  summary.first_prompt = kiro_first_prompt(*folder / "messages.jsonl");
  return summary;
}

// Reads line by line and stops at the first usable message, so a long transcript is not loaded
// whole.
std::optional<std::string> kiro_first_prompt(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    // Text that is not UTF-8 ends the search, unlike a line of broken JSON, which is passed over.
    if (!is_utf8(line)) return std::nullopt;
    // A cheap test that spares most lines the parse. It proves nothing by itself, since the word
    // may stand elsewhere in the record, so the payload's type is checked below.
    if (line.find("\"user\"") == std::string::npos) continue;
    std::optional<Json> record = try_parse_json(line);
    if (!record) continue;
    const Json* payload = member(*record, "payload");
    if (!payload || text_member(*payload, "type") != "user") continue;
    const Json* content = member(*payload, "content");
    if (!content) continue;
    std::optional<std::string> text = content_text(*content, " ");
    if (!text) continue;
    std::string collapsed = collapse_white_space(*text);
    if (collapsed.empty()) continue;
    std::string cut = first_chars(collapsed, kFirstPromptChars);
    // The cut is a prefix, so fewer bytes mean that something was dropped: 160 characters stay
    // without an ellipsis, 161 get one.
    if (cut.size() < collapsed.size()) cut += "…";
    return cut;
  }
  return std::nullopt;
}

// A line yields at most one item, in file order, and lines of other types or broken JSON yield
// none. A tool result can also change an earlier item, by adding a kind to the call it answers.
std::vector<ChatItem> read_kiro_transcript(std::string_view text) {
  std::vector<ChatItem> items;
  for (std::string_view line : split_lines(text)) {
    std::optional<Json> record = try_parse_json(line);
    if (!record) continue;
    const Json* p = member(*record, "payload");
    if (!p) continue;
    std::optional<std::string> type = text_member(*p, "type");
    if (!type) continue;
    if (*type == "user") {
      const Json* content = member(*p, "content");
      std::optional<std::string> body = content ? content_text(*content, "\n") : std::nullopt;
      // Trimming serves the test for blank text; the item keeps the message with its white space.
      if (!body || trim_white_space(*body).empty()) continue;
      items.push_back(ChatItem{ChatItem::User{std::move(*body)}});
    } else if (*type == "assistant") {
      std::optional<std::string> body = text_member(*p, "content");
      // An assistant record without "operationType" is left out too, since nothing differs from
      // "say".
      if (text_member(*p, "operationType") != "say" || !body || trim_white_space(*body).empty()) continue;
      items.push_back(ChatItem{ChatItem::Text{std::move(*body)}});
    } else if (*type == "tool_call") {
      const std::string tool = text_member(*p, "toolName").value_or("tool");
      Json input = Json::object();
      if (const Json* args = member(*p, "args"); args && args->is_object()) input = *args;
      // The kind travels inside the arguments under "_kind". A call of "fs_read" titled "Read
      // main.cpp" becomes an item with that title as its name and "read" as its kind.
      if (std::optional<std::string> kind = tool_kind(tool)) input["_kind"] = *kind;
      std::optional<std::string> title = text_member(*p, "title");
      std::string name = title && !title->empty() ? *title : tool;
      items.push_back(
          ChatItem{ChatItem::ToolUse{text_member(*p, "toolCallId").value_or(""), std::move(name), std::move(input)}});
    } else if (*type == "tool_result") {
      const std::string call = text_member(*p, "toolCallId").value_or("");
      // A kind of "other" adds no information, so the call is then left as it is.
      if (std::optional<std::string> kind = text_member(*p, "kind"); kind && *kind != "other") {
        // Searched from the end, so that the latest call with this id is the one changed.
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
          auto* use = std::get_if<ChatItem::ToolUse>(&it->kind);
          if (!use || use->id != call) continue;
          if (!use->input.is_object()) use->input = Json::object();
          // A kind derived from the tool's name stays; the result's kind fills the gap for names
          // tool_kind does not know.
          if (!use->input.contains("_kind")) use->input["_kind"] = *kind;
          break;
        }
      }
      std::string content;
      if (const Json* c = member(*p, "content"); c && !c->is_null()) {
        // Text is taken as it is, because dumping it would add quotes and escapes; other values
        // are shown as JSON.
        content = c->is_string() ? c->get<std::string>() : dump_json(*c);
      }
      const Json* success = member(*p, "success");
      // Either sign of failure is enough, and with neither present the result counts as a success.
      const bool error = (success && success->is_boolean() && !success->get<bool>()) ||
                         text_member(*p, "status") == "failed";
      items.push_back(ChatItem{ChatItem::ToolResult{call, std::move(content), error}});
    }
  }
  return items;
}

// File times serve as a cheap first filter, before session.json is opened; the id, the folder and
// the time stored inside it then decide.
std::optional<std::string> find_kiro_cli_session(const std::string& folder, Time threshold,
                                                 const std::vector<std::string>& claimed) {
  std::optional<fs::path> sessions = kiro_sessions_dir();
  if (!sessions) return std::nullopt;
  std::optional<std::string> best;
  Time best_time{};
  std::error_code ec;
  fs::directory_iterator groups(*sessions, ec);
  if (ec) return std::nullopt;
  for (; groups != fs::directory_iterator(); groups.increment(ec)) {
    if (ec) break;
    std::error_code inner_ec;
    fs::directory_iterator entries(groups->path(), inner_ec);
    // The inner walk has its own error code, so an entry that cannot be listed, such as a plain
    // file beside the groups, is skipped and the outer walk goes on.
    if (inner_ec) continue;
    for (; entries != fs::directory_iterator(); entries.increment(inner_ec)) {
      if (inner_ec) break;
      const fs::path f = entries->path();
      std::optional<Time> summary_time = written_at(f / "session.json");
      if (!(summary_time && *summary_time >= threshold)) {
        // The transcript may have been written later than the summary, so its time is consulted
        // before the folder is passed over.
        std::optional<Time> messages_time = written_at(f / "messages.jsonl");
        if (!(messages_time && *messages_time >= threshold)) continue;
      }
      std::ifstream in(f / "session.json", std::ios::binary);
      if (!in) continue;
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::optional<Json> session = try_parse_json(text);
      if (!session) continue;
      std::optional<std::string> id = text_member(*session, "id");
      if (!id || !model::is_safe_agent_id(*id) || std::ranges::find(claimed, *id) != claimed.end()) continue;
      const Json* paths = member(*session, "workspacePaths");
      // The folder must equal a listed path character for character; a parent folder or a trailing
      // slash does not match.
      if (!paths || !paths->is_array() ||
          std::ranges::find(*paths, Json(folder)) == paths->end()) {
        continue;
      }
      std::optional<std::string> modified = text_member(*session, "lastModifiedAt");
      std::optional<Time> time = modified ? parse_rfc3339(*modified) : std::nullopt;
      if (!time || *time < threshold) continue;
      // best_time has no meaning until best is set, hence the order of the tests. With times 10,
      // 12 and 12 the second session is kept.
      if (!best || *time > best_time) {
        best = std::move(*id);
        best_time = *time;
      }
    }
  }
  return best;
}

}  // namespace qb::session::agents
