// Pairing two devices over the pair protocol, and revoking one. The inviting device issues a
// one-time code; the joining device presents it in one framed request; the inviting device
// records both devices in its replica and sync_peers and answers; the joining device records
// both on its side and syncs once. Revoking marks a device in the replica's device map, which
// travels to the other devices with later syncs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "p2p/endpoint.hpp"
#include "sync/invite.hpp"
#include "sync/report.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::sync {

// The pair protocol answers anyone who knows the endpoint id, so what a stranger can make it
// hold is bounded: one request or reply frame of at most 64 KiB, and the stream plus that frame
// within 30 s.
inline constexpr uint32_t kMaxPairMessage = 64 * 1024;
inline constexpr std::chrono::seconds kPairReadLimit{30};
inline constexpr std::chrono::seconds kOnlineWait{5};

inline constexpr const char* kCodeRefused = "the code was already used or has expired";

// Serves one incoming connection on the pair protocol. A stream not opened, a frame too large,
// cut off or late, or a request that does not read ends the connection without a reply and with
// the code untouched. Otherwise replies ok (both devices recorded in the replica, the peer in
// sync_peers with its id alone, on the session-only list when it asked) or the refusal: "the
// code was already used or has expired", or the recording's full error text (the claim on the
// code released). Then waits up to 10 s for the joiner to close. Throws what ended it early.
boost::asio::awaitable<void> accept_pairing(std::shared_ptr<Inner> inner, p2p::Connection conn);

// Waits up to 5 s for the endpoint to be online (outcome ignored), issues a token and builds the
// invite around this endpoint's current address. Never fails; takes no store mutex.
boost::asio::awaitable<Invite> issue_invite(SyncEndpoint& endpoint);

// The joining side, through to the first sync. Throws "that pairing code is from this device"
// (before any traffic), "timed out reaching the other device" (30 s), the connect, frame and
// reader errors, "pairing refused: {error}", "another qb process is syncing", "device {} was
// revoked", and the first sync's error (the pairing then stays recorded on both sides).
boost::asio::awaitable<SyncReport> join_with_invite(SyncEndpoint& endpoint, const Invite& invite);

// Marks `device_id` revoked in the replica and deletes its sync_peers row. Throws "can't revoke
// this device from itself; revoke it from another device" before taking anything, "no device {}",
// "another qb process is syncing", and store and replica errors.
boost::asio::awaitable<void> revoke_paired_device(Inner& inner, std::string device_id);

}  // namespace qb::sync
