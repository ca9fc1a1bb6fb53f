/*
 * Runs both ends of the pairing exchange as coroutines, and revocation. accept_pairing reads one
 * request, claims its token in inner->pending and, if that succeeds, has both devices recorded
 * before it replies. join_with_invite sends that request, reads the reply and records the same two
 * devices on its own side before the first sync. Recording and revoking both take the store lock
 * first and the sync lock second; keep that order, since opposite orders could deadlock. File and
 * database work goes through run_blocking.
 */
#include "sync/pairing.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/replica/devices.hpp"
#include "p2p/framing.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/timeout.hpp"
#include "platform/time.hpp"
#include "sync/accept.hpp"
#include "sync/connect.hpp"
#include "sync/pair_messages.hpp"
#include "sync/sync_all.hpp"
#include "sync/sync_lock.hpp"

namespace qb::sync {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The size limit goes to the framing reader, so an oversized frame fails before any JSON is
// parsed.
asio::awaitable<std::string> read_pair_frame(p2p::BiStream& stream) {
  std::vector<uint8_t> body = co_await p2p::read_message(stream, kMaxPairMessage);
  co_return std::string(body.begin(), body.end());
}

// The span borrows the bytes of text, so the caller's string has to stay alive until the write
// completes.
asio::awaitable<void> write_frame(p2p::BiStream& stream, const std::string& text) {
  co_await p2p::write_message(stream, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

asio::awaitable<void> closed_within(p2p::Connection& conn, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  boost::system::error_code ec;
  // The || operator ends with whichever finishes first and cancels the other, so a peer that
  // closes early cuts the wait short. When the timer is the one cancelled, its error lands in ec
  // instead of being thrown.
  co_await (conn.closed() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
}

// Both devices into the replica (the peer's revocation lifted), saved, and the peer's row in
// sync_peers; under the store mutex the caller holds, within the sync lock.
asio::awaitable<void> record_pairing(Inner& inner, StoreLock& store, const std::string& peer,
                                     const std::string& peer_name, const std::string& peer_addr) {
  // The guard lives to the end of the coroutine, so the replica, the cached device map and the
  // sync_peers row all change under one hold of the sync lock.
  SyncGuard guard = co_await acquire_sync_lock(inner.replica_path, inner.work, kSyncLockLimit, &store.store());
  auto [stamp, devices] = co_await async::run_blocking(inner.work, [&] {
    core::replica::add_device(guard.replica, inner.id, inner.name, now());
    core::replica::unrevoke_device(guard.replica, peer);
    core::replica::add_device(guard.replica, peer, peer_name, now());
    crdt::save_replica(guard.replica);
    // Stamp and map are taken after the save, in the same blocking step, so the pair remembered
    // below describes the file just written.
    return std::make_pair(stamp_of(guard.replica.path), device_map_of(guard.replica));
  });
  inner.devices.remember(std::move(devices), stamp);
  // Comes last: if the replica can't be changed or saved, no row is added for the peer.
  co_await async::run_blocking(inner.work, [&] { store.store().upsert_sync_peer(peer, peer_addr); });
}

// Steps that run only after the code was taken: what the reply says.
asio::awaitable<PairReply> admit(Inner& inner, const PairRequest& request, const std::string& peer) {
  // ok stays false until each recording step has finished, so an exception anywhere below leaves a
  // refusal.
  PairReply reply{false, inner.name, std::nullopt};
  StoreLock store = co_await inner.store->lock();
  try {
    if (request.session_only) {
      // Listed before the peer is recorded, so there is no moment when a session-only peer is
      // recorded but absent from the list.
      co_await async::run_blocking(inner.work, [&] { add_session_only(inner.replica_path, peer); });
    }
    p2p::EndpointAddr bare;
    bare.id = p2p::parse_endpoint_id(peer);
    const std::string addr = address_text(bare);
    co_await record_pairing(inner, store, peer, request.name, addr);
    reply.ok = true;
  } catch (...) {
    // Gives the code back, so this joiner or another device can use it until it expires. The reply
    // is returned after the handler because co_await can't be used inside a catch block, and here
    // the handler only fills it in.
    inner.pending.release(request.token, peer);
    reply.error = as_error(std::current_exception()).chain_text();
  }
  co_return reply;
}

}  // namespace

asio::awaitable<void> accept_pairing(std::shared_ptr<Inner> inner, p2p::Connection conn) {
  // Accepting the stream and reading the frame sit in one coroutine so that a single time limit
  // covers both. The lambda is a named local because its captures live in the closure, which has
  // to outlast the coroutine.
  auto read_request = [&]() -> asio::awaitable<std::pair<p2p::BiStream, PairRequest>> {
    p2p::BiStream stream = co_await conn.accept_bi();
    std::string body = co_await read_pair_frame(stream);
    PairRequest request = read_pair_request(body);
    co_return std::make_pair(std::move(stream), std::move(request));
  };
  std::optional<std::pair<p2p::BiStream, PairRequest>> got;
  const std::string late = "pairing request timed out";
  try {
    got = co_await async::with_timeout(read_request(), kPairReadLimit, late);
  } catch (...) {
    conn.close(1, "pairing failed");
    throw;
  }
  auto& [stream, request] = *got;
  // The claimant is the id the connection reports, not anything in the request, so a retry from
  // the same device matches its earlier claim.
  const std::string peer = conn.remote_id().to_string();
  // Prefilled with the refusal and replaced whole by admit's answer when take succeeds; a second
  // device presenting a claimed code gets this text.
  PairReply reply{false, inner->name, std::string(kCodeRefused)};
  if (inner->pending.take(request.token, peer)) reply = co_await admit(*inner, request, peer);
  const std::string reply_text = write_pair_reply(reply);
  co_await write_frame(stream, reply_text);
  stream.finish();
  // conn goes away when this coroutine ends, so the wait gives the joiner time to read the reply
  // and close first.
  co_await closed_within(conn, kCloseWait);
}

asio::awaitable<Invite> issue_invite(SyncEndpoint& endpoint) {
  try {
    const std::string not_online = "not online";
    co_await async::with_timeout(endpoint.endpoint().online(), kOnlineWait, not_online);
  } catch (const std::exception&) {
    // Offline still gives a code: its address holds what the endpoint knows now.
  }
  Inner& inner = endpoint.inner();
  Invite invite;
  // Read after the online wait, so whatever the endpoint learned during it is in the invite.
  invite.addr = endpoint.endpoint().addr();
  invite.token = inner.pending.issue();
  invite.name = inner.name;
  invite.relay_token = inner.relay_token;
  co_return invite;
}

asio::awaitable<SyncReport> join_with_invite(SyncEndpoint& endpoint, const Invite& invite) {
  // (Values are named before they are awaited on: g++ 12 mishandles temporaries and braced
  // initializers inside a co_await expression.)
  Inner& inner = endpoint.inner();
  if (invite.addr.id == inner.endpoint_id) throw Error("that pairing code is from this device");
  const std::string timed_out = "timed out reaching the other device";
  p2p::Connection conn =
      co_await async::with_timeout(connect_peer(endpoint.endpoint(), invite.addr, kPairAlpn), kConnectLimit, timed_out);
  p2p::BiStream stream = co_await conn.open_bi();
  PairRequest request;
  request.token = invite.token;
  request.name = inner.name;
  const std::string request_text = write_pair_request(request);
  co_await write_frame(stream, request_text);
  stream.finish();
  const std::string reply_text = co_await read_pair_frame(stream);
  const PairReply reply = read_pair_reply(reply_text);
  // Closed once the reply has parsed, refusal or not; this is what ends the inviter's
  // closed_within early.
  conn.close(0, "paired");
  if (!reply.ok) throw Error(fmt::format("pairing refused: {}", reply.error.value_or("")));

  const std::string peer = invite.addr.id.to_string();
  // The joiner stores the address from the invite, where the inviter stores a bare id.
  const std::string peer_addr = address_text(invite.addr);
  {
    // The enclosing block lets go of the store lock before the first sync starts.
    StoreLock store = co_await inner.store->lock();
    co_await record_pairing(inner, store, peer, reply.name, peer_addr);
  }
  SyncReport report = co_await sync_with_timeout(endpoint, peer);
  co_return report;
}

asio::awaitable<void> revoke_paired_device(Inner& inner, std::string device_id) {
  if (device_id == inner.id) throw Error("can't revoke this device from itself; revoke it from another device");
  StoreLock store = co_await inner.store->lock();
  SyncGuard guard = co_await acquire_sync_lock(inner.replica_path, inner.work, kSyncLockLimit, &store.store());
  auto [stamp, devices] = co_await async::run_blocking(inner.work, [&] {
    core::replica::revoke_device(guard.replica, device_id, now());
    crdt::save_replica(guard.replica);
    return std::make_pair(stamp_of(guard.replica.path), device_map_of(guard.replica));
  });
  inner.devices.remember(std::move(devices), stamp);
  // Runs after the replica is saved, so a failed revocation, say of an unknown id, leaves the
  // peer's row in place.
  co_await async::run_blocking(inner.work, [&] { store.store().remove_sync_peer(device_id); });
}

}  // namespace qb::sync
