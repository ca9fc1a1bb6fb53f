// The microbrowser's events as phones see them: republished live to every session-server
// connection, and recorded for the current run so that a phone that connects mid-run can replay it
// (of a run's page images only the latest is kept). Nothing of it is stored on disk.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/json/json.hpp"
#include "remote/broadcast.hpp"

namespace qb::remote::server {

inline constexpr size_t kMicrobrowserRoom = 256;

class MicrobrowserHub {
 public:
  MicrobrowserHub() : broadcast_(kMicrobrowserRoom) {}

  // Records and publishes one event, under the hub's lock so that the record's order is the
  // published order. Never fails.
  void record(const Json& event);
  // The recorded events, oldest first.
  std::vector<Json> snapshot() const;
  Broadcast<Json>::Receiver subscribe() const { return broadcast_.subscribe(); }

 private:
  mutable std::mutex m_;
  Broadcast<Json> broadcast_;
  std::vector<Json> recorded_;
  bool clear_on_run_start_ = true;
};

inline std::shared_ptr<MicrobrowserHub> new_microbrowser_hub() { return std::make_shared<MicrobrowserHub>(); }
inline void record_microbrowser_event(MicrobrowserHub& hub, const Json& event) { hub.record(event); }
inline std::vector<Json> snapshot_shared_list(const MicrobrowserHub& hub) { return hub.snapshot(); }
inline Broadcast<Json>::Receiver subscribe_microbrowser(const MicrobrowserHub& hub) { return hub.subscribe(); }

}  // namespace qb::remote::server
