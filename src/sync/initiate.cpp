#include "sync/initiate.hpp"

#include "p2p/framing.hpp"
#include "sync/connect.hpp"
#include "sync/rounds.hpp"

namespace qb::sync {

boost::asio::awaitable<SyncReport> sync_with_device(SyncEndpoint& endpoint, std::string device_id) {
  Inner& inner = endpoint.inner();
  p2p::Connection conn = co_await connect_device(endpoint, device_id, kSyncAlpn, kConnectLimit);
  // A device that refuses this one ends the connection, which may already be over by now.
  p2p::BiStream stream = co_await p2p::stream_failure_as("peer closed the stream", conn.open_bi());
  StoreLock store = co_await inner.store->lock();
  SyncGuard guard = co_await acquire_sync_lock(inner.replica_path, inner.work);
  std::exception_ptr failure;
  std::optional<SyncReport> report;
  try {
    report = co_await sync_rounds(inner, device_id, store, guard, stream, true);
  } catch (...) {
    failure = std::current_exception();
  }
  // Every frame of both sides has been read by now: the close ends nothing in flight.
  conn.close(0, "done");
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*report);
}

}  // namespace qb::sync
