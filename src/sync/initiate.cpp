#include "sync/initiate.hpp"

#include "p2p/framing.hpp"
#include "sync/accept.hpp"
#include "sync/connect.hpp"
#include "sync/rounds.hpp"

namespace qb::sync {

namespace {

// Whether the device turned this one away because another sync holds it, however soon its
// close came.
bool closed_busy(const p2p::Connection& conn) {
  auto info = conn.close_reason();
  return info && info->kind == p2p::CloseInfo::Kind::ApplicationClosed && info->code == 1 &&
         info->reason == kBusyReason;
}

}  // namespace

boost::asio::awaitable<SyncReport> sync_with_device(SyncEndpoint& endpoint, std::string device_id) {
  Inner& inner = endpoint.inner();
  p2p::Connection conn = co_await connect_device(endpoint, device_id, kSyncAlpn, kConnectLimit);
  std::exception_ptr failure;
  std::optional<SyncReport> report;
  try {
    // A device that refuses this one ends the connection, which may already be over by now.
    p2p::BiStream stream = co_await p2p::stream_failure_as("peer closed the stream", conn.open_bi());
    StoreLock store = co_await inner.store->lock();
    SyncGuard guard = co_await acquire_sync_lock(inner.replica_path, inner.work, kSyncLockLimit, &store.store());
    try {
      report = co_await sync_rounds(inner, device_id, store, guard, stream, true);
    } catch (...) {
      failure = std::current_exception();
    }
    // Every frame of both sides has been read by now: the close ends nothing in flight. "done"
    // tells the other side that this one has saved and imported what it sent, so a sync that
    // failed says so instead.
    if (failure) conn.close(1, "sync failed");
    else conn.close(0, "done");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && closed_busy(conn)) throw Error(std::string(kBusyReason));
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*report);
}

}  // namespace qb::sync
