/*
 * Pairs each failed shell command of a chat turn with a later one of the same kind that worked,
 * and words the pairs for the transcript and the agent's next prompt. note_observation cuts the
 * last turn out of the chat log, command_records reduces it to commands with their results, and
 * failed_then_worked_notes matches those by command_key. The notes then wait in the caller's
 * pending_notes until take_pending_notes moves them in front of a message. Nothing here locks or
 * keeps state, so the caller guards that vector.
 */
#include "session/live/observation_notes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/json/json.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::session::live {

namespace {

// Compared with a segment's whole first word, so `cd app && make test` is keyed by its second
// command, as "make test".
constexpr std::array<std::string_view, 7> kSetupCommands = {".", "cd", "set", "popd", "pushd", "export", "source"};

struct CommandRecord {
  std::string command;
  bool failed = false;
  std::string output;
};

// The words are views into `text`, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  return runs_of(text, [](char32_t c) { return !is_white_space(c); });
}

std::string excerpt_of(std::string_view output) {
  std::vector<std::string_view> lines = split_lines(output);
  // Of 5 lines the last two (3 and 4) are kept; the comparison keeps the unsigned subtraction from
  // wrapping when there are fewer than two.
  size_t from = lines.size() > kExcerptLines ? lines.size() - kExcerptLines : 0;
  std::string joined;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) joined += " / ";
    joined += lines[i];
  }
  std::string cut = first_chars(joined, kExcerptChars);
  // A shorter result means something was cut off; the mark comes on top of the character limit.
  if (cut.size() < joined.size()) cut += "…";
  return cut;
}

// Records follow the order of the results, not of the calls. A result whose call is not in this
// turn, or whose input holds no usable command text, gives no record.
std::vector<CommandRecord> command_records(const std::vector<ChatItem>& turn) {
  std::vector<CommandRecord> records;
  for (const ChatItem& item : turn) {
    const auto* result = std::get_if<ChatItem::ToolResult>(&item.kind);
    if (!result) continue;
    auto use = std::find_if(turn.begin(), turn.end(), [&](const ChatItem& other) {
      const auto* tool_use = std::get_if<ChatItem::ToolUse>(&other.kind);
      return tool_use && tool_use->id == result->tool_use_id;
    });
    if (use == turn.end()) continue;
    const Json& input = std::get<ChatItem::ToolUse>(use->kind).input;
    const Json* command = nullptr;
    if (input.is_object()) {
      // "cmd" is looked at only when "command" is missing or is not a string.
      for (const char* key : {"command", "cmd"}) {
        auto it = input.find(key);
        if (it != input.end() && it->is_string()) {
          command = &*it;
          break;
        }
      }
    }
    if (!command) continue;
    std::string_view text = trim_white_space(command->get_ref<const std::string&>());
    if (text.empty()) continue;
    records.push_back({std::string(text), result->is_error, result->content});
  }
  return records;
}

}  // namespace

std::string command_key(std::string_view command) {
  // Stays the whole command when no segment qualifies, so a lone `cd app` still gets the key "cd
  // app".
  std::string_view chosen = command;
  size_t start = 0;
  // `<=` admits an empty last segment, as after a trailing ";". Once end is command.size(), the
  // next start lies one past it and the loop ends.
  while (start <= command.size()) {
    size_t end = command.find_first_of(";&|\n", start);
    if (end == std::string_view::npos) end = command.size();
    std::vector<std::string_view> words = words_of(command.substr(start, end - start));
    // An empty segment (between the two "&" of "&&") names no command and is passed over.
    if (!words.empty() &&
        std::find(kSetupCommands.begin(), kSetupCommands.end(), words.front()) == kSetupCommands.end()) {
      chosen = command.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  std::vector<std::string_view> words = words_of(chosen);
  if (words.empty()) return "";
  std::string_view program = words.front();
  // `/usr/bin/make -j4 test` and `make test` both end up as "make test".
  if (size_t slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].front() != '-') return fmt::format("{} {}", program, words[i]);
  }
  return std::string(program);
}

// Scans forward from each failure and stops at its first match, so a failure gives at most one
// note, while one working command can answer several failures.
std::vector<std::string> failed_then_worked_notes(const std::vector<ChatItem>& turn) {
  std::vector<CommandRecord> records = command_records(turn);
  std::vector<std::string> notes;
  for (size_t f = 0; f < records.size(); ++f) {
    const CommandRecord& failed = records[f];
    if (!failed.failed) continue;
    const std::string key = command_key(failed.command);
    for (size_t s = f + 1; s < records.size(); ++s) {
      const CommandRecord& worked = records[s];
      // The same text working on a later try is no match, but the search goes on past it.
      if (worked.failed || worked.command == failed.command || command_key(worked.command) != key) continue;
      std::string note = fmt::format("`{}` failed ({}); then `{}` worked", failed.command, excerpt_of(failed.output),
                                     worked.command);
      if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
      break;
    }
  }
  return notes;
}

std::string pending_notes_text(const std::vector<std::string>& notes) {
  std::string list;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) list += '\n';
    list += "- " + notes[i];
  }
  return fmt::format(
      "Quillbarrow noticed in your last turn:\n{}\nIf any is worth keeping, record it with the memory_record tool "
      "(kind failed, with why and instead) in your own words. Then carry on with the message below.",
      list);
}

std::string observation_notice_text(const std::vector<std::string>& notes) {
  return fmt::format("Quillbarrow noticed: {}", fmt::join(notes, "; "));
}

std::optional<ChatItem> note_observation(const std::vector<ChatItem>& chat_log, std::vector<std::string>& pending_notes) {
  auto last_user = std::find_if(chat_log.rbegin(), chat_log.rend(),
                                [](const ChatItem& item) { return std::holds_alternative<ChatItem::User>(item.kind); });
  // base() of the reverse iterator points just after the found user item. Without a user item it
  // is begin(), which makes the whole log the turn.
  std::vector<ChatItem> turn(last_user.base(), chat_log.end());
  std::vector<std::string> notes = failed_then_worked_notes(turn);
  if (notes.empty()) return std::nullopt;
  pending_notes = notes;
  return ChatItem{ChatItem::Notice{observation_notice_text(notes)}};
}

NotedPrompt take_pending_notes(std::vector<std::string>& pending_notes, std::string_view message) {
  NotedPrompt out;
  out.notes = std::move(pending_notes);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly; otherwise the
  // notes could be sent again.
  pending_notes.clear();
  out.text = out.notes.empty() ? std::string(message) : fmt::format("{}\n\n{}", pending_notes_text(out.notes), message);
  return out;
}

void put_back_notes(std::vector<std::string>& pending_notes, std::vector<std::string> taken) {
  if (pending_notes.empty()) pending_notes = std::move(taken);
}

}  // namespace qb::session::live
