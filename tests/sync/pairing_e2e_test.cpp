// Pairing end to end: `qb sync pair` in one data folder, `qb sync join` in another, on loopback
// with relays off; the records read back with sqlite3 and `qb sync devices`. Also a join whose
// inviter is gone before the first sync.
#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/detached.hpp>

#include "p2p/endpoint.hpp"
#include "sync/invite.hpp"
#include "sync/pairing.hpp"
#include "sync/qr_image.hpp"
#include "sync/sync_testing.hpp"

namespace qb::sync::testing {
namespace {

const std::string kWaiting = "Waiting for it to join (the code works once, for 10 minutes)…\n";

// What `qb sync pair` printed before it waits: the QR text and the code of the join line.
struct Shown {
  std::string qr;
  std::string code;
};

Shown shown_by(const std::string& out) {
  const std::string scan = "\nScan this in the Quillbarrow app on your other device, or run there:\n\n  qb sync join ";
  auto at = out.find(scan);
  if (at == std::string::npos) return {};
  auto code_end = out.find("\n\n", at + scan.size());
  return {out.substr(0, at), out.substr(at + scan.size(), code_end - at - scan.size())};
}

std::string zbar_read(const std::string& qr) {
  TempDir dir;
  qb::testing::write_file(dir.path() / "qr.pgm", terminal_qr_to_pgm(qr));
  auto r = qb::testing::run_process({"zbarimg", "-q", "--raw", (dir.path() / "qr.pgm").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

ProcessOptions in_zone(const std::string& tz) {
  ProcessOptions options;
  options.env["TZ"] = tz;
  return options;
}

std::string pad(const std::string& s, size_t n) { return s + std::string(n > s.size() ? n - s.size() : 0, ' '); }

TEST(PairingE2e, PairAndJoinOnLoopbackThenListAndRevoke) {
  Device a("alpha"), b("beta");
  add_goal(a, "made on alpha", 2);
  add_goal(b, "made on beta", 1);

  Background pair(a, {"sync", "pair"});
  ASSERT_TRUE(pair.wait_for(kWaiting)) << pair.err();
  const Shown shown = shown_by(pair.out());
  ASSERT_FALSE(shown.code.empty()) << pair.out();
  // The QR holds the code of the join line.
  EXPECT_EQ(zbar_read(shown.qr), shown.code + "\n");

  auto join = b.qb({"sync", "join", "  https://qb.example/#pair=" + shown.code + "\n"});
  EXPECT_EQ(join.status, 0) << join.err;
  EXPECT_TRUE(std::regex_match(join.out, std::regex("✓ Paired and synced \\(\\d+ rows updated, 0 removed\\)\\.\n")))
      << join.out;
  ASSERT_TRUE(pair.wait_for("✓ Paired with beta and synced.\n", std::chrono::seconds(10))) << pair.out() << pair.err();
  EXPECT_EQ(pair.stop(0), 0) << pair.err();
  EXPECT_EQ(pair.out(), shown.qr + "\nScan this in the Quillbarrow app on your other device, or run there:\n\n  qb sync join " +
                            shown.code + "\n\n" + kWaiting + "✓ Paired with beta and synced.\n");
  EXPECT_EQ(a.tables(), b.tables());

  // Each side holds the other in sync_peers: the inviter with the joiner's id alone, the joiner
  // with the address of the code.
  EXPECT_EQ(a.sql("SELECT id, addr, last_sync_at IS NOT NULL, last_error IS NULL FROM sync_peers"),
            b.id() + "|{\"id\":\"" + b.id() + "\",\"addrs\":[]}|1|1\n");
  EXPECT_EQ(b.sql("SELECT id, last_sync_at IS NOT NULL, last_error IS NULL FROM sync_peers"), a.id() + "|1|1\n");
  EXPECT_TRUE(contains(b.sql("SELECT addr FROM sync_peers"), "\"Ip\":\"127.0.0.1:" + std::to_string(a.port()) + "\""))
      << b.sql("SELECT addr FROM sync_peers");

  // The device lists, in the device map's order (that of the ids).
  auto listing = [&](const Device& self, const std::string& synced_time) {
    std::vector<std::pair<std::string, std::string>> rows = {{a.id(), "alpha"}, {b.id(), "beta"}};
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const auto& [id, name] : rows) {
      text += pad(name, 20) + " " + pad(id == self.id() ? "this device" : "synced " + synced_time, 24) + " " + id + "\n";
    }
    return text;
  };
  auto last_sync = [](const Device& d) {
    // sqlite3 shows the stored UTC text; the list shows it in TZ's local time.
    auto r = qb::testing::run_process(
        {"date", "-d", Device::split_lines(d.sql("SELECT last_sync_at FROM sync_peers"))[0], "+%Y-%m-%d %H:%M"},
        in_zone("Asia/Kolkata"));
    return Device::split_lines(r.out)[0];
  };
  const ProcessOptions kolkata = in_zone("Asia/Kolkata");
  auto devices_a = a.qb({"sync", "devices"}, kolkata);
  EXPECT_EQ(devices_a.status, 0) << devices_a.err;
  EXPECT_EQ(devices_a.out, listing(a, last_sync(a)));
  auto devices_b = b.qb({"sync", "devices"}, kolkata);
  EXPECT_EQ(devices_b.out, listing(b, last_sync(b)));

  // Revoking: not oneself; an unknown id; then beta on alpha.
  auto self = a.qb({"sync", "revoke", a.id()});
  EXPECT_EQ(self.status, 1);
  EXPECT_EQ(self.err, "Error: can't revoke this device from itself; revoke it from another device\n");
  auto unknown = a.qb({"sync", "revoke", std::string(64, '0')});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: no device " + std::string(64, '0') + "\n");
  auto revoke = a.qb({"sync", "revoke", b.id()});
  EXPECT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "Revoked. Your other devices will learn of it when they next sync.\n");
  EXPECT_EQ(a.sql("SELECT count(*) FROM sync_peers"), "0\n");
  const std::string revoked_at = Device::split_lines(
      qb::testing::run_process({"date", "+%Y-%m-%d %H:%M"}, in_zone("America/St_Johns")).out)[0];
  auto after = a.qb({"sync", "devices"}, in_zone("America/St_Johns"));
  EXPECT_TRUE(contains(after.out, pad("beta", 20) + " " + pad("revoked " + revoked_at, 24) + " " + b.id() + "\n"))
      << after.out;

  // beta's next sync with alpha is refused.
  Background listen(a, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  auto refused = b.qb({"sync", "now"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.starts_with("✗ alpha: ") && contains(refused.out, "not paired")) << refused.out;
  EXPECT_EQ(listen.stop(), 0);

  // A new code pairs the revoked device again.
  Background again(a, {"sync", "pair"});
  ASSERT_TRUE(again.wait_for(kWaiting)) << again.err();
  auto rejoin = b.qb({"sync", "join", shown_by(again.out()).code});
  EXPECT_EQ(rejoin.status, 0) << rejoin.err;
  // beta was known before: the wait still ends, through its claim of the code.
  EXPECT_TRUE(again.wait_for("✓ Paired with beta and synced.\n", std::chrono::seconds(10))) << again.out();
  EXPECT_EQ(again.stop(0), 0);
  auto relisted = a.qb({"sync", "devices"});
  EXPECT_FALSE(contains(relisted.out, "revoked")) << relisted.out;
}

TEST(PairingE2e, JoinRefusalsAndOwnCode) {
  Device a("alpha"), b("beta"), c("gamma");
  // The code comes from a server that stays up after the first join (`qb sync pair` ends there).
  ServeProcess serve(a);
  const std::string code = serve.value("sync_invite")["code"];

  // A code is refused by the device that issued it, before any traffic; and read strictly.
  auto own = a.qb({"sync", "join", code});
  EXPECT_EQ(own.status, 1);
  // (The server holds the sync folder's port; the own-code check comes first regardless.)
  EXPECT_TRUE(own.err == "Error: that pairing code is from this device\n") << own.err;
  auto damaged = b.qb({"sync", "join", code + "="});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_TRUE(damaged.err.starts_with("Error: pairing code is damaged\n")) << damaged.err;
  auto not_code = b.qb({"sync", "join", "hello"});
  EXPECT_EQ(not_code.err, "Error: not a pairing code\n");

  // beta uses it; gamma is then refused, and the connection still closes cleanly.
  EXPECT_EQ(b.qb({"sync", "join", code}).status, 0);
  auto used = c.qb({"sync", "join", code});
  EXPECT_EQ(used.status, 1);
  EXPECT_EQ(used.err, "Error: pairing refused: the code was already used or has expired\n");
  EXPECT_EQ(c.sql("SELECT count(*) FROM sync_peers"), "0\n");
  // beta may present it again (a lost reply) and is accepted.
  auto again = b.qb({"sync", "join", code});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(b.sql("SELECT count(*) FROM sync_peers"), "1\n");
}

// alpha's own pairing half alone: the endpoint of its data folder on its port, serving the pair
// protocol (the program's accept_pairing) and nothing else, stopped as soon as it has answered
// its first joiner.
struct InviterThatStops {
  std::shared_ptr<SyncEndpoint> endpoint;
  std::shared_ptr<bool> answered = std::make_shared<bool>(false);

  InviterThatStops(const Device& d, Loop& loop) {
    p2p::SecretKey key = load_device_key_in(d.home());
    p2p::EndpointConfig config;
    config.relay_mode = p2p::RelayMode::Disabled;
    config.secret_key = key;
    config.bind_addr_v4 = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), d.port());
    auto inner = std::shared_ptr<Inner>(new Inner{
        d.replica_path(), key.public_key(), key.public_key().to_string(), d.name(), std::nullopt,
        std::make_shared<SharedStore>(d.store()), loop.ex(), loop.work(),
        DeviceMapCache(d.replica_path(), loop.ex(), loop.work()), PendingPairings{}});
    auto self = std::make_shared<std::weak_ptr<SyncEndpoint>>();
    p2p::Router::Handler pair = [inner, self, answered = answered](p2p::Connection conn) -> boost::asio::awaitable<void> {
      co_await accept_pairing(inner, std::move(conn));
      // Stop at once, before the joiner is through recording the pairing and dials again.
      if (auto ep = self->lock()) boost::asio::co_spawn(inner->io, ep->shutdown(), boost::asio::detached);
      *answered = true;
    };
    auto router = p2p::Router::builder(p2p::Endpoint::bind(loop.ex(), config)).accept(kPairAlpn, pair).spawn();
    endpoint = std::make_shared<SyncEndpoint>(std::move(router), inner);
    *self = endpoint;
  }
};

boost::asio::awaitable<void> pause_ms(int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
}

TEST(PairingE2e, JoinWhoseFirstSyncFailsExitsOneAndBothKeepThePairing) {
  Device a("alpha"), b("beta");
  Loop loop;
  std::unique_ptr<Background> join;
  std::chrono::steady_clock::duration waited{};
  loop.run(
      [&]() -> boost::asio::awaitable<void> {
        InviterThatStops inviter(a, loop);
        const Invite invite = co_await issue_invite(*inviter.endpoint);
        join = std::make_unique<Background>(b, std::vector<std::string>{"sync", "join", encode_invite(invite)});
        while (!*inviter.answered && !join->ended()) co_await pause_ms(5);
        co_await inviter.endpoint->shutdown();  // done already, or at once when nobody came
        const auto stopped = std::chrono::steady_clock::now();
        while (!join->ended()) co_await pause_ms(20);
        waited = std::chrono::steady_clock::now() - stopped;
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(join && join->ended());
  EXPECT_EQ(join->stop(), 1);
  EXPECT_EQ(join->out(), "");
  // The joiner gave up within its 30 s of reaching the device.
  EXPECT_LT(waited, std::chrono::seconds(32));

  // The joiner keeps alpha with the failure of that sync as its last error, which it printed.
  const std::string last_error = b.sql("SELECT last_error FROM sync_peers WHERE id = '" + a.id() + "'");
  const std::string reaching = "connecting to " + a.id().substr(0, 10);
  EXPECT_EQ(last_error, "could not reach the device: " + reaching + ": handshake timed out\n");
  EXPECT_EQ(join->err(), "Error: could not reach the device\n\nCaused by:\n    0: " + reaching +
                             "\n    1: handshake timed out\n");
  EXPECT_EQ(b.sql("SELECT id, last_sync_at IS NULL FROM sync_peers"), a.id() + "|1\n");
  // alpha keeps beta by its id alone, never synced.
  EXPECT_EQ(a.sql("SELECT id, addr, last_sync_at IS NULL, last_error IS NULL FROM sync_peers"),
            b.id() + "|{\"id\":\"" + b.id() + "\",\"addrs\":[]}|1|1\n");

  // Both device lists hold both; the joiner's shows the error under alpha.
  auto listing = [&](const Device& self) {
    std::vector<std::pair<std::string, std::string>> rows = {{a.id(), "alpha"}, {b.id(), "beta"}};
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const auto& [id, name] : rows) {
      text += pad(name, 20) + " " + pad(id == self.id() ? "this device" : "never synced", 24) + " " + id + "\n";
      if (&self == &b && id == a.id()) text += pad("", 20) + " last error: " + last_error;
    }
    return text;
  };
  for (const Device* d : {&a, &b}) {
    auto devices = d->qb({"sync", "devices"});
    EXPECT_EQ(devices.status, 0) << devices.err;
    EXPECT_EQ(devices.out, listing(*d)) << d->name();
  }
}

}  // namespace
}  // namespace qb::sync::testing
