// The exchange both sides of a device sync run over the one stream of a sync connection: export
// the task store into the replica, trade framed sync messages in lockstep rounds (the connecting
// side first, an empty frame meaning nothing to send) until one round has two empty frames, finish
// the sending half, import the merged replica and save it (when its history changed, or no file
// holds it yet).
// The messages are the replica's protocol (crdt/sync.hpp), the export and import the task store's
// side (core/replica/); team syncs are team/team_sync.hpp, memory/teamsync/ and
// library/worker_sync.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "p2p/endpoint.hpp"
#include "sync/report.hpp"
#include "sync/shared_store.hpp"
#include "sync/sync_lock.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::sync {

inline constexpr uint64_t kMaxRounds = 200;

// Runs the exchange with the device `peer` (reported as given). The caller holds `store` and
// `guard` (store mutex first, sync lock second). Throws the export's error, the framing's ("peer
// closed the stream", "message too large ({} bytes)"), "decoding sync message", "sync did not
// settle after 200 rounds", and the import's or the save's. Only a settled exchange changes
// anything lasting: the import (one transaction) and the save, done together off the I/O thread
// with nothing in between. The second speaker does them, and records the sync for `peer` in
// sync_peers, before its last reply: once the first speaker has read that, this side is done.
boost::asio::awaitable<SyncReport> sync_rounds(Inner& inner, std::string peer, StoreLock& store, SyncGuard& guard,
                                               p2p::BiStream& stream, bool first_speaker);

}  // namespace qb::sync
