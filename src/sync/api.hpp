// The sync commands of the local API and the desktop app: sync_status, sync_invite, sync_join,
// sync_revoke and sync_now, run on the endpoint that already runs in the process. Each takes a
// JSON arguments value and answers a JSON object (keys ascending); sync_invite answers as soon
// as the code exists.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "sync/sync_endpoint.hpp"

namespace qb::sync {

// Runs the command `name` (compared byte for byte) with `args`. Throws "unknown command {name}",
// "missing argument code" / "missing argument id" (an argument counts only as a string member of
// an object) before anything else, and the errors of the procedure run, unchanged.
boost::asio::awaitable<nlohmann::json> call_sync_api(std::string name, SyncEndpoint& endpoint, nlohmann::json args);

}  // namespace qb::sync
