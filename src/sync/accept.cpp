#include "sync/accept.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/store/replica_rows.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/timeout.hpp"
#include "sync/rounds.hpp"
#include "sync/sync_lock.hpp"

namespace qb::sync {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Error refused(p2p::Connection& conn, const std::string& peer) {
  conn.close(2, "not paired");
  return Error(fmt::format("refused sync from unpaired device {}", peer));
}

// Whether the connecting side closed the connection with 0 "done": it has saved and imported.
bool closed_done(const p2p::Connection& conn) {
  auto info = conn.close_reason();
  return info && info->kind == p2p::CloseInfo::Kind::ApplicationClosed && info->code == 0 && info->reason == "done";
}

// Waits until the connection is closed or `limit` passes, whichever comes first.
asio::awaitable<void> closed_within(p2p::Connection& conn, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (limit <= Clock::duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  boost::system::error_code ec;
  co_await (conn.closed() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
}

// Everything from the stream to the recorded success; returns the sync lock still held (the
// store is let go). `busy`: another sync kept the store or the sync lock. The stream is the
// caller's, so that on a failure the close goes out before the stream ends: the other side then
// reads why, not an end of stream.
asio::awaitable<SyncGuard> exchange(Inner& inner, p2p::Connection& conn, const std::string& peer, p2p::BiStream& stream,
                                    bool& busy, std::vector<int64_t>& delivered) {
  stream = co_await conn.accept_bi();
  std::optional<StoreLock> store = co_await inner.store->lock_within(kBusyLimit);
  if (!store) {
    busy = true;
    throw Error("this device is busy syncing");
  }
  std::optional<SyncGuard> locked;
  try {
    locked = co_await acquire_sync_lock(inner.replica_path, inner.work, kSyncLockLimit, &store->store());
  } catch (const SyncLockBusy&) {
    busy = true;
    throw;
  }
  SyncGuard& guard = *locked;
  // The pairing check again, on the replica read under the lock.
  DeviceMap devices = co_await async::run_blocking(inner.work, [&] { return device_map_of(guard.replica); });
  bool paired = standing_in(devices, peer) == DeviceStanding::paired;
  inner.devices.remember(std::move(devices), guard.stamp);
  if (!paired) throw refused(conn, peer);
  const std::string own_addr = p2p::endpoint_addr_text(p2p::EndpointAddr{conn.remote_id(), {}, {}, {}});
  co_await async::run_blocking(inner.work, [&] {
    auto& db = store->store();
    bool known = false;
    for (const auto& row : db.sync_peers()) known |= row.id == peer;
    if (!known) db.upsert_sync_peer(peer, own_addr);
  });
  // Records the success before its last reply.
  co_await sync_rounds(inner, peer, *store, guard, stream, false, &delivered);
  co_return std::move(*locked);
}

}  // namespace

asio::awaitable<void> accept_sync(std::shared_ptr<Inner> inner, p2p::Connection conn) {
  const std::string peer = conn.remote_id().to_string();
  const auto deadline = Clock::now() + kAcceptLimit;
  bool stranger = false, busy = false;
  std::vector<int64_t> delivered;
  p2p::BiStream stream;
  std::exception_ptr failure;
  try {
    auto unit = [&]() -> asio::awaitable<SyncGuard> {
      // The device map as this device last saw it: a device it never knew is turned away before
      // its stream is taken or anything locked.
      DeviceStanding standing = DeviceStanding::paired;
      try {
        standing = co_await inner->devices.standing(peer);
      } catch (const crdt::DamagedReplica&) {
        // Made again under the sync lock, where the device is checked once more.
      }
      // A replica file that is gone while its index is there is made again under the lock too,
      // where the device is checked on what it is made of (a stranger still costs no lock when the
      // device never had a replica).
      if (standing == DeviceStanding::unknown && !stamp_of(inner->replica_path).exists &&
          crdt::replica_index_exists(inner->replica_path))
        standing = DeviceStanding::paired;
      if (standing != DeviceStanding::paired) {
        stranger = standing == DeviceStanding::unknown;
        throw refused(conn, peer);
      }
      co_return co_await exchange(*inner, conn, peer, stream, busy, delivered);
    };
    SyncGuard guard = co_await async::with_timeout(unit(), kAcceptLimit, "sync timed out");
    // Success is recorded; the connecting side closes once its own save and import are done. The
    // wait keeps the sync lock and ends with the 120 s at the latest.
    co_await closed_within(conn, std::min<Clock::duration>(kCloseWait, deadline - Clock::now()));
    // Its "done" says it has saved what this side sent: the log need not keep those writes any
    // longer. Without it they stay, and the next exchange finds them in the replica.
    if (closed_done(conn) && !delivered.empty()) {
      if (inner->step_hook) inner->step_hook(SyncStep::closed, 0, false);
      if (auto store = co_await inner->store->lock_within(kBusyLimit))
        co_await async::run_blocking(inner->work, [&] { core::store::forget_pending(store->store(), delivered); });
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  conn.close(1, busy ? std::string(kBusyReason) : "sync failed");  // a connection closed already keeps its first close
  if (!stranger) {
    if (auto store = inner->store->try_lock()) {
      std::string text = as_error(failure).chain_text();
      try {
        co_await async::run_blocking(inner->work, [&] { store->store().sync_peer_result(peer, text); });
      } catch (const std::exception&) {
        // The failure itself is what the caller learns.
      }
    }
  }
  std::rethrow_exception(failure);
}

}  // namespace qb::sync
