/*
 * Runs device syncs started from this side and records how each one ended. A periodic task calls
 * sync_all(), which takes the device list under the store lock, lets the lock go and passes the
 * ids one by one to sync_with_timeout(). The store lock is taken again there to write the result.
 * The task and its handle share a small state through which it is stopped.
 */
#include "sync/sync_all.hpp"

#include "sync/pending_pairings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/replica/devices.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/timeout.hpp"
#include "platform/fs/files.hpp"
#include "sync/initiate.hpp"
#include "sync/replica_rebuild.hpp"

namespace qb::sync {

namespace asio = boost::asio;

boost::asio::awaitable<SyncReport> sync_with_timeout(SyncEndpoint& endpoint, std::string device_id) {
  Inner& inner = endpoint.inner();
  std::optional<SyncReport> report;
  std::optional<Error> failure;
  try {
    report = co_await async::with_timeout(sync_with_device(endpoint, device_id), kDeviceSyncLimit, "sync timed out");
  } catch (const std::exception&) {
    // Kept for later because a coroutine cannot co_await inside a catch handler, and the recording
    // below has to.
    failure = as_error(std::current_exception());
  }
  // Taken only after the sync has ended, since the sync needs the same mutex for itself.
  StoreLock held = co_await inner.store->lock();
  std::optional<std::string> text;
  if (failure) text = failure->chain_text();
  co_await async::run_blocking(inner.work, [&] { held.store().sync_peer_result(device_id, text); });
  if (failure) throw *failure;
  co_return std::move(*report);
}


boost::asio::awaitable<std::vector<DeviceOutcome>> sync_all(SyncEndpoint& endpoint) {
  Inner& inner = endpoint.inner();
  std::vector<std::string> ids;
  {
    // The block ends the hold on the store before the loop, where each sync locks it anew; holding
    // on would block them all.
    StoreLock held = co_await inner.store->lock();
    crdt::Replica replica = co_await replica_to_read(inner, held);
    auto entries = co_await async::run_blocking(inner.work, [&] { return core::replica::list_devices(replica); });
    for (const auto& e : entries) {
      if (!e.revoked_at && e.id != inner.id) ids.push_back(e.id);
    }
  }
  auto session_only = load_session_only(inner.replica_path);
  std::vector<DeviceOutcome> outcomes;
  for (const auto& id : ids) {
    if (std::find(session_only.begin(), session_only.end(), id) != session_only.end()) continue;
    // (Each result is a named value before it goes into a record: g++ 12 mishandles a co_await
    // inside a braced initializer.)
    std::exception_ptr failure;
    std::optional<SyncReport> report;
    try {
      report = co_await sync_with_timeout(endpoint, id);
    } catch (const std::exception&) {
      // One device's failure becomes its outcome, and the pass goes on to the next.
      failure = std::current_exception();
    }
    if (report) outcomes.push_back(DeviceOutcome{id, std::move(*report)});
    else outcomes.push_back(DeviceOutcome{id, as_error(failure)});
  }
  co_return outcomes;
}

// Owned by both the handle and the running task, so it lasts until the later of the two lets go.
struct PeriodicSync::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool stopped = false;
};

// Posted so that the timer is touched on its own executor. Cancelling affects only a pending wait,
// so the flag is what ends the task: if a pass is running, it is read after that pass and one
// further period.
void PeriodicSync::stop() {
  auto state = state_;
  asio::post(state->timer.get_executor(), [state] {
    state->stopped = true;
    state->timer.cancel();
  });
}

std::shared_ptr<PeriodicSync> start_periodic_sync(const std::shared_ptr<SyncEndpoint>& endpoint,
                                                  std::chrono::steady_clock::duration period) {
  auto handle = std::make_shared<PeriodicSync>();
  auto ex = endpoint->inner().io;
  handle->state_ = std::make_shared<PeriodicSync::State>(ex);
  std::weak_ptr<SyncEndpoint> weak = endpoint;
  // The lambda captures nothing: its arguments are copied into the coroutine's frame, whereas
  // captures would die with the temporary lambda.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<PeriodicSync::State> state, std::weak_ptr<SyncEndpoint> weak,
         std::chrono::steady_clock::duration period) -> asio::awaitable<void> {
        for (;;) {
          state->timer.expires_after(period);
          boost::system::error_code ec;
          // A cancelled wait returns here through `ec` instead of throwing, and `stopped` decides
          // what follows.
          co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (state->stopped) co_return;
          // The strong reference lasts for one pass and is dropped before the next sleep, so a
          // waiting task does not keep the endpoint alive.
          auto strong = weak.lock();
          if (!strong || strong->endpoint().is_closed()) co_return;
          try {
            co_await sync_all(*strong);
          } catch (const std::exception&) {
            // Each device's outcome is recorded already; a pass that could not start says nothing.
          }
        }
      }(handle->state_, weak, period),
      asio::detached);
  return handle;
}

}  // namespace qb::sync
