// From a rating to a verdict: the grading mode, the call's grade and what the user's earlier
// answers taught (the trust records) decide whether a call is allowed, put to the user or denied;
// every decision is recorded in the trust store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/time.hpp"
#include "session/grading/trust_store.hpp"

namespace qb::session::grading {

struct Assessment {
  std::string signature;  // "denied" for a call the rules refuse
  std::string reason;
  uint32_t approvals = 0;  // of the signature's record in this project
  Verdict verdict = Verdict::ask;
  Grade grade = Grade::G0;
  Verdict would = Verdict::ask;  // what "balanced" would decide
  // Set when an allow's refreshed record could not be saved: the error, for the caller to report.
  std::optional<std::string> not_saved;
  bool operator==(const Assessment&) const = default;
};

// Whether the record lets a call of `grade` through without asking: recent approvals (under 30
// days), no denial, and enough approvals for the grade (or "always" below G3).
bool is_trusted(const TrustRecord& record, Grade grade, Time at = now());

// Rates the call and decides under `mode` with the project's records.
Assessment grade_tool_call(const std::string& tool, const nlohmann::json& input, const std::filesystem::path& folder,
                           grading::Mode mode, const ProjectTrust& trust);

// Grades the call and records it: a call put to the user waits as a pending entry, one answered
// without asking is logged (an allow also refreshes the signature's record; when that cannot be
// saved, the record keeps the time trust.json has and `not_saved` tells why). The caller holds
// the store's lock.
Assessment decide_permission(TrustStore& store, const std::string& session, const std::string& request,
                             const std::filesystem::path& folder, const std::string& tool,
                             const nlohmann::json& input, grading::Mode mode);

// The chat notices: "Allowed Bash (G0: reads only)." and "Denied Edit: {reason}.".
std::string allowed_notice(const std::string& tool, const Assessment& a);
std::string denied_notice(const std::string& tool, const Assessment& a);

}  // namespace qb::session::grading
