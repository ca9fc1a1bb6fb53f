/*
 * Turns the unsummarised lines of a session transcript into recorded learnings. Both entry points,
 * one per turn and one per queued session, go through summarise_transcript_part and differ in the
 * tool uses they ask for and in what they do afterwards. That function takes the lock, cuts out
 * the new lines, gathers known learnings, asks the LLM and records what is new. The per-session
 * mark in the ledger is the state that links one run to the next: it is written last, so a throw
 * on the way leaves the same lines for another run.
 */
#include "memory/summary/turn_summary.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "memory/guidance.hpp"
#include "memory/hooks/procedure_writeback.hpp"
#include "memory/io/memory_log.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/llm/claude_cli.hpp"
#include "memory/llm/summary_llm.hpp"
#include "memory/recall/search.hpp"
#include "memory/share/record_learning.hpp"
#include "memory/summary/record_helpers.hpp"
#include "memory/summary/run_lock.hpp"
#include "memory/text/episode_text.hpp"
#include "memory/transcript/antigravity.hpp"
#include "memory/transcript/turn_signals.hpp"
#include "memory/transcript/window.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::summary {

namespace fs = std::filesystem;

const std::string_view kSummarySystemText =
    "You turn part of a coding-agent session transcript into durable learnings, so that future sessions on this "
    "project get the work right the first time, without the user having to repeat themselves. Return only JSON: "
    "{\"episodes\": [{\"kind\": \"worked|failed|decision|environment\", \"text\": \"...\", \"why\": \"...\", "
    "\"instead\": \"...\"}]}. Keep what a future agent would otherwise get wrong or have to ask about: how the user "
    "wants things done in general (standing preferences, corrections they made, conventions they enforced: kind "
    "decision, text starting \"User guidance: \"; never an instruction that only applied to this one task, such as "
    "\"don't change any files\" or \"answer briefly\"); commands and workflows that worked here (build, test, run, "
    "deploy); environment facts (tools, versions, paths, quirks); and approaches that failed. Each text is one "
    "self-contained sentence or two, specific enough to reuse without the transcript (name commands, files, tools, "
    "versions). For a failed approach, text is what was tried, why is what made it fail (required), and instead is "
    "what worked or should be done instead (omit when unknown). Leave out why and instead for other kinds. Skip "
    "one-off details of this task that won't come up again, anything already known (listed), chit-chat, secrets, "
    "tokens and personal data. At most 6 episodes; return {\"episodes\": []} when nothing is worth keeping.";

namespace {

// Counts the answer items looked at, not the learnings recorded.
constexpr size_t kMaxAnswerItems = 6;
constexpr size_t kShownKnown = 10;
constexpr size_t kEmbeddedChars = 2000;
constexpr int64_t kProjectLearnings = 500;

// Keeps the first episode seen for each uuid, in order of arrival. The caller passes the same set
// to every call, so a learning found by several queries is listed once.
void append_new(std::vector<Episode>& known, std::unordered_set<std::string>& uuids, std::vector<Episode> more) {
  for (Episode& e : more)
    if (uuids.insert(e.uuid).second) known.push_back(std::move(e));
}

// Lists the known learnings closest to the new transcript text, so the prompt stays short: of 12
// known ones, the 10 most similar are shown. Vectors are filled in before they are read, so that
// learnings stored without one can be compared too.
std::string known_text(ledger::Ledger& ledger, const std::vector<Episode>& known, std::string_view rendered,
                       recall::SearchModels& models) {
  if (known.empty()) return "(none)";
  recall::fill_vectors(ledger, models);
  std::map<std::string, std::vector<float>, std::less<>> vectors;
  for (auto& [uuid, v] : ledger::all_vectors(ledger)) vectors.emplace(std::move(uuid), std::move(v));
  const std::vector<float> query = models.embed(first_chars(rendered, kEmbeddedChars));
  auto scored = recall::episode_similarities(known, vectors, query);
  // strong_order gives floats a total order even with NaN, which a plain greater-than would not,
  // and std::stable_sort needs a consistent order. Equal scores keep the order in which the
  // learnings were gathered.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return std::strong_order(a.first, b.first) > 0; });
  std::string out;
  for (size_t k = 0; k < scored.size() && k < kShownKnown; ++k) {
    if (k) out += '\n';
    out += "- " + text::why_instead_text(*scored[k].second);
  }
  return out;
}

// A value of another JSON type counts as missing, so one odd field does not throw away the whole
// answer.
std::optional<std::string> string_of(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Early returns differ in what they do to the mark. With no LLM to ask, no new lines or too few
// tool uses it stays, so lines add up: with a minimum of 4, a turn with 3 tool uses waits, and 2
// more in the next turn bring the part to 5. Lines judged not worth summarising do move it.
std::vector<Episode> summarise_transcript_part(const settings::MemoryConfig& config, ledger::Ledger& ledger,
                                               std::string_view session, const fs::path& transcript_path,
                                               const fs::path& cwd, size_t min_tool_uses,
                                               recall::SearchModels& models) {
  if (!config.llm_api_key && !llm::find_claude()) return {};
  // Taken before the mark is read, so a run that had to wait sees the mark its predecessor left
  // and does not summarise the same lines again. It is held until return, through the LLM call.
  UniqueFd lock = hold_run_lock(config.home, "summary.lock");
  std::string raw = with_context(fmt::format("read transcript {}", transcript_path.string()),
                                 [&] { return read_file(transcript_path); });
  if (!is_utf8(raw)) fail("read transcript {}: stream did not contain valid UTF-8", transcript_path.string());
  const std::string text = transcript::antigravity_transcript_as_claude(std::move(raw));
  transcript::TranscriptWindow window = transcript::unsummarised_lines(ledger, session, text);
  if (window.lines.empty()) return {};
  const std::string part = transcript::join_window(window.lines);
  if (transcript::tool_use_count(part) < min_tool_uses) return {};
  const std::string project = ledger::project_of_dir(cwd);
  // Works on the whole transcript, not just the new part, and runs before the text is judged worth
  // summarising. If a later step throws, the next run comes through here again with the same
  // lines.
  hooks::write_back(config, ledger, session, text, project);

  const std::string mark = std::to_string(window.total);
  const std::string rendered = transcript::transcript_to_text(part);
  // Nothing here is worth an LLM call, but the lines have been read, so the mark moves past them.
  if (trim_white_space(rendered).empty() || !transcript::worth_summarising(part)) {
    ledger::meta_put(ledger, transcript::summary_mark_key(session), mark);
    return {};
  }

  std::vector<Episode> known;
  std::unordered_set<std::string> uuids;
  // Three sources feed the known list: this session, local project learnings since the transcript
  // began, and up to 500 for the project. The middle one is skipped when the transcript shows no
  // time.
  append_new(known, uuids,
             ledger::query_episodes(ledger, ledger::EpisodeWhere::in_session, {sqlite::Value(std::string(session))}));
  if (auto start = transcript::first_transcript_time(text))
    append_new(known, uuids, ledger::local_project_episodes_since(ledger, project, *start));
  append_new(known, uuids, ledger::episodes_for_projects(ledger, project, kProjectLearnings));

  const std::string user_text =
      fmt::format("Project: {}\nAlready known:\n{}\n\nTranscript (the part not summarised yet):\n{}", project,
                  known_text(ledger, known, rendered, models), rendered);
  // A failed call or an unreadable answer throws from here, before the mark is written.
  const Json answer = llm::parse_llm_json(llm::summary_llm(config, kSummarySystemText, user_text));

  std::vector<Episode> recorded;
  // An answer without an episodes array counts as nothing to record, and the mark still moves.
  auto episodes = answer.is_object() ? answer.find("episodes") : answer.end();
  if (answer.is_object() && episodes != answer.end() && episodes->is_array()) {
    size_t looked = 0;
    for (const Json& item : *episodes) {
      // Skipped items use up the limit too: if the first 2 of 8 are blank, items 3 to 6 can still
      // be recorded and the last 2 are not looked at.
      if (looked++ == kMaxAnswerItems) break;
      if (!item.is_object()) continue;
      std::optional<std::string> item_text = string_of(item, "text");
      if (!item_text || trim_white_space(*item_text).empty()) continue;
      // Checked against every known learning, not just the ten the LLM was shown, and against
      // those recorded earlier from this same answer.
      auto repeats = [&](const Episode& e) { return near_duplicate_text(e.text, *item_text); };
      if (std::any_of(known.begin(), known.end(), repeats) || std::any_of(recorded.begin(), recorded.end(), repeats))
        continue;
      std::optional<std::string> kind_text = string_of(item, "kind");
      Kind kind = kind_text ? parse_kind(*kind_text) : Kind::note;
      auto [why, instead] = tidy_why_instead(string_of(item, "why"), string_of(item, "instead"));
      // A failed approach needs its reason. This must follow the tidying, which turns a blank why
      // into an absent one.
      if (kind == Kind::failed && !why) kind = Kind::note;
      share::LearningRequest request;
      request.kind = kind;
      request.project = project;
      request.text = *item_text;
      request.why = why;
      request.instead = instead;
      request.session = std::string(session);
      recorded.push_back(share::share_or_refuse(config, ledger, request, models));
    }
  }
  // Reached also when nothing was recorded, so the same lines are not sent to the LLM again.
  ledger::meta_put(ledger, transcript::summary_mark_key(session), mark);
  return recorded;
}

// The log line is written after the inner call has returned and let go of the summary lock.
std::string summarise_turn(const settings::MemoryConfig& config, std::string_view session, const fs::path& transcript,
                           const fs::path& cwd) {
  ledger::Ledger ledger = ledger::open_ledger(settings::ledger_path(config));
  size_t n = summarise_transcript_part(config, ledger, session, transcript, cwd, 4).size();
  std::string line = fmt::format("summary {}: {} learning(s)", session, n);
  if (n > 0) io::memory_log(config, line);
  return line;
}

std::vector<Episode> summarise_queued_session(const settings::MemoryConfig& config, ledger::Ledger& ledger,
                                              std::string_view session, const fs::path& transcript,
                                              const fs::path& cwd) {
  if (ledger::session_is_done(ledger, session)) return {};
  std::vector<Episode> recorded = summarise_transcript_part(config, ledger, session, transcript, cwd, 1);
  // Skipped when the summary throws, which leaves the session queued. An empty result does finish
  // it, for instance when the new lines hold no tool use.
  ledger::session_done(ledger, session);
  return recorded;
}

}  // namespace qb::memory::summary
