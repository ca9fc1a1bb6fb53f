/*
 * Stores the procedures found in the newer part of a transcript as private episodes. From the
 * session's mark it steps back to the last user prompt, extracts procedures from there to the end,
 * and drops those already known to the ledger or written in this run.
 */
#include "memory/hooks/procedure_writeback.hpp"

#include <fmt/format.h>

#include "memory/guidance.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "memory/research/episode_check.hpp"
#include "memory/transcript/lines.hpp"
#include "memory/transcript/procedures.hpp"
#include "platform/text/text.hpp"

namespace qb::memory::hooks {
namespace {

// The mark: how many transcript pieces were read; missing or unreadable counts as 0.
size_t read_mark(ledger::Ledger& ledger, const std::string& key) {
  auto value = ledger::meta_get(ledger, key);
  if (!value) return 0;
  return static_cast<size_t>(parse_unsigned(*value).value_or(0));
}

// The same steps with the same outcome match whatever the text says. The text comparison also
// catches episodes that carry no structured procedure.
bool is_known(const Episode& e, const Procedure& p, std::string_view text) {
  if (e.kind != Kind::procedure) return false;
  if (e.procedure && e.procedure->failed == p.failed && e.procedure->steps == p.steps) return true;
  return near_duplicate_text(e.text, text);
}

}  // namespace

std::vector<Episode> write_back(const settings::MemoryConfig& config, ledger::Ledger& ledger, std::string_view session,
                                std::string_view transcript, std::string_view project) {
  const std::string key = fmt::format("procedures:{}", session);
  const std::vector<std::string_view> pieces = transcript::transcript_pieces(transcript);
  const size_t n = pieces.size();
  const size_t mark = read_mark(ledger, key);
  // Past this check n is greater than mark, so at least one piece exists and pieces[start] below
  // is valid.
  if (mark >= n) return {};
  size_t start = 0;
  // With mark 10 and user prompts at pieces 4 and 8, k goes 9, 8 and start becomes 8. With mark 0,
  // or no prompt before the mark, start stays 0.
  for (size_t k = mark; k-- > 0;) {
    Json line;
    try {
      line = parse_json_strict(pieces[k]);
    } catch (const std::exception&) {
      continue;
    }
    if (transcript::user_prompt_text(line)) {
      start = k;
      break;
    }
  }
  // The pieces are views into transcript, so the pointer difference is the byte offset of the
  // chosen piece.
  const std::string_view part = transcript.substr(static_cast<size_t>(pieces[start].data() - transcript.data()));
  const std::vector<Procedure> procedures = transcript::extract_procedures(part);

  // What is known is read under the write lock, so a stop hook and a summariser working on the
  // same session at once never both write a procedure.
  sqlite::Transaction tx(ledger.db(), sqlite::TxMode::write);
  std::vector<Episode> known = ledger::episodes_for_projects(ledger, project, 500);
  std::vector<Episode> written;
  for (const Procedure& p : procedures) {
    const std::string text = transcript::procedure_text(p);
    auto matches = [&](const Episode& e) { return is_known(e, p, text); };
    // The known list was read before this loop, so a procedure that occurs twice in the transcript
    // is caught only by checking written.
    if (std::any_of(known.begin(), known.end(), matches) || std::any_of(written.begin(), written.end(), matches))
      continue;
    Episode e = new_episode(config.user_id, Space::private_, Kind::procedure, std::string(project), text);
    e.procedure = p;
    research::check_episode(e);
    learnlog::insert_episode(ledger, e, false, std::string(session));
    written.push_back(std::move(e));
  }
  // The mark moves on even when no procedure was written. If a step above throws, the commit is
  // not reached and the mark stays where it was.
  ledger::meta_put(ledger, key, std::to_string(n));
  tx.commit();
  return written;
}

}  // namespace qb::memory::hooks
