// What one device sync reports, and the JSON forms in which the reports leave the program:
// objects with their keys in byte order, counts as plain integers.
#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/replica/import.hpp"
#include "platform/error.hpp"

namespace qb::sync {

using core::replica::ImportStats;

struct SyncReport {
  std::string peer;     // the other device's id, as the sync was asked for it
  uint64_t rounds = 0;  // the round in which the exchange settled, from 1
  ImportStats stats;
};

// One device's outcome in a pass over every device: its report or its error.
struct DeviceOutcome {
  std::string id;
  std::variant<SyncReport, Error> outcome;
};

// {"deleted", "orphans_fixed", "reindexed", "upserted"}.
nlohmann::json to_json(const ImportStats& stats);
// {"peer", "rounds", "stats"}.
nlohmann::json to_json(const SyncReport& report);
// One object per outcome, in order: {"ok": true, "peer", "report"} or {"error": full text,
// "ok": false, "peer"}.
nlohmann::json sync_results_json(const std::vector<DeviceOutcome>& outcomes);

// The exception as a qb::Error (its message; other exceptions by what()).
Error as_error(const std::exception_ptr& e);

}  // namespace qb::sync
