/*
 * Gathers the grading mode, the trust records and the grade log into one JSON object, and removes
 * single trust records. The mode comes from the live registry under its lock; the rest is read in
 * a callback passed to the grading store. Without a store the object keeps its empty defaults,
 * while a revoke throws.
 */
#include "session/grading/overview.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"
#include "session/grading/grading_store.hpp"

namespace qb::session::grading {

namespace {

constexpr size_t kRecentEntries = 50;

// The records' JSON with keys in byte order (Json sorts them).
Json project_json(const ProjectTrust& records) {
  Json out = Json::object();
  for (const auto& [signature, record] : records) out[signature] = Json(trust_record_json(record));
  return out;
}

}  // namespace

Json permission_overview(const live::SessionManager& manager, const std::optional<std::string>& cwd) {
  grading::Mode mode;
  {
    // The inner scope ends the lock once the mode is copied, so this function does not hold it
    // while it reads the store.
    auto lock = live::lock_registry(manager);
    mode = manager->registry.settings.permissions;
  }
  // Each key gets its empty value first, so the early return below still gives the full shape.
  Json out = Json::object();
  out["mode"] = std::string(word(mode));
  out["trusted"] = cwd ? Json::object() : Json(nullptr);
  out["projects"] = Json::object();
  out["stats"] = Json::object();
  out["recent"] = Json::array();
  const std::shared_ptr<GradingStore> grading = grading_store_of(manager);
  if (!grading) return out;
  grading->with_store([&](TrustStore& store) {
    for (const auto& [grade, stats] : store.grade_stats()) out["stats"][std::string(word(grade))] = Json(grade_stats_json(stats));
    if (cwd) out["trusted"] = project_json(store.trusted_for(*cwd));
    for (const auto& [project, records] : store.trust()) out["projects"][project] = project_json(records);
    for (const LogEntry& e : store.recent_grades(kRecentEntries)) out["recent"].push_back(Json(log_entry_json(e)));
  });
  return out;
}

void revoke_signature(const live::SessionManager& manager, const std::string& cwd, const std::string& signature) {
  const std::shared_ptr<GradingStore> grading = grading_store_of(manager);
  // Without a store the && stops at false, which ends in the same error as an unknown signature.
  const bool removed = grading && grading->with_store([&](TrustStore& store) { return store.revoke(cwd, signature); });
  if (!removed) throw Error(fmt::format("nothing learned about {} there", signature));
}

}  // namespace qb::session::grading
