/*
 * Runs the slow memory jobs one after another under a single lock and gathers what each has to say
 * in one report list. The steps after the team sync catch their own exceptions and add the message
 * to the report, so a failing session, upkeep or graph step does not stop the next. Queued
 * sessions pass through research keeping and then the summary. A session leaves the queue when its
 * summary returns, or when its transcript has been missing for too long.
 */
#include "memory/summary/worker.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "memory/graph/sync.hpp"
#include "memory/hooks/frame.hpp"
#include "memory/io/memory_log.hpp"
#include "memory/learnlog/keep_research.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/maintain/upkeep.hpp"
#include "memory/summary/run_lock.hpp"
#include "memory/summary/turn_summary.hpp"
#include "memory/teamsync/team_sync.hpp"
#include "memory/transcript/antigravity.hpp"
#include "memory/transcript/locate.hpp"
#include "memory/transcript/research.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "platform/time.hpp"

namespace qb::memory::summary {

namespace fs = std::filesystem;

namespace {

// Seven days: 7 * 24 * 60 * 60.
constexpr int64_t kDropAfterSeconds = 604800;

// The team sync with the memory worker service; its result never fails as a whole, so its
// failures are part of the text. A session's end pushes and may write a snapshot; its start
// also pulls.
std::string team_sync_report(const settings::MemoryConfig& config, ledger::Ledger& ledger, WorkerPhase phase) {
  return teamsync::sync_report(teamsync::team_sync_status(config, ledger, phase == WorkerPhase::end));
}


// A time that cannot be parsed counts as recent, so its session stays queued rather than being
// dropped. The limit itself is not over it: at exactly 604800 seconds the answer is still false.
bool older_than_a_week(std::string_view updated_at) {
  auto t = parse_time(updated_at);
  if (!t) return false;
  return unix_seconds(now()) - unix_seconds(*t) > kDropAfterSeconds;
}

}  // namespace

// Reads the whole transcript without regard to the summary mark, so a session that stays queued
// has the same lookups offered to keep_research again.
size_t keep_session_research(ledger::Ledger& ledger, const fs::path& transcript, std::string_view session,
                             std::string_view project) {
  std::string raw = read_file(transcript);
  if (!is_utf8(raw)) fail("{}: stream did not contain valid UTF-8", transcript.string());
  const std::string text = transcript::antigravity_transcript_as_claude(std::move(raw));
  return learnlog::keep_research(ledger, transcript::research_from_transcript(text, session, std::string(project)));
}

std::string run_worker(const settings::MemoryConfig& config, WorkerPhase phase) {
  // Held until return, so the log line is covered too. summarise_queued_session takes summary.lock
  // while this one is held; code needing both must take them in the same order or two processes
  // can block each other.
  UniqueFd lock = hold_run_lock(config.home, "worker.lock");
  ledger::Ledger ledger = ledger::open_ledger(settings::ledger_path(config));
  std::vector<std::string> report;
  report.push_back("sync: " + team_sync_report(config, ledger, phase));

  for (const ledger::PendingSession& pending : ledger::pending_sessions(ledger)) {
    fs::path transcript = pending.transcript;
    // The search by session id is for an empty stored path; a stored path whose file is gone is
    // not looked up again.
    if (transcript.empty())
      if (auto found = transcript::find_session_transcript(pending.id)) transcript = *found;
    std::error_code ec;
    // With the error_code form, a path that cannot be examined counts as no transcript instead of
    // throwing out of the loop.
    if (transcript.empty() || !fs::is_regular_file(transcript, ec)) {
      if (older_than_a_week(pending.updated_at)) {
        ledger::session_done(ledger, pending.id);
        report.push_back(fmt::format("write-back {}: no transcript after a week, dropped", pending.id));
      } else {
        report.push_back(fmt::format("write-back {}: no transcript yet", pending.id));
      }
      continue;
    }
    const std::string project = ledger::project_of_dir(pending.cwd);
    // Has its own try, apart from the summary's, so a transcript whose research cannot be kept
    // still gets its summary attempt.
    try {
      size_t kept = keep_session_research(ledger, transcript, pending.id, project);
      if (kept > 0) report.push_back(fmt::format("research {}: {} kept", pending.id, kept));
    } catch (const std::exception& e) {
      report.push_back(fmt::format("research {}: {}", pending.id, chain_text(e)));
    }
    try {
      size_t n = summarise_queued_session(config, ledger, pending.id, transcript, pending.cwd).size();
      report.push_back(fmt::format("write-back {}: {} episode(s)", pending.id, n));
    } catch (const std::exception& e) {
      // The throw came before the session was marked done, so the next worker run tries it again.
      report.push_back(fmt::format("write-back {} queued: {}", pending.id, chain_text(e)));
    }
  }

  try {
    const maintain::UpkeepReport u = maintain::run_upkeep(ledger);
    // The sum serves as a test for any change at all; a run that changed nothing adds no report
    // line.
    if (u.duplicate_count + u.stale_count + u.research_retired + u.guidance_retired != 0)
      report.push_back(fmt::format(
          "upkeep: {} duplicate(s), {} stale, {} old research dropped, {} guidance the user never said retired",
          u.duplicate_count, u.stale_count, u.research_retired, u.guidance_retired));
  } catch (const std::exception& e) {
    report.push_back("upkeep: " + chain_text(e));
  }

  if (hooks::feature_on(config, settings::AgentFeature::memory_graph)) {
    try {
      graph::GraphSyncStats g = graph::graph_add_episodes(config, ledger);
      if (g.sent || g.confirmed || g.extracting || g.removed)
        report.push_back(fmt::format("graph: sent {}, confirmed {}, {} still extracting, {} duplicate(s) removed",
                                     g.sent, g.confirmed, g.extracting, g.removed));
    } catch (const std::exception& e) {
      report.push_back("graph ingestion queued: " + chain_text(e));
    }
  }

  // The separator goes before every entry but the first, as in "sync: ... | write-back s1: 2
  // episode(s)".
  std::string joined;
  for (size_t k = 0; k < report.size(); ++k) joined += (k ? " | " : "") + report[k];
  std::string line = fmt::format("worker {}: {}", phase == WorkerPhase::start ? "Start" : "End", joined);
  io::memory_log(config, line);
  return line;
}

}  // namespace qb::memory::summary
