/*
 * Answers a failed tool call with stored learnings that fit its error, and at turn end grades the
 * hints that held. The two halves share state only through served events in the ledger, told apart
 * by their mode text. A learning's first hint in a session is stored as "failure-hint" and a later
 * one as "failure-repeat"; the turn-end pass grades a learning that has the first and lacks the
 * second since the turn began. The mode texts must therefore stay the same in both functions.
 */
#include "memory/grading/failure_hints.hpp"

#include <fmt/format.h>

#include "memory/grading/turn_grades.hpp"
#include "memory/io/memory_log.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/recall/digest_layout.hpp"
#include "memory/recall/search.hpp"
#include "memory/research/orderings.hpp"
#include "memory/text/episode_text.hpp"
#include "memory/text/tool_error.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::memory::grading {

bool served_before(ledger::Ledger& ledger, std::string_view learning, std::string_view session, std::string_view mode,
                   const std::optional<std::string>& since) {
  return learnlog::served_in_session_since(ledger, learning, session, mode, since.value_or(""));
}

std::optional<std::string> hook_tool_failure(const settings::MemoryConfig& config, ledger::Ledger& ledger,
                                             const ledger::HookInput& input, std::string_view session,
                                             const Json& payload, recall::SearchModels& models) {
  if (config.features_off & settings::feature_bit(settings::AgentFeature::recall)) return std::nullopt;
  if (payload.is_object())
    if (auto it = payload.find("is_interrupt"); it != payload.end() && it->is_boolean() && it->get<bool>())
      return std::nullopt;
  std::string error;
  if (payload.is_object())
    if (auto it = payload.find("error"); it != payload.end() && it->is_string()) error = it->get<std::string>();
  const std::string query = text::summarize_tool_error(error);
  // The limit applies to the summary, not the raw error, so a long error that boils down to under
  // 12 characters gives no hint.
  if (recall::char_count(query) < 12) return std::nullopt;
  const std::string project = ledger::hook_project(input);
  // The search may return 20 hits although at most 2 are kept, which leaves the filter candidates
  // to drop.
  std::vector<research::SearchHit> hits =
      research::failure_hint_hits(recall::search_ledger(ledger, query, std::nullopt, project, 20, models), 2);
  if (hits.empty()) return std::nullopt;
  bool repeat = false;
  std::vector<std::string> lines, uuids;
  for (const research::SearchHit& hit : hits) {
    // Events are keyed by learning id while the search yields episodes, so an episode without a
    // learning gets one here before it can be recorded as served.
    std::string learning = learnlog::learning_of_ref(ledger, hit.episode.uuid).value_or("");
    if (learning.empty()) learning = learnlog::learn_episode(ledger, hit.episode);
    std::string mode = "failure-hint";
    // This check has to run before the append below, or it would find the event just written and
    // call every first hint a repeat. No start time is given, so hints from earlier turns of the
    // session count too. Without a session there is nothing to compare, and the hint stays a first
    // one.
    if (!session.empty() && served_before(ledger, learning, session, "failure-hint", std::nullopt)) {
      mode = "failure-repeat";
      repeat = true;
    }
    std::optional<std::string> served_session =
        session.empty() ? std::nullopt : std::optional<std::string>(std::string(session));
    learnlog::append_learning_event(ledger, learnlog::EventScope::project,
                                    learnlog::Served{learning, served_session, mode, query});
    lines.push_back(fmt::format("- [{}] {}", word(hit.episode.kind),
                                recall::one_line_clip(text::why_instead_text(hit.episode), 700)));
    uuids.push_back(hit.episode.uuid);
  }
  // Use is counted per episode uuid, not learning id, and under "failure-hint" even for a repeat.
  ledger::record_episode_use(ledger, uuids, "failure-hint");
  io::memory_log(config, fmt::format("failure-hint {} project {}: {} learning(s){}", session, project, lines.size(),
                                 repeat ? ", repeat" : ""));
  std::string answer = "Quillbarrow's learning memory has seen this failure before:";
  for (const std::string& line : lines) answer += "\n" + line;
  if (repeat)
    answer += "\nThis is the same failure again after that hint. Do what it says instead of trying another variant of "
              "the same call.";
  return answer;
}

std::vector<std::string> hint_worked(ledger::Ledger& ledger, std::string_view session, std::string_view since) {
  std::vector<std::string> graded;
  for (const std::string& learning : learnlog::learnings_served_since(ledger, session, "failure-hint", since)) {
    // A hint followed by the same failure in this turn has both events and is skipped here, since
    // the hint did not help.
    if (served_before(ledger, learning, session, "failure-repeat", std::string(since))) continue;
    // Any earlier grade by this session, right or wrong, stands and keeps a second one from being
    // added.
    if (learnlog::graded_in_session(ledger, learning, session)) continue;
    grade_learning(ledger, learning, research::Grade::correct, "the failure didn't come back after the hint",
                   std::string(session));
    graded.push_back(learning);
  }
  return graded;
}

}  // namespace qb::memory::grading
