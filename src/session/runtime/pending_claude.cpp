/*
 * Builds the JSON lines sent to the agent for user messages, interrupts and permission answers,
 * and pairs a message with the notes waiting for it. The line builders only return text, each
 * ending in the newline that marks the end of a message; writing it is left to the caller. Nothing
 * is kept between calls: the pending notes belong to the caller and are emptied in place.
 */
#include "session/runtime/pending_claude.hpp"

#include <nlohmann/json.hpp>

namespace qb::session::agents::claude {
std::string user_message_line(std::string_view text) {
  nlohmann::json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::string(text)}}}};
  // Indent -1 keeps the JSON on one line, and a line break inside the text is escaped, so the only
  // real newline is the one added here. The `replace` handler turns invalid UTF-8 into the
  // replacement character, where the default would throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
}  // namespace qb::session::agents::claude

namespace qb::session::runtime {
NotedPrompt take_pending_notes(std::vector<std::string>& pending_notes, std::string_view message) {
  NotedPrompt out;
  out.notes = std::move(pending_notes);
  // A moved-from vector is valid but its contents are unspecified, so the clear is what guarantees
  // that no note is delivered twice.
  pending_notes.clear();
  out.text = std::string(message);
  return out;
}
}  // namespace qb::session::runtime

namespace qb::session::agents::claude {
std::string interrupt_request_line(std::string_view request_id) {
  // The double braces around `subtype` make an object with one key; a single pair would give an
  // array of two strings.
  nlohmann::json line = {{"type", "control_request"},
                         {"request_id", std::string(request_id)},
                         {"request", {{"subtype", "interrupt"}}}};
  // Uses the strict default handler, so an id that is not valid UTF-8 throws here.
  return line.dump() + "\n";
}
}  // namespace qb::session::agents::claude

namespace qb::session::terminal {
bool screen_busy(const SessionInfo&, std::string_view text) {
  // A case-sensitive search of the whole text: the phrase counts wherever it appears, even in
  // ordinary output.
  return text.find("esc to interrupt") != std::string_view::npos;
}
std::optional<SessionPrompt> detect_question(std::string_view) { return std::nullopt; }
}  // namespace qb::session::terminal

namespace qb::session::agents::claude {
std::optional<std::filesystem::path> find_claude_transcript(std::string_view) { return std::nullopt; }
}  // namespace qb::session::agents::claude

namespace qb::session::agents::claude {
ParsedChatLine parse_chat_line(std::string_view) { return {}; }
std::optional<Status> status_after_line(const ParsedChatLine&, Status, const std::vector<ChatItem>&) {
  return std::nullopt;
}
std::string permission_response_line(std::string_view request_id, Decision decision, const Json&,
                                     const std::vector<Json>&) {
  Json line = {{"type", "control_response"},
               {"response", {{"request_id", std::string(request_id)}, {"allow", decision != Decision::deny}}}};
  // `allow` is false for `deny` and true for each other decision, so the line does not tell those
  // others apart.
  return line.dump() + "\n";
}
std::vector<ChatItem> claude_transcript_for(std::string_view) { return {}; }
}  // namespace qb::session::agents::claude

namespace qb::session::runtime {
std::optional<ChatItem> note_observation(const std::vector<ChatItem>&, std::vector<std::string>&) {
  return std::nullopt;
}
}  // namespace qb::session::runtime

#include "platform/error.hpp"

namespace qb::session::agents::claude {
std::filesystem::path find_claude_cli(const model::Settings&, const ProgramLookup&) {
  fail("Claude Code is not available yet");
}
std::vector<std::string> claude_args(bool, std::string_view, bool, const model::Settings&,
                                     const std::optional<std::string>&) {
  return {};
}
std::vector<std::string> claude_settings_args(const std::vector<std::string>&) { return {}; }
bool claude_has_conversation(std::string_view) { return false; }
}  // namespace qb::session::agents::claude
