/*
 * Decides, before an agent's lookup runs, whether earlier research is offered beside it or takes
 * its place. decide_reuse takes the question from the payload, searches the stored research,
 * records in the ledger what it serves and builds the PreToolUse answer. Later calls depend on
 * that record: it is how a repeated lookup is recognised and let through. hook_research wraps the
 * decision and turns a failure into a notice, so a memory that cannot be read does not stop the
 * lookup.
 */
#include "memory/hooks/reuse_hook.hpp"

#include <fmt/format.h>

#include "memory/grading/turn_grades.hpp"
#include "memory/learnlog/earlier_research.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/recall/research_label.hpp"
#include "memory/transcript/research.hpp"
#include "memory/transcript/turn_signals.hpp"
#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::hooks {
namespace {

// The key chooses the effect: permissionDecisionReason also sets the decision to deny, which stops
// the tool call, while additionalContext only adds text and lets the lookup run.
Json hook_output(const char* key, const std::string& text) {
  Json inner = {{"hookEventName", "PreToolUse"}};
  if (std::string_view(key) == "permissionDecisionReason") inner["permissionDecision"] = "deny";
  inner[key] = text;
  return {{"hookSpecificOutput", inner}};
}

// Decides alone whether auto mode may stop a lookup, so all four conditions must hold; a hit that
// misses one is still offered.
bool is_proven_fresh(const learnlog::ResearchLearningHit& hit, Time now) {
  return hit.proof >= 2 && hit.here_grades != 0 && !hit.unvetted && learnlog::research_is_fresh(hit.research, now);
}

}  // namespace

// The first matching event decides. The bool is true when the lookup was stopped and false when
// research was only offered beside it.
std::optional<std::pair<std::string, bool>> find_served_lookup(ledger::Ledger& ledger, std::string_view session,
                                                               std::string_view question) {
  // Two questions that agree in their first 400 characters count as the same lookup.
  const std::string key = first_chars(question, 400);
  for (const learnlog::Event& e : learnlog::served_events_mentioning(ledger, session)) {
    const auto* served = std::get_if<learnlog::Served>(&e.body);
    // Session and query are compared exactly, so an event that merely mentions the session does
    // not match.
    if (!served || served->session != session || served->query != key) continue;
    // Research served in another mode, such as "answer" from a recall, is not an earlier lookup
    // and must not let this one through as a repeat.
    if (served->mode != "offer" && served->mode != "skip") continue;
    return std::make_pair(served->learning, served->mode == "skip");
  }
  return std::nullopt;
}

// Only a stopped lookup lowers the grade, since asking again suggests that the stored answer was
// not enough. After an offer the lookup ran anyway, so a repeat says nothing about the research.
void note_repeat_lookup(ledger::Ledger& ledger, std::string_view session, std::string_view question) {
  auto found = find_served_lookup(ledger, session, question);
  if (found && found->second)
    grading::grade_learning(ledger, found->first, research::Grade::partial, "looked up again after it was stopped",
                            std::string(session));
}

// True when the session was already given this learning as an answer; a denial can then point to
// the text above instead of repeating it.
bool recalled_as_answer(ledger::Ledger& ledger, std::string_view session, std::string_view learning) {
  for (const learnlog::Event& e : learnlog::events_of_learning(ledger, learning))
    if (const auto* served = std::get_if<learnlog::Served>(&e.body);
        served && served->session == session && served->mode == "answer")
      return true;
  return false;
}

std::optional<Json> decide_reuse(ledger::Ledger& ledger, const Json& input, ResearchReuse mode,
                                 const std::optional<std::string>& prompt, const learnlog::EmbedFn& embed) {
  if (mode == ResearchReuse::off) return std::nullopt;
  std::optional<std::string> question = transcript::lookup_question(input);
  if (!question) return std::nullopt;
  // A prompt that wants fresh facts leaves the lookup untouched, with no search and no served
  // record.
  if (prompt && transcript::wants_fresh(*prompt)) return std::nullopt;
  std::string session;
  std::optional<std::string> project;
  // Both fields may be missing, and one that is not a string counts as missing. Without a session
  // id the repeat check below is skipped.
  if (input.is_object()) {
    if (auto it = input.find("session_id"); it != input.end() && it->is_string()) session = it->get<std::string>();
    if (auto it = input.find("cwd"); it != input.end() && it->is_string())
      project = ledger::project_of_dir(it->get<std::string>());
  }
  // Must come before the search: the denial text promises that a repeat goes through, and without
  // this check the same hit could stop the lookup again and again.
  if (!session.empty() && find_served_lookup(ledger, session, *question)) {
    note_repeat_lookup(ledger, session, *question);
    return std::nullopt;
  }
  // The question and the user's prompt are searched separately, so research that fits the prompt
  // but not the narrower question can still be found.
  auto hits = learnlog::research_learnings(ledger, *question, project, 0.72f, 1, embed);
  if (prompt && !trim_white_space(*prompt).empty())
    for (auto& h : learnlog::research_learnings(ledger, *prompt, project, 0.72f, 1, embed)) hits.push_back(std::move(h));
  const Time now = qb::now();
  // Hits of both searches compete here, and only the first after sorting is used.
  learnlog::sort_research_offers(hits, now);
  if (hits.empty()) return std::nullopt;
  const learnlog::ResearchLearningHit& hit = hits.front();
  // A fresh hit with proof 1 is only offered under auto_ but stops the lookup under skip, where
  // freshness is enough. The remaining mode offers and does not stop.
  const bool stop = mode == ResearchReuse::auto_ ? is_proven_fresh(hit, now)
                    : mode == ResearchReuse::skip ? learnlog::research_is_fresh(hit.research, now)
                                                  : false;
  const std::string date = research_fetch_day(hit.research);
  const std::string note = hit.replaces ? fmt::format("\n(It {}.)", *hit.replaces) : std::string();
  const std::optional<std::string> session_opt = session.empty() ? std::nullopt : std::optional<std::string>(session);
  // The mode written here is what find_served_lookup and note_repeat_lookup read on the next call.
  // Without a session id the record carries none, and a repeat cannot be recognised.
  recall::record_research_served(ledger, hit.research.learning, session_opt, *question, stop ? "skip" : "offer");
  const std::string label = recall::proof_label(hit, now);
  if (stop) {
    std::string text;
    if (!session.empty() && recalled_as_answer(ledger, session, hit.research.learning))
      text = fmt::format("The answer is in the recalled research above (fetched {}{}).", date,
                         hit.research.sources.empty() ? std::string() : ", " + hit.research.sources.front());
    else
      text = learnlog::earlier_research_text(hit.research, 1500);
    return hook_output(
        "permissionDecisionReason",
        fmt::format("Not looked up again: Quillbarrow already researched this on {}, and the answer is below. This is "
                    "earlier research by an agent on this project ({}), not an error. Use it to answer, and tell the "
                    "user it comes from research done on {}. Only if it doesn't answer the question, or the user "
                    "asked for an up-to-date check, run this same lookup again (a repeat goes through).\n\n{}{}",
                    date, label, date, text, note));
  }
  return hook_output("additionalContext",
                     fmt::format("{}{}\n\n(From Quillbarrow's research memory, {}. Use it if it answers the question; "
                                 "the lookup runs, so check it against what you find.)",
                                 learnlog::earlier_research_text(hit.research, 1500), note, label));
}

// The ledger is opened through the callback inside the try block, so a failure to open is handled
// like a failure to read.
std::optional<Json> hook_research(const OpenLedger& open, const Json& input, ResearchReuse mode,
                                  const std::optional<std::string>& prompt, const learnlog::EmbedFn& embed) {
  std::string failure;
  try {
    ledger::Ledger ledger = open();
    return decide_reuse(ledger, input, mode, prompt, embed);
  } catch (const std::exception& e) {
    failure = chain_text(e);
  }
  // The ledger is opened before decide_reuse looks at the mode or the question, so a failure can
  // also come with reuse off or for a call that is no lookup. Nothing is said in those cases.
  if (mode == ResearchReuse::off || !transcript::lookup_question(input)) return std::nullopt;
  return hook_output("additionalContext",
                     fmt::format("Quillbarrow's research memory could not be read ({}), so earlier research on this "
                                 "was not checked. The lookup runs as usual.",
                                 first_chars(failure, 160)));
}

}  // namespace qb::memory::hooks
