// What coding agents leave on disk and print of their sessions: Kiro's session listing and
// messages.jsonl, Antigravity's step log, and any of their transcripts searched by the history.
// Any text gives chat items, entries and hits or nothing; a hit's snippet holds its match.
#include <filesystem>

#include "fuzz_target.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/private_folder.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/text.hpp"
#include "session/agents/antigravity_transcripts.hpp"
#include "session/agents/history.hpp"
#include "session/agents/kiro_sessions.hpp"

QB_FUZZ_TARGET(agent_sessions) {
  using namespace qb::session::agents;
  for (const KiroListingEntry& entry : kiro_session_entries(input))
    qb::fuzz::expect(!entry.id.empty(), "a listed Kiro session without an id");
  (void)read_kiro_transcript(input);
  (void)read_antigravity_transcript(input);
  (void)antigravity_request_text(input);

  static const qb::PrivateTempFolder folder("qb-fuzz-sessions");
  const std::filesystem::path transcript = folder.path() / "transcript.jsonl";
  qb::write_file_atomic_unflushed(transcript, input);  // a scratch file: no flush needed
  (void)kiro_first_prompt(transcript);
  for (TranscriptSource source : {TranscriptSource::claude, TranscriptSource::kiro, TranscriptSource::antigravity}) {
    HistoryEntry entry{"s", "Title", "/work", std::nullopt, 1, std::make_pair(transcript, source)};
    for (const HistoryHit& hit : search_history({entry}, "a", 5).hits) {
      qb::fuzz::expect(qb::is_utf8(hit.snippet), "a snippet that is not UTF-8");
      qb::fuzz::expect(hit.len > 0 && hit.start + hit.len <= qb::char_count(hit.snippet), "a match outside its snippet");
    }
  }
}
