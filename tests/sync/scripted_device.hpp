// A device of the sync tests played by the test itself: the sync protocol over our endpoint under
// the device's own key and port, with its store and replica, one frame at a time, so that a test
// acts between any two frames: writes on the other device while its exchange runs, or falls silent
// as a killed process does.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <optional>

#include "core/replica/export.hpp"
#include "core/replica/import.hpp"
#include "p2p/framing.hpp"
#include "platform/async/timeout.hpp"
#include "sync/sync_testing.hpp"
#include "testing/p2p_peer.hpp"

namespace qb::sync::testing {

// How the test's side of one exchange ended: settled in `rounds`, or `error`.
struct ScriptedEnd {
  uint64_t rounds = 0;
  std::string error;
};

// Called before each frame this side writes: its number (from 1), whether it is empty (this side
// has nothing to send), and whether it settles the exchange (an answer that is empty to an empty
// frame: the other side imports on reading it). It runs on the device's own thread: while it
// runs, the device answers nothing, not even the transport's probes.
using BeforeFrame = std::function<void(int frame, bool empty, bool settles)>;

class ScriptedDevice {
 public:
  explicit ScriptedDevice(const Device& self) : self_(self) {
    peer_.call([&]() -> boost::asio::awaitable<void> {
      p2p::EndpointConfig cfg;
      cfg.relay_mode = p2p::RelayMode::Disabled;
      cfg.bind_addr_v4 = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), self.port());
      cfg.secret_key = load_device_key_in(self.home());
      endpoint_ = p2p::Endpoint::bind(peer_.io.get_executor(), cfg);
      co_return;
    });
  }
  ~ScriptedDevice() {
    peer_.call([&]() -> boost::asio::awaitable<void> {
      if (router_) co_await router_->shutdown();
      else co_await endpoint_->close();
      router_.reset();
      endpoint_.reset();
    });
  }

  // Dials `other` and runs one exchange as the first speaker, then closes with 0 "done".
  ScriptedEnd dial(const Device& other, BeforeFrame before) {
    ScriptedEnd end;
    peer_.call(
        [&]() -> boost::asio::awaitable<void> {
          try {
            p2p::EndpointAddr addr;
            addr.id = p2p::parse_endpoint_id(other.id());
            addr.ip_addrs.emplace_back(boost::asio::ip::address_v4::loopback(), other.port());
            p2p::Connection conn = co_await async::with_timeout(endpoint_->connect(addr, "quillbarrow/sync/1"),
                                                                std::chrono::seconds(10));
            p2p::BiStream stream = co_await conn.open_bi();
            end = co_await exchange(stream, true, before);
            conn.close(0, "done");
          } catch (const std::exception& e) {
            end.error = chain_text(e);
          }
        },
        std::chrono::seconds(120));
    return end;
  }

  // Serves the sync protocol on the device's port: the next connection is run as the second
  // speaker, its end handed to `ended`.
  void listen(BeforeFrame before) {
    listening_ = std::move(before);
    peer_.call([&]() -> boost::asio::awaitable<void> {
      // (A coroutine of the device itself: a lambda's captures would not outlive its first suspension.)
      router_ = p2p::Router::builder(*endpoint_)
                    .accept("quillbarrow/sync/1", [this](p2p::Connection conn) { return answer(std::move(conn)); })
                    .spawn();
      co_return;
    });
  }
  // The end of the exchange that listen() served (waiting for it).
  ScriptedEnd accepted() {
    auto f = ended_.get_future();
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return {0, "no exchange ended"};
    return f.get();
  }

 private:
  boost::asio::awaitable<void> answer(p2p::Connection conn) {
    ScriptedEnd end;
    try {
      p2p::BiStream stream = co_await conn.accept_bi();
      end = co_await exchange(stream, false, listening_);
      co_await async::with_timeout(conn.closed(), std::chrono::seconds(10));  // the dialler's "done"
    } catch (const std::exception& e) {
      if (end.error.empty() && !end.rounds) end.error = chain_text(e);
    }
    ended_.set_value(end);
  }

  // The rounds as the program runs them, with its export when the peer's history is in, and its
  // save and import after.
  boost::asio::awaitable<ScriptedEnd> exchange(p2p::BiStream& stream, bool first, const BeforeFrame& before) {
    ScriptedEnd end;
    try {
      crdt::Replica replica = crdt::open_replica(self_.replica_path());
      core::store::Store store = self_.store();
      core::replica::Exported exported = core::replica::begin_export(replica, store);
      crdt::SyncState state;
      // The news once the peer's history is in, saved before it goes out.
      auto put_news = [&] {
        if (exported.done || !crdt::holds_their_heads(replica.doc, state)) return;
        if (core::replica::export_news(replica, store, exported)) crdt::save_replica(replica);
      };
      int frame = 0;
      for (uint64_t round = 1; round <= 200 && !end.rounds; ++round) {
        std::optional<std::string> ours;
        std::vector<uint8_t> theirs;
        if (!first) {
          theirs = co_await p2p::read_message(stream);
          if (!theirs.empty())
            crdt::receive_sync_message(replica, state, {reinterpret_cast<const char*>(theirs.data()), theirs.size()});
        }
        put_news();
        ours = crdt::generate_sync_message(replica, state);
        before(++frame, !ours, !first && !ours && theirs.empty());
        // (A named frame: g++ 12 destroys the temporaries of a conditional inside co_await twice.)
        std::vector<uint8_t> out;
        if (ours) out.assign(ours->begin(), ours->end());
        co_await p2p::write_message(stream, out);
        if (first) {
          theirs = co_await p2p::read_message(stream);
          if (!theirs.empty())
            crdt::receive_sync_message(replica, state, {reinterpret_cast<const char*>(theirs.data()), theirs.size()});
        }
        if (!ours && theirs.empty()) end.rounds = round;
      }
      if (!end.rounds) throw Error("did not settle");
      stream.finish();
      crdt::save_replica(replica);
      core::replica::import_exchanged(replica, store, exported, true);
    } catch (const std::exception& e) {
      end.error = chain_text(e);
    }
    co_return end;
  }

  const Device& self_;
  qb::testing::Peer peer_;
  std::optional<p2p::Endpoint> endpoint_;
  std::optional<p2p::Router> router_;
  BeforeFrame listening_;
  std::promise<ScriptedEnd> ended_;
};

}  // namespace qb::sync::testing
