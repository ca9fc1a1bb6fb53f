// Peers that misbehave against a real `qb sync listen` or `qb sync now`: strangers announcing huge
// frames, a paired peer that stalls mid-frame, garbage frames, a peer that never settles. Each
// gives its text, costs little and changes nothing.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <iostream>

#include "crdt/sync.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/framing.hpp"
#include "platform/async/timeout.hpp"
#include "platform/crypto/ids.hpp"
#include "sync/scripted_device.hpp"
#include "sync/sync_testing.hpp"
#include "testing/p2p_peer.hpp"

namespace qb::sync::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using qb::testing::Peer;

// Records `peer` in `d`'s device map and sync_peers as pairing would, under `name`.
void pair_with_peer(const Device& d, const Peer& peer, const std::string& name, const std::string& addr_json) {
  crdt::Replica replica = crdt::open_replica(d.replica_path());
  core::replica::add_device(replica, d.id(), d.name(), now());
  core::replica::add_device(replica, peer.id(), name, now());
  crdt::save_replica(replica);
  d.store().upsert_sync_peer(peer.id(), addr_json);
}

std::string device_state(const Device& d) {
  return qb::testing::read_file(d.replica_path()) + d.tables();
}

p2p::EndpointAddr addr_of(const Device& d) {
  p2p::EndpointAddr addr;
  addr.id = p2p::parse_endpoint_id(d.id());
  addr.ip_addrs.emplace_back(asio::ip::address_v4::loopback(), d.port());
  return addr;
}

// One handshake that `d` refuses (a protocol it does not serve). Its TLS library is loaded at the
// first connection, a cost of any first peer: memory measured after this is what the hostile
// peers cost.
void first_handshake(const Device& d) {
  Peer warm;
  warm.call([&]() -> asio::awaitable<void> {
    p2p::Endpoint ep = warm.endpoint(std::nullopt);
    try {
      co_await async::with_timeout(ep.connect(addr_of(d), "warm-up/0"), 10s);
    } catch (const Error&) {
    }
    co_await ep.close();
  });
}

// 64 MiB announced, `sent` bytes of it sent.
std::vector<uint8_t> huge_frame_start(size_t sent) {
  std::vector<uint8_t> bytes{0x04, 0x00, 0x00, 0x00};
  bytes.resize(4 + sent, 0x5a);
  return bytes;
}

TEST(SyncHostile, FiftyStrangersWithHugeFramesCostLittleAndBlockNobody) {
  Device a("alpha"), b("beta");
  pair(a, b);
  add_goal(a, "kept safe", 3);
  add_goal(b, "still synced", 3);
  std::string before = device_state(a);
  Background listen(a, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  first_handshake(a);
  long base = listen.peak_kib();

  Peer hostile;
  // Fifty connections at once, each announcing a 64 MiB frame, sending 256 KiB of it and stalling.
  auto attack = [&](std::vector<p2p::Endpoint>& eps, std::vector<std::string>& ends) -> asio::awaitable<void> {
    auto one = [&](size_t i) -> asio::awaitable<void> {
      std::string end;
      try {
        p2p::Connection conn = co_await async::with_timeout(eps[i].connect(addr_of(a), "quillbarrow/sync/1"), 10s);
        p2p::BiStream st = co_await conn.open_bi();
        co_await st.write_all(huge_frame_start(256 * 1024));
        end = (co_await async::with_timeout(conn.closed(), 10s)).text();
      } catch (const Error& e) {
        end = e.chain_text();
      }
      ends.push_back(end);
    };
    auto ex = co_await asio::this_coro::executor;
    for (size_t i = 0; i < eps.size(); ++i) asio::co_spawn(ex, one(i), asio::detached);
    while (ends.size() < eps.size()) {
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  std::vector<p2p::Endpoint> eps;
  std::vector<std::string> ends;
  hostile.call([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) eps.push_back(hostile.endpoint(std::nullopt));
    co_await attack(eps, ends);
  });
  for (const auto& end : ends) EXPECT_TRUE(contains(end, "closed by peer: 2 (not paired)")) << end;
  long grown = listen.peak_kib() - base;
  EXPECT_LT(grown, 8 * 1024) << "peak memory grew by " << grown << " KiB";
  std::cout << "listener peak memory grew by " << grown << " KiB for 50 strangers\n";

  // Again, with the paired device syncing meanwhile: it gets through at once.
  ends.clear();
  auto flood = std::async(std::launch::async, [&] {
    hostile.call([&]() -> asio::awaitable<void> { co_await attack(eps, ends); });
  });
  auto start = std::chrono::steady_clock::now();
  auto r = b.qb({"sync", "now"});
  auto took = std::chrono::steady_clock::now() - start;
  flood.get();
  EXPECT_EQ(r.out, "✓ alpha\n") << r.err;
  EXPECT_LT(took, 5s);
  EXPECT_EQ(listen.stop(), 0) << listen.err();
  EXPECT_EQ(a.tables(), b.tables());
  EXPECT_TRUE(contains(a.tables(), "still synced step 2"));
  EXPECT_NE(device_state(a), before);  // the paired sync, not the strangers
  hostile.call([&]() -> asio::awaitable<void> {
    for (auto& ep : eps) co_await ep.close();
  });
}

TEST(SyncHostile, APairedPeerStallingMidFrameCostsOnlyWhatItSent) {
  Device a("alpha");
  Peer peer;
  pair_with_peer(a, peer, "staller", "{\"id\":\"" + peer.id() + "\",\"addrs\":[]}");
  add_goal(a, "not for the staller", 3);
  std::string before = device_state(a);
  Background listen(a, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  first_handshake(a);
  long base = listen.peak_kib();

  p2p::Endpoint ep;
  p2p::Connection conn;
  peer.call([&]() -> asio::awaitable<void> {
    ep = peer.endpoint(peer.key);
    conn = co_await async::with_timeout(ep.connect(addr_of(a), "quillbarrow/sync/1"), 10s);
    p2p::BiStream st = co_await conn.open_bi();
    co_await st.write_all(huge_frame_start(1024 * 1024));
    // Stall with the stream open for a while.
    asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
    co_await t.async_wait(asio::use_awaitable);
  });
  long grown = listen.peak_kib() - base;
  EXPECT_LT(grown, 8 * 1024) << "peak memory grew by " << grown << " KiB";
  std::cout << "listener peak memory grew by " << grown << " KiB for 1 MiB sent of a 64 MiB frame\n";
  peer.call([&]() -> asio::awaitable<void> {
    conn.close(7, "gone");
    co_await ep.close();
  });
  // The listener gives up on the frame, records why, and changes nothing.
  EXPECT_TRUE(qb::testing::poll_until([&] { return a.sql("SELECT last_error FROM sync_peers") != "\n"; }, 5s));
  EXPECT_EQ(a.sql("SELECT substr(last_error, 1, 24) FROM sync_peers"), "peer closed the stream: \n");
  EXPECT_EQ(listen.stop(), 0);
  EXPECT_EQ(device_state(a), before);
}

TEST(SyncHostile, GarbageFramesGiveTheDecodingErrorAndChangeNothing) {
  Device a("alpha");
  Peer peer;
  p2p::Endpoint ep;
  p2p::Router router;
  peer.call([&]() -> asio::awaitable<void> {
    ep = peer.endpoint(peer.key);
    router = p2p::Router::builder(ep)
                 .accept("quillbarrow/sync/1",
                         [](p2p::Connection conn) -> asio::awaitable<void> {
                           p2p::BiStream st = co_await conn.accept_bi();
                           co_await p2p::read_message(st);
                           std::string junk = "\x42not a sync message at all";
                           co_await p2p::write_message(st, std::vector<uint8_t>(junk.begin(), junk.end()));
                           co_await async::with_timeout(conn.closed(), 10s);
                         })
                 .spawn();
    co_return;
  });
  uint16_t port = ep.bound_sockets().at(0).port();
  // The peer picked a name with a terminal escape in it.
  pair_with_peer(a, peer, "fa\x1b[31mke",
                 "{\"id\":\"" + peer.id() + "\",\"addrs\":[{\"Ip\":\"127.0.0.1:" + std::to_string(port) + "\"}]}");
  add_goal(a, "kept", 2);
  std::string before = device_state(a);
  auto r = a.qb({"sync", "now"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.rfind("✗ fa\xEF\xBF\xBD[31mke: decoding sync message: ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(device_state(a), before);
  EXPECT_EQ(a.sql("SELECT substr(last_error, 1, 23) FROM sync_peers"), "decoding sync message: \n");
  peer.call([&]() -> asio::awaitable<void> { co_await router.shutdown(); });
}

TEST(SyncHostile, APeerThatNeverSettlesEndsAfter200Rounds) {
  Device a("alpha");
  Peer peer;
  pair_with_peer(a, peer, "chatterbox", "{\"id\":\"" + peer.id() + "\",\"addrs\":[]}");
  add_goal(a, "kept", 2);
  std::string before = device_state(a);
  Background listen(a, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();

  // A well-formed message naming heads the listener never has: it always has something to say.
  crdt::SyncMessage m;
  crdt::Hash head{};
  random_bytes(head.data(), head.size());
  m.heads = {head};
  std::string text = crdt::encode_sync_message(m);
  std::vector<uint8_t> message(text.begin(), text.end());
  size_t rounds = 0;
  std::string end;
  peer.call([&]() -> asio::awaitable<void> {
    p2p::Endpoint ep = peer.endpoint(peer.key);
    p2p::Connection conn = co_await async::with_timeout(ep.connect(addr_of(a), "quillbarrow/sync/1"), 10s);
    p2p::BiStream st = co_await conn.open_bi();
    try {
      for (;;) {
        co_await p2p::write_message(st, message);
        co_await async::with_timeout(p2p::read_message(st), 10s);
        ++rounds;
      }
    } catch (const Error& e) {
      end = e.chain_text();
    }
    co_await ep.close();
  });
  EXPECT_EQ(rounds, 200u);  // no 201st answer
  // The listener ends the stream and then the connection; which of the two the peer notices
  // first depends on how the last packets arrive.
  EXPECT_TRUE(end.rfind("peer closed the stream: ", 0) == 0 || end == "connection lost: closed by peer: 1 (sync failed)")
      << end;
  EXPECT_TRUE(qb::testing::poll_until([&] { return a.sql("SELECT last_error FROM sync_peers") != "\n"; }, 5s));
  EXPECT_EQ(a.sql("SELECT last_error FROM sync_peers"), "sync did not settle after 200 rounds\n");
  EXPECT_EQ(listen.stop(), 0);
  EXPECT_EQ(device_state(a), before);
}

// A paired device that falls silent mid-exchange, as a killed or frozen process does: no frame,
// not even the transport's acknowledgements. While the listener still waits on it, another device
// is told the listener is busy syncing; once the connection's idle time has passed, the listener
// records why and takes the next sync.
TEST(SyncHostile, AnInitiatorFallingSilentMidExchangeHoldsTheListenerOnlyUntilItsIdleTime) {
  Device a("alpha"), b("beta"), c("gamma");
  pair(a, b);
  pair(a, c);
  add_goal(b, "from the silent one", 2);
  add_goal(c, "from gamma", 2);
  Background listen(a, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  std::promise<void> silent, revive;
  std::shared_future<void> revived = revive.get_future().share();
  ScriptedDevice beta(b);
  auto dialled = std::async(std::launch::async, [&] {
    return beta.dial(a, [&](int frame, bool, bool) {
      if (frame != 2) return;
      silent.set_value();
      revived.wait();
    });
  });
  silent.get_future().wait();
  const auto gone = std::chrono::steady_clock::now();

  auto busy = c.qb({"sync", "now"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.out, "✗ alpha: the device is busy syncing\n");
  const std::string beta_error = "SELECT last_error FROM sync_peers WHERE id = '" + b.id() + "'";
  EXPECT_TRUE(qb::testing::poll_until([&] { return a.sql(beta_error) != "\n"; }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 25s);
  EXPECT_EQ(a.sql(beta_error), "peer closed the stream: connection lost: timed out\n");
  auto after = c.qb({"sync", "now"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "✓ alpha\n");
  EXPECT_TRUE(contains(a.tables(), "from gamma step 1"));
  EXPECT_FALSE(contains(a.tables(), "from the silent one"));

  revive.set_value();
  EXPECT_NE(dialled.get().error, "");
  EXPECT_EQ(listen.stop(), 0);
}

// What a stranger on the pair protocol saw: how its connection ended and after how long.
struct PairAttempt {
  std::string first;
  std::chrono::steady_clock::duration second{};
};

// Connects to `d` on the pair protocol from a new endpoint of `peer`, sends `bytes` and waits
// (up to 40 s) for the connection to be closed.
asio::awaitable<PairAttempt> pair_attempt(Peer& peer, const Device& d, std::vector<uint8_t> bytes) {
  const auto start = std::chrono::steady_clock::now();
  PairAttempt out;
  p2p::Endpoint ep = peer.endpoint(std::nullopt);
  try {
    p2p::Connection conn = co_await async::with_timeout(ep.connect(addr_of(d), "quillbarrow/pair/1"), 10s);
    p2p::BiStream st = co_await conn.open_bi();
    co_await st.write_all(bytes);
    p2p::CloseInfo info = co_await async::with_timeout(conn.closed(), 40s);
    out.first = info.text();
  } catch (const Error& e) {
    out.first = e.chain_text();
  }
  out.second = std::chrono::steady_clock::now() - start;
  co_await ep.close();
  co_return out;
}

// The pair protocol answers anyone who knows the endpoint id: a frame announcing 64 MiB, 100 KiB
// of junk, and a stream that stalls are each closed without a reply within the 30 s deadline, the
// listener's memory stays flat, and the code shown stays usable.
TEST(SyncHostile, PairProtocolStrangersAreCutOffAndTheCodeStaysUsable) {
  Device a("alpha"), b("beta");
  Background pair(a, {"sync", "pair"});
  ASSERT_TRUE(pair.wait_for("minutes)…\n")) << pair.err();
  const std::string out = pair.out();
  const std::string marker = "  qb sync join ";
  const auto at = out.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string code = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
  first_handshake(a);
  long base = pair.peak_kib();

  Peer hostile;
  std::vector<uint8_t> junk(100 * 1024);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<uint8_t> oversized{0x00, 0x01, 0x00, 0x01};  // 64 KiB + 1 announced
  oversized.resize(4 + 1000, '{');
  const std::vector<std::vector<uint8_t>> attempts = {
      huge_frame_start(64 * 1024), junk, oversized,
      {0x00, 0x00},  // then nothing: stalls inside the length
  };
  std::vector<PairAttempt> ends;
  hostile.call(
      [&]() -> asio::awaitable<void> {
        for (const auto& bytes : attempts) ends.push_back(co_await pair_attempt(hostile, a, bytes));
      },
      120s);
  ASSERT_EQ(ends.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(contains(ends[i].first, "closed by peer: 1 (pairing failed)")) << ends[i].first;
    EXPECT_LT(ends[i].second, 5s);
  }
  // The stalled connection ends at the listener's 30 s deadline, which is also the connection's
  // idle time-out: whichever fires first ends it.
  EXPECT_TRUE(contains(ends[3].first, "closed by peer: 1 (pairing failed)") || ends[3].first == "timed out")
      << ends[3].first;
  EXPECT_GE(ends[3].second, 29s);
  EXPECT_LT(ends[3].second, 35s);
  long grown = pair.peak_kib() - base;
  EXPECT_LT(grown, 4 * 1024) << "peak memory grew by " << grown << " KiB";

  auto join = b.qb({"sync", "join", code});
  EXPECT_EQ(join.status, 0) << join.err;
  EXPECT_TRUE(pair.wait_for("✓ Paired with beta and synced.\n", 10s)) << pair.out();
}

}  // namespace
}  // namespace qb::sync::testing
