// Starting a sync endpoint in this process: the sync folder, key and port files, the shared state,
// the protocol names it answers, the device list and the paired-device watch.
#include <gtest/gtest.h>

#include "p2p/endpoint.hpp"
#include "platform/async/timeout.hpp"
#include "sync/devices.hpp"
#include "sync/sync_endpoint.hpp"
#include "sync/sync_testing.hpp"
#include "sync/watch.hpp"
#include "testing/scoped_env.hpp"

namespace qb::sync {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Loop;

// A sync endpoint of `home` on 127.0.0.1, with its own store.
std::shared_ptr<SyncEndpoint> start(Loop& loop, const fs::path& home, core::SyncConfig sync = {}) {
  sync.relay = sync.relay_urls.empty() ? false : sync.relay;
  SyncStart s{home, sync, loop.ex(), loop.work(), asio::ip::address_v4::loopback()};
  auto store = std::make_shared<SharedStore>(core::store::Store::open(home / "quillbarrow.db"));
  return start_sync_endpoint(s, store);
}

uint16_t bound_port(const SyncEndpoint& e) { return e.endpoint().bound_sockets().at(0).port(); }

TEST(SyncEndpointStart, MakesFolderKeyAndPortAndKeepsItsIdentity) {
  qb::testing::TempDir home;
  Loop loop;
  loop.run([&]() -> asio::awaitable<void> {
    auto first = start(loop, home.path());
    const Inner& inner = first->inner();
    EXPECT_EQ(inner.id.size(), 64u);
    EXPECT_EQ(inner.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(inner.replica_path, home.path() / "sync" / "replica.automerge");
    EXPECT_EQ(fs::file_size(home.path() / "sync" / "device.key"), 32u);
    EXPECT_EQ(qb::testing::read_file(home.path() / "sync" / "port"), std::to_string(bound_port(*first)));
    EXPECT_FALSE(fs::exists(inner.replica_path));  // only its path is formed
    std::string id = inner.id;
    co_await first->shutdown();
    co_await first->shutdown();  // a second stop returns at once
    auto second = start(loop, home.path());
    EXPECT_EQ(second->inner().id, id);
    co_await second->shutdown();
  });
}

TEST(SyncEndpointStart, SavedPortIsUsedWhenItReads) {
  struct Case {
    std::string content;  // {} stands for a free port
    bool used;            // the saved port is the one bound
    bool rewritten;       // the file then holds the bound port
  } cases[] = {
      {"  {}\n", true, false}, {"+{}", true, false}, {"-{}", false, true}, {"65536", false, true},
      {"12ab", false, true},   {"", false, true},    {"0", false, false},
  };
  for (const auto& c : cases) {
    qb::testing::TempDir home;
    uint16_t port = testing::free_udp_port();
    std::string content = c.content;
    if (auto at = content.find("{}"); at != std::string::npos) content.replace(at, 2, std::to_string(port));
    qb::testing::write_file(home.path() / "sync" / "port", content);
    Loop loop;
    loop.run([&]() -> asio::awaitable<void> {
      auto e = start(loop, home.path());
      EXPECT_EQ(bound_port(*e) == port, c.used) << c.content;
      std::string after = qb::testing::read_file(home.path() / "sync" / "port");
      EXPECT_EQ(after, c.rewritten ? std::to_string(bound_port(*e)) : content) << c.content;
      co_await e->shutdown();
    });
  }
  // A saved port that is taken: another one is bound and the file keeps the old number.
  qb::testing::TempDir home;
  Loop loop;
  asio::ip::udp::socket busy(loop.io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string taken = std::to_string(busy.local_endpoint().port());
  qb::testing::write_file(home.path() / "sync" / "port", taken);
  loop.run([&]() -> asio::awaitable<void> {
    auto e = start(loop, home.path());
    EXPECT_NE(std::to_string(bound_port(*e)), taken);
    EXPECT_EQ(qb::testing::read_file(home.path() / "sync" / "port"), taken);
    co_await e->shutdown();
  });
}

TEST(SyncEndpointStart, SharedStateShowsNoSecretsAndTokenOnlyWithOwnRelays) {
  qb::testing::ScopedEnv env;
  env.set("QUILLBARROW_RELAY_TOKEN", std::nullopt);
  qb::testing::TempDir home;
  Loop loop;
  loop.run([&]() -> asio::awaitable<void> {
    core::SyncConfig sync;
    sync.device_name = "desk \"one\"";
    sync.relay_token = "s3cret-token";
    auto plain = start(loop, home.path(), sync);
    EXPECT_EQ(plain->inner().relay_token, std::nullopt);
    EXPECT_EQ(debug_text(plain->inner()),
              "Inner { id: \"" + plain->inner().id + "\", name: \"desk \\\"one\\\"\", .. }");
    co_await plain->shutdown();
    // Relays off with own relays configured: the URLs are still checked and the token kept.
    sync.relay = false;
    sync.relay_urls = {"https://relay.example.com"};
    auto off = start(loop, home.path(), sync);
    EXPECT_EQ(off->inner().relay_token, "s3cret-token");
    EXPECT_EQ(debug_text(off->inner()).find("s3cret"), std::string::npos);
    co_await off->shutdown();
    sync.relay_urls = {"http://relay.example.com"};
    EXPECT_EQ(co_await testing::awaited_error_of([&]() -> asio::awaitable<void> {
                start(loop, home.path(), sync);
                co_return;
              }()),
              "sync.relay_urls: http://relay.example.com must use https:// (plain http only for a relay on this "
              "computer)");
  });
}

// Both protocol names of sync reach the sync handler (a stranger is told "not paired"); both names
// of pairing reach the pairing handler (a frame over its cap is cut off); other names are refused
// in the handshake.
TEST(SyncEndpointStart, AnswersTheSyncAndPairNamesAndTheirLegacyTwins) {
  qb::testing::TempDir home;
  Loop loop;
  loop.run([&]() -> asio::awaitable<void> {
    auto e = start(loop, home.path());
    p2p::EndpointConfig cfg;
    cfg.relay_mode = p2p::RelayMode::Disabled;
    cfg.bind_addr_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    p2p::Endpoint stranger = p2p::Endpoint::bind(loop.ex(), cfg);
    p2p::EndpointAddr addr = e->endpoint().addr();
    // How the endpoint ends a connection on `alpn`: the close arrives during or after the handshake.
    auto close_text = [&](std::string alpn) -> asio::awaitable<std::string> {
      try {
        p2p::Connection conn = co_await async::with_timeout(stranger.connect(addr, alpn), 5s);
        EXPECT_EQ(conn.alpn(), alpn);
        if (alpn.find("pair") != std::string::npos) {
          p2p::BiStream st = co_await conn.open_bi();
          const std::vector<uint8_t> huge{0x04, 0x00, 0x00, 0x00};
          co_await st.write_all(huge);
        }
        co_return (co_await async::with_timeout(conn.closed(), 5s)).text();
      } catch (const Error& e) {
        co_return e.causes().empty() ? e.message() : e.causes().back();
      }
    };
    for (std::string alpn : {"quillbarrow/sync/1", "wendlemoor/sync/1", "quillbarrow/pair/1", "wendlemoor/pair/1"}) {
      EXPECT_EQ(co_await close_text(alpn), alpn.find("sync") != std::string::npos
                                               ? "closed by peer: 2 (not paired)"
                                               : "closed by peer: 1 (pairing failed)")
          << alpn;
    }
    std::string refused = co_await testing::awaited_error_of(async::with_timeout(stranger.connect(addr, "quillbarrow/team/1"), 5s));
    EXPECT_NE(refused, "");
    co_await stranger.close();
    co_await e->shutdown();
  });
}

// The pairing check reads the replica file only when it changed since the last look.
TEST(SyncEndpointStart, StrangersCostNoReplicaLoad) {
  qb::testing::TempDir home;
  Loop loop;
  loop.run([&]() -> asio::awaitable<void> {
    auto e = start(loop, home.path());
    Inner& inner = e->inner();
    crdt::Replica replica = crdt::open_replica(inner.replica_path);
    core::replica::add_device(replica, inner.id, "me", now());
    crdt::save_replica(replica);
    p2p::EndpointConfig cfg;
    cfg.relay_mode = p2p::RelayMode::Disabled;
    cfg.bind_addr_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    p2p::Endpoint stranger = p2p::Endpoint::bind(loop.ex(), cfg);
    auto knock = [&]() -> asio::awaitable<void> {
      co_await testing::awaited_error_of([&]() -> asio::awaitable<void> {
        p2p::Connection conn = co_await async::with_timeout(stranger.connect(e->endpoint().addr(), kSyncAlpn), 5s);
        co_await async::with_timeout(conn.closed(), 5s);
      }());
    };
    co_await knock();
    size_t loads = inner.devices.loads();
    for (int i = 0; i < 10; ++i) co_await knock();
    EXPECT_EQ(inner.devices.loads(), loads);
    EXPECT_EQ(co_await inner.devices.standing(inner.id), DeviceStanding::paired);
    // Another process changes the file: the next look reads it once.
    core::replica::revoke_device(replica, inner.id, now());
    crdt::save_replica(replica);
    co_await knock();
    co_await knock();
    EXPECT_EQ(inner.devices.loads(), loads + 1);
    EXPECT_EQ(co_await inner.devices.standing(inner.id), DeviceStanding::revoked);
    co_await stranger.close();
    co_await e->shutdown();
  });
}

TEST(DeviceRows, ThisDeviceFirstThenTheMapWithLastSyncState) {
  qb::testing::TempDir home;
  Loop loop;
  loop.run([&]() -> asio::awaitable<void> {
    core::SyncConfig sync;
    sync.device_name = "desk";
    auto e = start(loop, home.path(), sync);
    Inner& inner = e->inner();
    auto rows = co_await device_rows(inner);
    CO_ASSERT_EQ_SIZE(rows, 1u);
    EXPECT_EQ(rows[0].id, inner.id);
    EXPECT_EQ(rows[0].name, "desk");
    EXPECT_TRUE(rows[0].this_device);
    EXPECT_EQ(rows[0].added_at, "");
    EXPECT_FALSE(rows[0].revoked_at || rows[0].last_sync_at || rows[0].last_error);
    EXPECT_FALSE(co_await has_paired_devices(inner));

    std::string laptop = p2p::SecretKey::generate().public_key().to_string();
    std::string phone = p2p::SecretKey::generate().public_key().to_string();
    crdt::Replica replica = crdt::open_replica(inner.replica_path);
    core::replica::add_device(replica, laptop, "laptop", now());
    core::replica::add_device(replica, phone, "phone", now());
    core::replica::revoke_device(replica, phone, now());
    crdt::save_replica(replica);
    {
      auto store = core::store::Store::open(home.path() / "quillbarrow.db");
      store.upsert_sync_peer(laptop, "{}");
      store.sync_peer_result(laptop, std::string("peer closed the stream"));
    }
    rows = co_await device_rows(inner);
    CO_ASSERT_EQ_SIZE(rows, 3u);
    EXPECT_TRUE(rows[0].this_device);
    // The device map's order (its keys in byte order).
    std::vector<std::string> ids{rows[1].id, rows[2].id};
    std::vector<std::string> want{laptop, phone};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    for (const auto& row : rows) {
      if (row.id == laptop) {
        EXPECT_EQ(row.last_error, "peer closed the stream");
        EXPECT_FALSE(row.last_sync_at);
        EXPECT_FALSE(row.revoked_at);
      }
      if (row.id == phone) { EXPECT_TRUE(row.revoked_at); }
    }
    EXPECT_TRUE(co_await has_paired_devices(inner));
    co_await e->shutdown();
  });
}

struct FakeBusy : BusyFlag {
  std::vector<bool> calls;
  void set_busy_flag(bool busy) override { calls.push_back(busy); }
};

struct FakeLogin : StartAtLogin {
  bool enabled = false;
  bool fail_question = false;
  int changes = 0;
  bool is_enabled() override {
    if (fail_question) throw Error("cannot tell");
    return enabled;
  }
  void enable() override { enabled = true, ++changes; }
  void disable() override { enabled = false, ++changes; }
};

TEST(PairedDeviceWatch, KeepAwakeAndStartAtLoginFollowThePairedFlag) {
  qb::testing::TempDir home;
  Loop loop;
  loop.run([&]() -> asio::awaitable<void> {
    auto e = start(loop, home.path());
    Inner& inner = e->inner();
    FakeBusy busy;
    FakeLogin login;
    bool open_at_login = true;
    auto wanted = [&] { return open_at_login; };

    // Nobody paired: off, and start at login enabled by hand is turned off again.
    login.enabled = true;
    co_await watch_pass(inner, busy, login, wanted);
    EXPECT_EQ(busy.calls, std::vector<bool>{false});
    EXPECT_FALSE(login.enabled);

    std::string other = p2p::SecretKey::generate().public_key().to_string();
    crdt::Replica replica = crdt::open_replica(inner.replica_path);
    core::replica::add_device(replica, inner.id, "me", now());
    core::replica::add_device(replica, other, "laptop", now());
    crdt::save_replica(replica);
    co_await watch_pass(inner, busy, login, wanted);
    EXPECT_EQ(busy.calls.back(), true);
    EXPECT_TRUE(login.enabled);
    int changes = login.changes;
    co_await watch_pass(inner, busy, login, wanted);  // in line already: nothing to change
    EXPECT_EQ(login.changes, changes);

    open_at_login = false;
    co_await watch_pass(inner, busy, login, wanted);
    EXPECT_FALSE(login.enabled);
    open_at_login = true;
    login.fail_question = true;  // an unanswered question is answered by setting the state
    co_await watch_pass(inner, busy, login, wanted);
    EXPECT_TRUE(login.enabled);
    login.fail_question = false;

    core::replica::revoke_device(replica, other, now());
    crdt::save_replica(replica);
    co_await watch_pass(inner, busy, login, wanted);
    EXPECT_EQ(busy.calls.back(), false);
    EXPECT_FALSE(login.enabled);

    // A replica that does not load is made again with the devices its index showed; a device
    // list that cannot be read at all counts as nobody paired.
    core::replica::unrevoke_device(replica, other);
    crdt::save_replica(replica);
    co_await watch_pass(inner, busy, login, wanted);
    EXPECT_EQ(busy.calls.back(), true);
    qb::testing::write_file(inner.replica_path, "damaged");
    co_await watch_pass(inner, busy, login, wanted);
    EXPECT_EQ(busy.calls.back(), true);
    EXPECT_TRUE(login.enabled);
    std::filesystem::remove(inner.replica_path);
    std::filesystem::create_directory(inner.replica_path);
    co_await watch_pass(inner, busy, login, wanted);
    EXPECT_EQ(busy.calls.back(), false);
    EXPECT_FALSE(login.enabled);
    co_await e->shutdown();
  });
}

}  // namespace
}  // namespace qb::sync
