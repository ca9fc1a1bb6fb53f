#include "sync/connect.hpp"

#include "sync/replica_rebuild.hpp"

#include "platform/async/blocking.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/legacy/legacy_names.hpp"

namespace qb::sync {

namespace {

// The stored address when it reads as an endpoint address (white space after it allowed).
std::optional<p2p::EndpointAddr> stored_addr(const std::string& text) {
  std::optional<Json> json = try_parse_json(text);
  if (!json) return std::nullopt;
  try {
    return p2p::endpoint_addr_from_json(*json);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

boost::asio::awaitable<p2p::Connection> connect_peer(p2p::Endpoint& endpoint, p2p::EndpointAddr addr,
                                                     std::string alpn) {
  // An endpoint that has just started may not have reached its relay yet, and a device known by
  // its id alone can only be found there.
  if (!endpoint.home_relay()) {
    try {
      co_await async::with_timeout(endpoint.online(), kRelayWait);
    } catch (const std::exception&) {
      // No relays, or none answering: direct addresses only.
    }
  }
  std::vector<std::string> extra;
  if (auto twin = legacy_alpn(alpn)) extra.emplace_back(*twin);
  co_return co_await endpoint.connect(std::move(addr), std::move(alpn), std::move(extra));
}

boost::asio::awaitable<p2p::Connection> connect_device(SyncEndpoint& sync, std::string device_id, std::string alpn,
                                                       std::chrono::seconds limit) {
  Inner& inner = sync.inner();
  p2p::EndpointId id = with_context("bad device id", [&] { return p2p::parse_endpoint_id(device_id); });
  p2p::EndpointAddr addr{id, {}, {}, {}};
  {
    StoreLock held = co_await inner.store->lock();
    // A replica file that does not load, or is gone, is made again first (under the sync lock).
    bool whole = stamp_of(inner.replica_path).exists;
    DeviceStanding standing = DeviceStanding::unknown;
    try {
      if (whole) standing = co_await inner.devices.standing(device_id);
    } catch (const crdt::DamagedReplica&) {
      whole = false;
    }
    if (!whole) {
      crdt::Replica replica = co_await replica_to_read(inner, held);
      standing = standing_in(co_await async::run_blocking(inner.work, [&] { return device_map_of(replica); }), device_id);
    }
    if (standing != DeviceStanding::paired) fail("device {} is not paired with this one", device_id);
    auto peers = co_await async::run_blocking(inner.work, [&] { return held.store().sync_peers(); });
    for (const auto& peer : peers) {
      if (peer.id != device_id) continue;
      // Where it was last reached; the key dialled is always the one asked for, whatever id the
      // stored record names.
      if (auto stored = stored_addr(peer.addr)) {
        addr = *stored;
        addr.id = id;
      }
      break;
    }
  }
  auto dial = [&]() -> boost::asio::awaitable<p2p::Connection> {
    try {
      co_return co_await connect_peer(sync.endpoint(), addr, alpn);
    } catch (Error& e) {
      e.context("could not reach the device");
      throw;
    } catch (const std::exception& e) {
      Error wrapped(e.what());
      wrapped.context("could not reach the device");
      throw wrapped;
    }
  };
  co_return co_await async::with_timeout(dial(), limit, "timed out reaching the device");
}

}  // namespace qb::sync
