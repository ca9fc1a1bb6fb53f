// The answering side of the team protocol: one request from a teammate (or a device joining with
// an invite) checked and answered. Nothing is written to the stream here; a thrown error is
// answered as a refusal.
#pragma once

#include <string_view>

#include "team/store.hpp"
#include "team/wire.hpp"

namespace qb::team {

// Join (sync with a grant): the whole log and the addresses. Sync: the asker's entries merged
// (kept only when the asker is then an active member), then the log, addresses and backup keys.
// Library: what the asker lacks and what this device holds. Blob: one file of the team's library.
Reply serve_request(const Teams& teams, std::string_view asker, const Request& request);

}  // namespace qb::team
