/*
 * Turns the results of device syncs into JSON and caught exceptions into Error values that can be
 * stored beside reports.
 */
#include "sync/report.hpp"

namespace qb::sync {

using nlohmann::json;

json to_json(const ImportStats& stats) {
  // nlohmann::json sorts object keys by default, so the order written here does not matter.
  return {{"upserted", stats.upserted},
          {"deleted", stats.deleted},
          {"orphans_fixed", stats.orphans_fixed},
          {"reindexed", stats.reindexed}};
}

json to_json(const SyncReport& report) {
  return {{"peer", report.peer}, {"rounds", report.rounds}, {"stats", to_json(report.stats)}};
}

json sync_results_json(const std::vector<DeviceOutcome>& outcomes) {
  json out = json::array();
  for (const auto& o : outcomes) {
    if (const auto* report = std::get_if<SyncReport>(&o.outcome)) {
      out.push_back({{"ok", true}, {"peer", o.id}, {"report", to_json(*report)}});
    } else {
      out.push_back({{"error", std::get<Error>(o.outcome).chain_text()}, {"ok", false}, {"peer", o.id}});
    }
  }
  return out;
}

// Error is caught first so that it comes back whole, with its chain. `e` must not be null:
// rethrowing a null pointer is undefined.
Error as_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err;
  } catch (const std::exception& other) {
    return Error(other.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

}  // namespace qb::sync
