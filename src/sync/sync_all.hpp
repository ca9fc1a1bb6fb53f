// Syncing with the paired devices from this side: one device under the 120 s limit with its
// outcome recorded in sync_peers, every device in turn, and the same again at a fixed period for
// as long as the endpoint runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sync/report.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::sync {

inline constexpr std::chrono::seconds kDeviceSyncLimit{120};

// sync_with_device within 120 s ("sync timed out", the abandoned sync releasing what it held),
// then its outcome recorded for the device (a success sets last_sync_at and clears last_error, a
// failure sets last_error to its full text; a device without a row changes nothing). Returns the
// report or throws the sync's error; when the recording fails, its error instead.
boost::asio::awaitable<SyncReport> sync_with_timeout(SyncEndpoint& endpoint, std::string device_id);

// One pass: every device of the device map that is neither revoked, nor this device, nor on the
// session-only list, synced one after another in the map's order. Throws only when the device
// map cannot be read (then nobody is contacted).
boost::asio::awaitable<std::vector<DeviceOutcome>> sync_all(SyncEndpoint& endpoint);

// A pass every `period` (the first one a period after the start, each later one a period after
// the previous one ended) until the endpoint is gone or stop() is called.
class PeriodicSync {
 public:
  // Asks the task to end at its next wake-up (at once when it is sleeping).
  void stop();

 private:
  friend std::shared_ptr<PeriodicSync> start_periodic_sync(const std::shared_ptr<SyncEndpoint>&,
                                                           std::chrono::steady_clock::duration);
  struct State;
  std::shared_ptr<State> state_;
};

// Starts the periodic task on the endpoint's executor and returns its handle at once. The task
// keeps only a weak reference to the endpoint; dropping the handle does not stop it.
std::shared_ptr<PeriodicSync> start_periodic_sync(const std::shared_ptr<SyncEndpoint>& endpoint,
                                                  std::chrono::steady_clock::duration period);

}  // namespace qb::sync
