// Observation notes: after each turn of a chat agent, the shell commands it ran are looked at; a
// command that failed and a later command of the same kind that worked give a note ("`make`
// failed (...); then `make -j4` worked"). The notes show in the transcript as a notice and go
// back to the agent once, in front of the user's next message, asking it to keep what matters.
//
// Pure: the runtime calls note_observation at a turn end and take_pending_notes at a prompt,
// both under its registry lock, so a set of notes is delivered once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/types.hpp"

namespace qb::session::live {

// The failed output kept in a note: its last 2 lines, at most 200 characters (then "…").
inline constexpr size_t kExcerptLines = 2;
inline constexpr size_t kExcerptChars = 200;

// The notes of one turn's items, in the order of the failures, without duplicates: for each
// failed command (a tool_result marked as an error whose tool_use input holds a string
// "command", else "cmd"), the first later command that worked, has the same command_key and
// a different text.
std::vector<std::string> failed_then_worked_notes(const std::vector<ChatItem>& turn);

// The kind of a command: the program (its name after the last "/") and its first later word
// not starting with "-", taken from the first segment (split at ";", "&", "|", line feed) that
// is not a setup command (".", "cd", "set", "popd", "pushd", "export", "source"). "" for none.
std::string command_key(std::string_view command);

// The text sent before the next message: "Quillbarrow noticed in your last turn:\n- {}\n- {}\n
// If any is worth keeping, ..." with every note.
std::string pending_notes_text(const std::vector<std::string>& notes);

// "Quillbarrow noticed: " and the notes joined by "; ".
std::string observation_notice_text(const std::vector<std::string>& notes);

// At a turn end: the notes of the last turn (the chat log after its last `user` item, or all of
// it) replace `pending_notes`, and the `notice` item to publish is returned. A turn without
// notes returns nothing and leaves earlier undelivered notes in place.
std::optional<ChatItem> note_observation(const std::vector<ChatItem>& chat_log, std::vector<std::string>& pending_notes);

// A prompt with the notes that go in front of it.
struct NotedPrompt {
  std::string text;                // "{pending_notes_text}\n\n{message}", or the message alone
  std::vector<std::string> notes;  // the notes taken: put them back when the send fails
};

// At a prompt: takes the pending notes out (leaving none) and builds the text to send.
NotedPrompt take_pending_notes(std::vector<std::string>& pending_notes, std::string_view message);

// A send that failed: the notes it took go back for the next prompt, unless a turn ended since
// and left notes of its own (newer notes replace older ones, as at a turn end).
void put_back_notes(std::vector<std::string>& pending_notes, std::vector<std::string> taken);

}  // namespace qb::session::live
