// What permission grading has learned, for the user to see and undo: the overview (mode, trust
// records, the grade log's summary and its newest entries) and revoking one signature.
#pragma once

#include <optional>
#include <string>

#include "platform/json/json.hpp"
#include "session/live/registry.hpp"

namespace qb::session::grading {

// {mode, projects, recent, stats, trusted}, every object's keys in byte order. `cwd` names the
// project whose records go under "trusted" (null without it).
Json permission_overview(const live::SessionManager& manager, const std::optional<std::string>& cwd);

// Forgets what was learned about `signature` in the project `cwd`. Error "nothing learned about
// {signature} there" when there is no such record.
void revoke_signature(const live::SessionManager& manager, const std::string& cwd, const std::string& signature);

}  // namespace qb::session::grading
