/*
 * Finds conversations stored as JSON lines and turns them into chat items, titles and simple facts
 * about them. The functions that take a session id start at find_claude_transcript, which maps the
 * id to a path; some then read the whole file, while the tail and the first-request title can stop
 * at a part of it. Text becomes items in claude_transcript_items, which passes parsed lines to
 * record_items and through it to the block conversion shared with the live chat. Nothing is
 * cached, so each call sees the file as it is at that moment.
 */
#include "session/agents/claude/transcripts.hpp"

#include <fstream>

#include "platform/fs/files.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/claude/config_dir.hpp"
#include "session/agents/claude/stream.hpp"
#include "session/agents/claude/titles.hpp"
#include "session/model/agent_id.hpp"

namespace qb::session::agents::claude {

namespace fs = std::filesystem;

namespace {

// Left without a closing bracket because it is compared as a prefix, so markers that go on after
// "user" match too.
constexpr std::string_view kInterrupted = "[Request interrupted by user";
constexpr std::string_view kStopped = "Stopped.";

bool is_true(const Json& record, const char* key) {
  auto it = record.find(key);
  // The type is tested before the value is taken, so a string "true" or a number counts as false
  // instead of failing the conversion.
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> string_at(const Json& record, const char* key) {
  // Elements of content arrays are passed in unchecked and may be strings or numbers; those give
  // nothing here.
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A user text is shown unless it is blank or one the agent wrote for itself ("<command-name>",
// "Caveat: ...").
bool shown_user_text(std::string_view text) {
  // White space is skipped for the test alone, so "  <command-name>" is hidden too, while a text
  // that is shown keeps its leading spaces.
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t next = 0;
    if (!is_white_space(next_char(rest, next))) break;
    rest.remove_prefix(next);
  }
  return !rest.empty() && rest.front() != '<' && rest.substr(0, 7) != "Caveat:";
}

void record_items(const Json& record, std::vector<ChatItem>& items) {
  if (!record.is_object() || is_true(record, "isSidechain") || is_true(record, "isMeta")) return;
  std::optional<std::string> type = string_at(record, "type");
  // Stays null when the record has no message or content; null is neither a string nor an array,
  // so such a record adds nothing below.
  Json content = nullptr;
  if (auto message = record.find("message"); message != record.end() && message->is_object()) {
    if (auto found = message->find("content"); found != message->end()) content = *found;
  }
  if (type == "user" && content.is_string()) {
    const std::string& text = content.get_ref<const std::string&>();
    if (shown_user_text(text)) items.push_back(claude_user_item(text));
  } else if (type == "user" && content.is_array()) {
    std::vector<Json> blocks = content.get<std::vector<Json>>();
    for (const Json& block : blocks) {
      if (string_at(block, "type") != "text") continue;
      std::optional<std::string> text = string_at(block, "text");
      if (text && shown_user_text(*text)) items.push_back(claude_user_item(*text));
    }
    // Text blocks were handled in the loop above; user_content_items gives items for tool results
    // alone, so no text appears twice.
    for (ChatItem& item : user_content_items(blocks)) items.push_back(std::move(item));
  } else if (type == "assistant" && content.is_array()) {
    for (ChatItem& item : assistant_content_items(content.get<std::vector<Json>>())) items.push_back(std::move(item));
  }
}

// Gives the bytes as they are on disk. Whether they are UTF-8 is left to the callers that depend
// on it.
std::optional<std::string> read_transcript(std::string_view session_id) {
  std::optional<fs::path> path = find_claude_transcript(session_id);
  if (!path) return std::nullopt;
  try {
    return read_file(*path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  // Joins the runs of non-white-space with single spaces: "  fix\n the  bug " gives "fix the bug".
  for (std::string_view word : runs_of(text, [](char32_t c) { return !is_white_space(c); })) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

std::optional<fs::path> find_claude_transcript(std::string_view session_id) {
  // The id becomes part of a file name below, so this test has to come before a path is built from
  // it.
  if (!model::is_safe_agent_id(session_id)) return std::nullopt;
  std::optional<fs::path> config = claude_config_dir();
  if (!config) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(*config / "projects", ec);
  if (ec) return std::nullopt;
  const std::string name = std::string(session_id) + ".jsonl";
  // increment(ec) reports a listing error through `ec`, where ++ would throw out of a function
  // that promises just an empty result.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path candidate = it->path() / name;
    std::error_code status_ec;
    // An entry that is not a folder, or lacks the file, fails this test and the search goes on.
    // Listing order is unspecified, so if two folders hold the same name, which one is returned is
    // not fixed.
    if (fs::is_regular_file(candidate, status_ec)) return candidate;
  }
  return std::nullopt;
}

bool claude_has_conversation(std::string_view session_id) {
  std::optional<std::string> text = read_transcript(session_id);
  if (!text) return false;
  bool found = false;
  for (std::string_view line : split_lines(*text)) {
    // A line that does not parse, such as one still being written, leaves `type` empty and is
    // passed over.
    std::optional<Json> record = try_parse_json(line);
    std::optional<std::string> type = record ? string_at(*record, "type") : std::nullopt;
    found = type == "user" || type == "assistant";
    if (found) break;
  }
  return found;
}

std::optional<std::chrono::system_clock::time_point> claude_transcript_modified(std::string_view session_id) {
  std::optional<fs::path> path = find_claude_transcript(session_id);
  if (!path) return std::nullopt;
  std::error_code ec;
  fs::file_time_type modified = fs::last_write_time(*path, ec);
  if (ec) return std::nullopt;
  // The epoch of the file clock depends on the implementation, so the time must be converted
  // before it can be compared with system_clock times.
  return std::chrono::file_clock::to_sys(modified);
}

ChatItem claude_user_item(std::string_view text) {
  // substr stops at the end of a shorter text, which then simply does not match.
  if (text.substr(0, kInterrupted.size()) == kInterrupted) return ChatItem{ChatItem::Notice{std::string(kStopped)}};
  return ChatItem{ChatItem::User{std::string(text)}};
}

std::vector<ChatItem> claude_transcript_items(std::string_view text) {
  std::vector<ChatItem> items;
  for (std::string_view line : split_lines(text))
    if (std::optional<Json> record = try_parse_json(line)) record_items(*record, items);
  return items;
}

std::vector<ChatItem> claude_transcript_for(std::string_view session_id) {
  std::optional<std::string> text = read_transcript(session_id);
  if (!text || !is_utf8(*text)) return {};
  return claude_transcript_items(*text);
}

std::optional<TranscriptTail> claude_transcript_tail(std::string_view session_id, uint64_t limit) {
  std::optional<fs::path> path = find_claude_transcript(session_id);
  if (!path) return std::nullopt;
  std::optional<FileTail> tail = read_file_tail(*path, limit);
  if (!tail) return std::nullopt;
  // An uncut file is held to strict UTF-8, while a cut one is repaired and flagged as truncated.
  if (!tail->cut) {
    if (!is_utf8(tail->bytes)) return std::nullopt;
    return TranscriptTail{claude_transcript_items(tail->bytes), false};
  }
  return TranscriptTail{claude_transcript_items(utf8_lossy(tail->bytes)), true};
}

std::optional<std::string> claude_transcript_title(std::string_view session_id) {
  std::optional<fs::path> path = find_claude_transcript(session_id);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  char buffer[kTranscriptReadBuffer];
  // The request of one complete line, or nothing to go on.
  auto title_of = [](std::string_view text) -> std::optional<std::string> {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // A cheap search that spares most other lines a JSON parse. It can match elsewhere in a line,
    // so the item's kind is still checked below.
    if (text.find("\"user\"") == std::string_view::npos) return std::nullopt;
    std::vector<ChatItem> items = claude_transcript_items(text);
    if (items.empty()) return std::nullopt;
    // The first item decides: a line that opens with a tool result or the "Stopped." notice is no
    // request, and the search moves to the next line.
    const auto* user = std::get_if<ChatItem::User>(&items.front().kind);
    if (!user) return std::nullopt;
    std::string title = collapse_white_space(user->text);
    std::string cut = first_chars(title, kTranscriptTitleChars);
    if (cut.size() < title.size()) return cut + "…";
    return title;
  };
  for (;;) {
    in.read(buffer, sizeof buffer);
    // The last read usually comes up short and sets the stream's fail state, yet its bytes are
    // valid. Testing the count instead of the stream keeps them; the read after that gives 0 and
    // ends the loop.
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t line_feed = chunk.find('\n');
      // Without a line feed this appends the whole rest of the chunk, and `line` carries it over
      // to the next read. A first line of 20,000 bytes is put together from three reads of up to
      // 8,192.
      line.append(chunk.substr(0, line_feed));
      if (line_feed == std::string_view::npos) break;
      chunk.remove_prefix(line_feed + 1);
      if (!is_utf8(line)) return std::nullopt;  // a line that cannot be read as text ends the search
      if (std::optional<std::string> title = title_of(line)) return title;
      line.clear();
    }
  }
  // Reaching the end of the file sets the fail bit as well, so the bad bit is what tells a real
  // read error apart.
  if (in.bad()) return std::nullopt;
  if (line.empty() || !is_utf8(line)) return std::nullopt;
  // The last line may lack its line feed, and then the loop above has not looked at it.
  return title_of(line);
}

std::optional<std::string> claude_ai_title(std::string_view session_id) {
  std::optional<std::string> text = read_transcript(session_id);
  if (!text) return std::nullopt;
  std::optional<std::string> title;
  for (std::string_view line : split_lines(*text)) {
    if (line.find("\"ai-title\"") == std::string_view::npos) continue;
    std::optional<Json> record = try_parse_json(line);
    std::optional<std::string> ai_title = record ? string_at(*record, "aiTitle") : std::nullopt;
    // A title that cleans to nothing, such as "...", leaves `title` empty, so the search goes on
    // to a later record.
    if (ai_title) title = clean_title(*ai_title);
    if (title) break;
  }
  return title;
}

std::vector<std::string> text_fields(const std::vector<Json>& values) {
  std::vector<std::string> out;
  for (const Json& value : values) {
    if (std::optional<std::string> text = string_at(value, "text")) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace qb::session::agents::claude
