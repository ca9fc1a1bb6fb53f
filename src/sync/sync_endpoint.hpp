// This device's sync endpoint: its peer-to-peer endpoint (identity from device.key, port from the
// `port` file, relays from [sync]), the router that serves the pair and sync protocols under their
// current and legacy names, and the state their handlers share.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "p2p/endpoint.hpp"
#include "sync/device_map.hpp"
#include "sync/listening.hpp"
#include "sync/pending_pairings.hpp"
#include "sync/shared_store.hpp"

namespace qb::sync {

inline constexpr const char* kSyncAlpn = "quillbarrow/sync/1";
inline constexpr const char* kPairAlpn = "quillbarrow/pair/1";

// The moments of a device sync, for a test to act at (to stop a side as a kill would, or to
// write beside it): before a frame goes out and after one came in (with its number in the session,
// from 1), once the store's news is in the replica, after the replica's save and after the import
// that follow the settled rounds, and on the answering side once the connecting side's close came.
enum class SyncStep { sending, received, exported, saved, imported, closed };
// Called on the endpoint's executor; whatever it throws ends the sync there as a failure would.
using SyncStepHook = std::function<void(SyncStep step, int frame, bool first_speaker)>;

// What the protocol handlers of one endpoint share. Only `store` and `devices` change after the
// start; every coroutine using it runs on the endpoint's executor.
struct Inner {
  std::filesystem::path replica_path;  // replica.automerge in the sync folder
  p2p::EndpointId endpoint_id;
  std::string id;    // endpoint_id as 64 lower-case hex digits
  std::string name;  // sync.device_name, else the computer's name
  // The token pairing codes carry: only when own relays are configured.
  std::optional<std::string> relay_token;
  std::shared_ptr<SharedStore> store;
  boost::asio::any_io_executor io;    // the endpoint's executor: every handler runs there
  boost::asio::any_io_executor work;  // the pool for store and replica work
  DeviceMapCache devices;             // the replica's device map, for the pairing check
  PendingPairings pending;            // the codes this process issued
  SyncStepHook step_hook{};           // none outside tests
};

// "Inner { id: \"…\", name: \"…\", .. }": never the token, the store or pending pairings.
std::string debug_text(const Inner& inner);

// One running endpoint with its router and shared state; commands borrow it, the periodic sync
// keeps only a weak reference.
class SyncEndpoint {
 public:
  SyncEndpoint(p2p::Router router, std::shared_ptr<Inner> inner, std::shared_ptr<ListeningMark> published = {})
      : router_(std::move(router)), inner_(std::move(inner)), published_(std::move(published)) {}
  const p2p::Endpoint& endpoint() const { return router_.endpoint(); }
  p2p::Endpoint& endpoint() { return const_cast<p2p::Endpoint&>(router_.endpoint()); }
  Inner& inner() const { return *inner_; }
  const std::shared_ptr<Inner>& shared_inner() const { return inner_; }

  // Stops accepting, closes the endpoint and waits for that; at once when already stopped. Never
  // fails.
  boost::asio::awaitable<void> shutdown();

 private:
  p2p::Router router_;
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<ListeningMark> published_;  // let go at the shutdown
  bool stopped_ = false;
};

// Where and how an endpoint starts.
struct SyncStart {
  std::filesystem::path data_dir;
  core::SyncConfig sync;
  boost::asio::any_io_executor io;    // the endpoint's executor: one thread or strand
  boost::asio::any_io_executor work;  // blocking work
  // The IPv4 address the socket binds (0.0.0.0 by default); the port comes from `port`.
  std::optional<boost::asio::ip::address_v4> bind_address;
  // Further protocols served beside pairing and sync (the team protocol), each under its legacy
  // name too, registered after those two.
  std::vector<std::pair<std::string, p2p::Router::Handler>> extra_protocols;
  // For an endpoint that runs until the user stops it: its address is published for this data
  // folder's other processes (listening.hpp), unless another one publishes already.
  bool publish = false;
};

// Starts the endpoint: makes the sync folder, loads or makes the device key, builds the relays
// and roots, binds (the saved port, else any free port, which is then saved in `port`), and
// starts serving. Returns once the router serves. Throws load_device_key's errors, the relay
// settings' errors, "starting sync endpoint" over a failed bind, and file errors.
std::shared_ptr<SyncEndpoint> start_sync_endpoint(const SyncStart& start, std::shared_ptr<SharedStore> store);

// start_sync_endpoint for this process's data folder and config.toml, bound on 0.0.0.0.
std::shared_ptr<SyncEndpoint> sync_listen(std::shared_ptr<SharedStore> store, boost::asio::any_io_executor io,
                                          boost::asio::any_io_executor work);

}  // namespace qb::sync
