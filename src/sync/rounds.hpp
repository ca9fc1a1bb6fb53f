// The exchange both sides of a device sync run over the one stream of a sync connection: trade
// framed sync messages in lockstep rounds (the connecting side first, an empty frame meaning
// nothing to send) until one round has two empty frames, with the store's news put into the
// replica once the peer's history is in (and saved before it goes out); then finish the sending
// half, save the merged replica and import it.
// The messages are the replica's protocol (crdt/sync.hpp), the export and import the task store's
// side (core/replica/); team syncs are team/team_sync.hpp, memory/teamsync/ and
// library/worker_sync.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "p2p/endpoint.hpp"
#include "sync/report.hpp"
#include "sync/shared_store.hpp"
#include "sync/sync_endpoint.hpp"
#include "sync/sync_lock.hpp"

namespace qb::sync {

inline constexpr uint64_t kMaxRounds = 200;

// Runs the exchange with the device `peer` (reported as given). The caller holds `store` and
// `guard` (store mutex first, sync lock second). Throws the export's error, the framing's ("peer
// closed the stream", "message too large ({} bytes)"), "decoding sync message", "sync did not
// settle after 200 rounds", and the save's or the import's. Only a settled exchange imports: the
// save and then the import (one transaction), so that the replica file never lags behind the
// store. The second speaker does them, and records the sync for `peer` in sync_peers, before its
// last reply: once the first speaker has read that, the other side has saved. The first speaker's
// import therefore forgets the log entries its news settled; the second speaker's keeps them, and
// gives them in `delivered`, for the caller to forget once the first speaker's save is known.
boost::asio::awaitable<SyncReport> sync_rounds(Inner& inner, std::string peer, StoreLock& store, SyncGuard& guard,
                                               p2p::BiStream& stream, bool first_speaker,
                                               std::vector<int64_t>* delivered = nullptr);

}  // namespace qb::sync
