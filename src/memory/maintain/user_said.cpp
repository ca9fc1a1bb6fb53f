/*
 * Retires user guidance whose statement appears in the session's user lines only inside markup
 * added by the agent. user_said_check gathers the unchecked guidance by session, so that each
 * transcript is read once for all its candidates. user_texts draws the user's text from the
 * transcript, and each text is kept both as it stands and with the markup stripped. Comparing a
 * statement with the two decides its fate, and a said_checked entry in the ledger spares it from
 * later runs.
 */
#include "memory/maintain/user_said.hpp"

#include <filesystem>
#include <system_error>

#include "memory/guidance.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/states.hpp"
#include "memory/recall/user_guidance.hpp"
#include "memory/transcript/lines.hpp"
#include "memory/transcript/locate.hpp"
#include "platform/fs/files.hpp"
#include "platform/proc/exit_soon.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::maintain {
namespace {

namespace fs = std::filesystem;

// The white-space separated words joined by single blanks.
std::string normalised(std::string_view text) {
  // "a  b" and "a", line feed, "b" both become "a b", so a different line wrap or indent cannot
  // hide a statement from the substring search.
  std::string out;
  for (auto word : runs_of(text, [](char32_t c) { return !is_white_space(c); })) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

// The session's transcript: the path stored for it when that file exists, else the agents'
// transcript folders.
std::optional<fs::path> transcript_of(ledger::Ledger& ledger, std::string_view session) {
  try {
    if (auto stored = ledger::session_transcript(ledger, session); stored && !stored->empty() && is_file(*stored))
      return fs::path(*stored);
  } catch (const std::exception&) {
    // an unreadable row is looked up like a missing one
  }
  return transcript::find_session_transcript(session);
}

// An empty statement is found in any text, so it matches the raw and the stripped list alike and
// is not retired.
bool any_contains(const std::vector<std::string>& texts, std::string_view statement) {
  for (const auto& t : texts)
    if (t.find(statement) != std::string::npos) return true;
  return false;
}

// The episode pointer refers into the caller's map, which must stay unchanged while candidates are
// in use.
struct Candidate {
  const Episode* episode;
  std::string learning;
};

}  // namespace

std::optional<std::string> user_line_text(const Json& line) {
  const Json* content = transcript::message_content(line);
  if (!content) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  // Stays nullopt when the array holds no text item, such as one with tool results alone; an empty
  // text item gives an empty string instead.
  std::optional<std::string> out;
  for (const auto& item : *content) {
    const std::string* type = transcript::string_member(item, "type");
    const std::string* text = transcript::string_member(item, "text");
    if (!type || *type != "text" || !text) continue;
    out = out ? *out + "\n" + *text : *text;
  }
  return out;
}

std::vector<std::string> user_texts(std::string_view transcript) {
  std::vector<std::string> out;
  for (std::string_view line : transcript::transcript_pieces(transcript)) {
    // A cheap search that spares most other lines the JSON parse. It may let through a line with
    // "user" elsewhere in it, so the type is checked again after parsing.
    if (line.find("\"user\"") == std::string_view::npos || line.size() > transcript::kMaxTranscriptLine) continue;
    if (line.ends_with('\r')) line.remove_suffix(1);
    Json value;
    try {
      value = parse_json_strict(line);
    } catch (const std::exception&) {
      // A line that does not parse, such as one cut off in mid-write, costs only itself.
      continue;
    }
    const std::string* type = transcript::string_member(value, "type");
    if (!type || *type != "user") continue;
    if (auto text = user_line_text(value)) out.push_back(std::move(*text));
  }
  return out;
}

size_t user_said_check(ledger::Ledger& ledger, const EpisodeMap& episodes, const TextMap& episode_sessions) {
  learnlog::LearningStates states = learnlog::learning_states(ledger);
  std::map<std::string, std::vector<Candidate>, std::less<>> by_session;
  for (const auto& [uuid, episode] : episodes) {
    auto session = episode_sessions.find(uuid);
    if (session == episode_sessions.end() || !recall::is_user_guidance(episode.text)) continue;
    if (ledger::meta_get(ledger, "said_checked:" + uuid)) continue;
    auto learning = learnlog::learning_of_ref(ledger, uuid);
    if (!learning) continue;
    if (auto state = states.find(*learning); state != states.end() && state->second.retired) continue;
    by_session[session->second].push_back({&episode, std::move(*learning)});
  }

  size_t retired = 0;
  for (const auto& [session, candidates] : by_session) {
    auto path = transcript_of(ledger, session);
    // No said_checked entry is written here or after a failed read, so these candidates are tried
    // again in the next run.
    if (!path) continue;
    std::string text;
    try {
      text = read_file(*path);
    } catch (const std::exception&) {
      continue;
    }
    std::vector<std::string> raw, clean;
    for (const auto& t : user_texts(text)) {
      raw.push_back(normalised(t));
      clean.push_back(normalised(strip_agent_markup(t)));
    }
    for (const auto& c : candidates) {
      // The prefix is cut off by length alone, so only texts that passed is_user_guidance may
      // reach this line.
      std::string statement = normalised(std::string_view(c.episode->text).substr(recall::kGuidancePrefix.size()));
      // A statement in both lists was typed by the user and is kept. One in neither is kept too,
      // since its absence may just mean other wording and proves nothing.
      if (any_contains(raw, statement) && !any_contains(clean, statement)) {
        auto scope = c.episode->space == Space::team ? learnlog::EventScope::shared : learnlog::EventScope::private_;
        learnlog::append_learning_event(ledger, scope, learnlog::Retired{c.learning, std::string(kNotSaidByUser)});
        ++retired;
      }
      // Written for kept and retired candidates alike, and after the event: if appending throws,
      // the candidate stays unchecked and a later run judges it again.
      ledger::meta_put(ledger, "said_checked:" + c.episode->uuid, "1");
    }
  }
  leave_to_exit(std::move(states));
  return retired;
}

}  // namespace qb::memory::maintain
