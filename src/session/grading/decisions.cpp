/*
 * Turns a tool call into a verdict in two steps: the rules either refuse the call or rate it, then
 * a table of mode, grade and trust picks allow or ask. Trust comes from the project's record under
 * the rating's signature, so a call is judged by earlier answers to calls with that same
 * signature. `decide_permission` wraps this with the store: it grades first, then files the result
 * as a pending or a logged entry.
 */
#include "session/grading/decisions.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"
#include "session/grading/tool_rules.hpp"

namespace qb::session::grading {

namespace {

// 30 days are 2592000 seconds. The age is cut to whole seconds and compared with `>`, so 2591999
// still passes and 2592000 does not.
constexpr int64_t kTrustSeconds = 2591999;  // less than 30 days

// Yields allow or ask, never deny: denials come from refusals alone. `trusted` matters at one
// grade per mode, G2 in balanced and G3 in autonomous.
Verdict by_table(grading::Mode mode, Grade grade, bool trusted) {
  using M = grading::Mode;
  switch (mode) {
    case M::shadow: return Verdict::ask;
    case M::careful: return grade == Grade::G0 ? Verdict::allow : Verdict::ask;
    case M::balanced:
      if (grade <= Grade::G1) return Verdict::allow;
      return grade == Grade::G2 && trusted ? Verdict::allow : Verdict::ask;
    case M::autonomous:
      if (grade <= Grade::G2) return Verdict::allow;
      return grade == Grade::G3 && trusted ? Verdict::allow : Verdict::ask;
    case M::yolo: return Verdict::allow;
  }
  return Verdict::ask;
}

}  // namespace

bool is_trusted(const TrustRecord& record, Grade grade, Time at) {
  if (grade >= Grade::G4 || !record.last_approved_at || record.denials != 0) return false;
  const std::optional<Time> approved = parse_time(*record.last_approved_at);
  if (!approved) return false;
  if (at > *approved && std::chrono::duration_cast<std::chrono::seconds>(at - *approved).count() > kTrustSeconds)
    return false;
  // A G2 record with one approval passes only with `always`; a G3 record needs its five approvals
  // even then.
  const uint32_t needed = grade <= Grade::G1 ? 0 : grade == Grade::G2 ? 3 : 5;
  return record.approvals >= needed || (record.always && grade < Grade::G3);
}

Assessment grade_tool_call(const std::string& tool, const nlohmann::json& input, const std::filesystem::path& folder,
                           grading::Mode mode, const ProjectTrust& trust) {
  const std::optional<std::filesystem::path> home = home_folder();
  const RuleOutcome outcome = classify_tool_call(tool_action(tool, input, folder), folder, home);
  // A refusal returns before the mode or the records are looked at, so it holds under yolo too.
  if (const auto* refusal = std::get_if<Refusal>(&outcome)) {
    return Assessment{"denied", refusal->reason, 0, Verdict::deny, Grade::G5, Verdict::deny, std::nullopt};
  }
  const RiskRating& rating = std::get<RiskRating>(outcome);
  auto record = trust.find(rating.signature);
  const bool trusted = record != trust.end() && is_trusted(record->second, rating.grade);
  Assessment a;
  a.signature = rating.signature;
  a.reason = rating.reason;
  a.grade = rating.grade;
  a.approvals = record != trust.end() ? record->second.approvals : 0;
  a.would = by_table(grading::Mode::balanced, rating.grade, trusted);
  a.verdict = by_table(mode, rating.grade, trusted);
  return a;
}

Assessment decide_permission(TrustStore& store, const std::string& session, const std::string& request,
                             const std::filesystem::path& folder, const std::string& tool,
                             const nlohmann::json& input, grading::Mode mode) {
  const std::string project = folder.string();
  auto p = store.trust().find(project);
  static const ProjectTrust kNone;
  Assessment a = grade_tool_call(tool, input, folder, mode, p == store.trust().end() ? kNone : p->second);
  LogEntry entry;
  entry.at = rfc3339_text(now());
  entry.session = session;
  entry.project = project;
  entry.tool = tool;
  entry.signature = a.signature;
  entry.grade = a.grade;
  entry.reason = a.reason;
  entry.would = a.would;
  // Left unset for ask, where no answer exists yet.
  if (a.verdict != Verdict::ask) entry.automatic = a.verdict;
  switch (a.verdict) {
    case Verdict::ask:
      store.put_pending(session, request, std::move(entry));
      break;
    case Verdict::allow:
      // Refreshing the time restarts the 30 days, while the approval count stays as it was.
      // Without a record, the call is just logged.
      if (TrustRecord* record = store.find_record(project, a.signature)) {
        const std::optional<std::string> approved_before = record->last_approved_at;
        record->last_approved_at = entry.at;
        try {
          store.save_trust();
        } catch (const std::exception& e) {
          // The grant on disk allowed the call all the same; the record keeps the file's time.
          record->last_approved_at = approved_before;
          // The verdict stays allow and the log entry below is still written.
          a.not_saved = chain_text(e);
        }
      }
      store.append_grade_log(entry);
      break;
    case Verdict::deny:
      store.append_grade_log(entry);
      break;
  }
  return a;
}

std::string allowed_notice(const std::string& tool, const Assessment& a) {
  // With no approvals the phrase is dropped; with 3 the notice ends ", approved 3× before).".
  const std::string before = a.approvals ? fmt::format(", approved {}\u00d7 before", a.approvals) : "";
  return fmt::format("Allowed {} ({}: {}{}).", tool, word(a.grade), a.reason, before);
}

std::string denied_notice(const std::string& tool, const Assessment& a) {
  return fmt::format("Denied {}: {}.", tool, a.reason);
}

}  // namespace qb::session::grading
