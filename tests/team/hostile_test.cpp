// Peers that misbehave against a real `qb team listen`, played over src/p2p: strangers announcing
// and sending huge requests, fifty at once, strangers that stall, strangers asking for more than
// a join, and a member planting backup keys. Each costs the listener little, changes nothing it
// should not, and the team's real members are served meanwhile.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <iostream>
#include <limits>
#include <regex>

#include "p2p/endpoint.hpp"
#include "p2p/framing.hpp"
#include "platform/async/timeout.hpp"
#include "platform/text/base64.hpp"
#include "sync/device_key.hpp"
#include "sync/sync_testing.hpp"
#include "team/admission.hpp"
#include "team/backup_file.hpp"
#include "team/backup_records.hpp"
#include "team/connect.hpp"
#include "team/membership.hpp"
#include "team/merge.hpp"
#include "team/replay.hpp"
#include "team/signatures.hpp"
#include "team/store.hpp"
#include "team/wire.hpp"
#include "testing/p2p_peer.hpp"

namespace qb::team {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync::testing::Background;
using sync::testing::Device;
using testing::Peer;

// A device whose names come from --as or USER.
struct HostileDevice : Device {
  explicit HostileDevice(const std::string& name) : Device(name) {}
  testing::ProcessResult run(const std::vector<std::string>& args) const {
    testing::ProcessOptions o;
    o.timeout_seconds = 120;
    o.env.emplace("USER", name());
    o.env.emplace("QB_MEMORY_HOME", std::nullopt);
    return qb(args, o);
  }
  p2p::EndpointAddr addr() const {
    return p2p::EndpointAddr{p2p::parse_endpoint_id(id()), {}, {{asio::ip::address_v4::loopback(), port()}}, {}};
  }
  std::shared_ptr<Teams> teams() const { return open_teams(home(), home() / "memory" / "ledger.db"); }
};

// How one stranger's connection ended, and when.
struct StrangerEnd {
  std::string text;
  std::chrono::steady_clock::duration after{};
};

// The listener's close of a stranger, met while waiting for it, or at once when opening a stream
// on a connection the listener took in and closed straight away.
bool closed_as_stranger(const std::string& text) {
  return text == "closed by peer: 1 (team sync failed)" || text == "connection lost: closed by peer: 1 (team sync failed)";
}

// `count` strangers at once, each from an endpoint of its own: connects to `to`, sends `bytes` on
// a stream (as far as the listener takes them) and waits for the connection's end.
std::vector<StrangerEnd> strangers_send(Peer& peers, const p2p::EndpointAddr& to, size_t count,
                                        const std::vector<uint8_t>& bytes,
                                        const std::function<void(size_t ended)>& on_end = {}) {
  std::vector<StrangerEnd> ends;
  std::vector<p2p::Endpoint> endpoints;
  peers.call([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    for (size_t i = 0; i < count; ++i) endpoints.push_back(peers.endpoint());
    const auto start = std::chrono::steady_clock::now();
    auto one = [&](p2p::Endpoint ep) -> asio::awaitable<void> {
      StrangerEnd end;
      try {
        p2p::Connection conn = co_await async::with_timeout(ep.connect(to, std::string(kTeamAlpn)), 10s);
        p2p::BiStream stream = co_await conn.open_bi();
        try {
          co_await stream.write_all(bytes);
        } catch (const Error&) {
          // Cut off while sending: how the connection ended tells why.
        }
        end.text = (co_await async::with_timeout(conn.closed(), 30s)).text();
      } catch (const Error& e) {
        end.text = e.chain_text();
      }
      end.after = std::chrono::steady_clock::now() - start;
      ends.push_back(end);
      if (on_end) on_end(ends.size());
    };
    for (const p2p::Endpoint& ep : endpoints) asio::co_spawn(ex, one(ep), asio::detached);
    while (ends.size() < count) {
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    for (p2p::Endpoint& ep : endpoints) co_await ep.close();
  });
  return ends;
}

std::vector<uint8_t> frame_start(uint32_t announced, size_t sent) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(announced >> 24), static_cast<uint8_t>(announced >> 16),
                             static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)};
  bytes.resize(4 + sent, '{');
  return bytes;
}

// Ann's team Crew with Bob in it, and Ann listening: what every test plays against.
class TeamHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = ann.run({"team", "create", "Crew", "--as", "Ann"});
    ASSERT_EQ(created.status, 0) << created.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(created.out, m, std::regex("\\(([0-9a-f-]{36})\\)"))) << created.out;
    team = m[1].str();
    listen = std::make_unique<Background>(ann, std::vector<std::string>{"team", "listen"},
                                          std::map<std::string, std::string>{{"USER", "ann"}});
    ASSERT_TRUE(listen->wait_for("Ctrl-C to stop.\n")) << listen->err();
    ASSERT_NO_FATAL_FAILURE(join(bob, "Bob"));
  }
  void TearDown() override {
    if (listen) {
      EXPECT_EQ(listen->stop(), 0) << listen->err();
    }
  }

  // `who` joins through an invite that Ann makes while she listens.
  void join(const HostileDevice& who, const std::string& name) {
    auto invited = ann.run({"team", "invite", "--no-wait"});
    ASSERT_EQ(invited.status, 0) << invited.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(invited.out, m, std::regex("\n  (qb://team/[A-Za-z0-9_-]+)\n"))) << invited.out;
    auto joined = who.run({"team", "join", m[1].str(), "--as", name});
    ASSERT_EQ(joined.out, "✓ Joined Crew: 0 learning(s) received.\n") << joined.err;
  }
  void bob_syncs() const {
    auto synced = bob.run({"team", "sync"});
    EXPECT_EQ(synced.out, "✓ Ann (Crew): 0 received, 0 sent\n") << synced.err;
  }
  std::string team_file() const { return testing::read_file(ann.home() / "teams" / (team + ".json")); }

  HostileDevice ann{"ann"}, bob{"bob"};
  std::string team;
  std::unique_ptr<Background> listen;
  Peer peers;
};

TEST_F(TeamHostile, FiftyStrangersSendingHugeRequestsCostLittleWhileAMemberIsServed) {
  const std::string before = team_file();
  const long base = listen->peak_kib();
  // Each announces a 64 MiB request and sends all of it, as far as the listener lets it.
  const std::vector<uint8_t> huge = frame_start(64u << 20, 64u << 20);
  std::vector<StrangerEnd> ends;
  auto flood = std::async(std::launch::async, [&] { ends = strangers_send(peers, ann.addr(), 50, huge); });
  bob_syncs();
  flood.get();
  ASSERT_EQ(ends.size(), 50u);
  for (const StrangerEnd& end : ends) EXPECT_TRUE(closed_as_stranger(end.text)) << end.text;
  const long grown = listen->peak_kib() - base;
  EXPECT_LT(grown, 64 * 1024) << "peak memory grew by " << grown << " KiB";
  std::cout << "listener peak memory grew by " << grown << " KiB for 50 strangers sending 64 MiB each\n";
  bob_syncs();
  // Nothing of the strangers is kept: only Bob is known by address and sync status.
  const TeamFile file = load_team(*ann.teams(), team);
  EXPECT_EQ(file.log, read_team_file(before).log);
  for (const auto& [id, status] : file.peers) EXPECT_EQ(id, bob.id());
  for (const auto& [id, addr] : file.addrs) EXPECT_EQ(id, bob.id());
}

// Fifty strangers send the start of a join request and stall. Each newcomer takes the place of
// the one that has waited longest, so the last eight hold theirs until the deadline; a device
// joining meanwhile takes one of those, and a member is served all along.
TEST_F(TeamHostile, StalledStrangersGiveWayToNewcomersAndAJoinerGetsInWhileTheyStall) {
  const long base = listen->peak_kib();
  std::promise<void> waiting;  // all but the last eight given way
  const size_t holding = kStrangerSlots, strangers = 50;
  auto on_end = [&](size_t ended) {
    if (ended == strangers - holding) waiting.set_value();
  };
  // A join request's length, then ten of its thousand bytes, then nothing.
  std::vector<StrangerEnd> ends;
  auto stall = std::async(std::launch::async,
                          [&] { ends = strangers_send(peers, ann.addr(), strangers, frame_start(1000, 10), on_end); });
  waiting.get_future().wait();
  bob_syncs();
  HostileDevice cid("cid");
  ASSERT_NO_FATAL_FAILURE(join(cid, "Cid"));
  stall.get();
  ASSERT_EQ(ends.size(), strangers);
  size_t held = 0;
  for (const StrangerEnd& end : ends) {
    EXPECT_TRUE(closed_as_stranger(end.text)) << end.text;
    if (end.after >= 9s) {
      ++held;
      EXPECT_LT(end.after, 15s);
    }
  }
  EXPECT_EQ(held, holding - 1);  // Cid took the place of one while they stalled
  const long grown = listen->peak_kib() - base;
  EXPECT_LT(grown, 64 * 1024) << "peak memory grew by " << grown << " KiB";
  std::cout << "listener peak memory grew by " << grown << " KiB for 50 stalled strangers\n";
}

// One request of a stranger on a stream of its own, and the reply it got.
std::string stranger_asks(Peer& peers, const p2p::EndpointAddr& to, const std::string& request) {
  std::string out;
  peers.call([&]() -> asio::awaitable<void> {
    p2p::Endpoint ep = peers.endpoint();
    try {
      p2p::Connection conn = co_await async::with_timeout(ep.connect(to, std::string(kTeamAlpn)), 10s);
      p2p::BiStream stream = co_await conn.open_bi();
      co_await p2p::write_message(stream, bytes_of(request));
      stream.finish();
      const Reply reply = read_reply(text_of(co_await p2p::read_message(stream)));
      conn.close(0, "done");
      out = reply.ok ? "ok" : reply.error.value_or("");
    } catch (const Error& e) {
      out = e.chain_text();
    }
    co_await ep.close();
  });
  return out;
}

TEST_F(TeamHostile, AStrangerIsAnsweredOnlyAJoin) {
  const std::string before = team_file();
  auto request = [&](RequestKind kind, std::optional<Grant> grant, std::string team_id) {
    Request r = new_request(team_id);
    r.kind = kind;
    r.grant = std::move(grant);
    if (kind == RequestKind::blob) r.blob = std::string(64, 'a');
    std::string out;
    write_request(out, r);
    return out;
  };
  const p2p::SecretKey forger = p2p::SecretKey::generate();
  const Grant forged = sign_grant(forger, team, Role::admin, "2999-01-01T00:00:00Z");
  std::string padded = request(RequestKind::sync, forged, team);
  padded.append(kJoinRequestLimit, ' ');
  struct Case {
    std::string name, request, answer;
  };
  const std::vector<Case> cases = {
      {"a sync", request(RequestKind::sync, std::nullopt, team), "you are not a member of this team"},
      {"a library request", request(RequestKind::library, std::nullopt, team), "you are not a member of this team"},
      {"a file", request(RequestKind::blob, std::nullopt, team), "you are not a member of this team"},
      {"another team", request(RequestKind::sync, forged, "0f000000-0000-4000-8000-000000000000"),
       "this device is not in that team"},
      {"a join on a forged invite", request(RequestKind::sync, forged, team),
       "the invite is not valid (was the admin who made it removed?)"},
      {"a join request over the limit", padded, ""},
      {"garbage", "{\"team\":", ""},
  };
  // Closed without an answer: the stream's end or the connection's close, whichever arrives first.
  const std::set<std::string> closed = {
      "peer closed the stream: stream finished early (0 of 4 bytes read)",
      "peer closed the stream: connection lost: closed by peer: 1 (team sync failed)"};
  for (const Case& c : cases) {
    const std::string answer = stranger_asks(peers, ann.addr(), c.request);
    if (c.answer.empty()) EXPECT_TRUE(closed.contains(answer)) << c.name << ": " << answer;
    else EXPECT_EQ(answer, c.answer) << c.name;
  }
  EXPECT_EQ(team_file(), before);
  bob_syncs();
}

// A member, speaking for itself over src/p2p, sends backup keys of its own making at the end of a
// sync: material of zeros at generation 7, the top generation, and a key that names the admin as
// its signer. None is taken in, none seals a backup, none is given out as the recovery key; and a
// planted record that an earlier version stored holds no renewal back.
TEST_F(TeamHostile, APlantedBackupKeyNeverSealsNorIsGivenOut) {
  HostileDevice dave("dave");
  ASSERT_NO_FATAL_FAILURE(join(dave, "Dave"));
  const p2p::SecretKey dave_key = sync::load_device_key_in(dave.home());
  const TeamFile daves = load_team(*dave.teams(), team);
  const std::string zeros = base64url_encode(std::string(32, '\0'));
  std::map<std::string, BackupKey> planted;
  planted["70000000-0000-4000-8000-000000000007"] = BackupKey{zeros, now_rfc3339(), {}, 7, {}, {}};
  BackupKey top = random_key({}, std::numeric_limits<uint64_t>::max());
  sign_backup_key(top, dave_key, team, "7fffffff-0000-4000-8000-ffffffffffff");
  planted["7fffffff-0000-4000-8000-ffffffffffff"] = top;
  BackupKey claimed = random_key({}, 8);
  sign_backup_key(claimed, dave_key, team, "78000000-0000-4000-8000-000000000008");
  claimed.by = ann.id();  // the admin's name on Dave's signature
  planted["78000000-0000-4000-8000-000000000008"] = claimed;

  std::string final_ended;
  peers.call([&]() -> asio::awaitable<void> {
    p2p::Endpoint ep = peers.endpoint(dave_key);
    p2p::Connection conn = co_await async::with_timeout(ep.connect(ann.addr(), std::string(kTeamAlpn)), 10s);
    p2p::BiStream stream = co_await conn.open_bi();
    Request request = new_request(team);
    request.entries = daves.log.entries;
    const Reply reply = co_await ask(stream, request);
    EXPECT_TRUE(reply.ok) << reply.error.value_or("");
    Final final;
    final.keys = planted;
    std::string text;
    write_final(text, final);
    co_await send_text(stream, text);
    stream.finish();
    final_ended = text_of(co_await stream.read_to_end(1024)).empty() ? "ended" : "more";
    conn.close(0, "done");
    co_await ep.close();
  });
  EXPECT_EQ(final_ended, "ended");
  for (const auto& [id, key] : planted) EXPECT_EQ(team_file().find(id), std::string::npos) << id;

  // As an earlier version would have stored them.
  with_team_lock(*ann.teams(), team, [&](TeamFile& f) { f.keys.insert(planted.begin(), planted.end()); });
  const fs::path drive = ann.home() / "drive";
  auto on = ann.run({"team", "backup", "on", drive.string()});
  ASSERT_EQ(on.status, 0) << on.err;
  auto sealed_with = [&](const std::string& out) {
    const std::string path = out.substr(out.find(": ") + 2, out.find('\n', out.find(": ")) - out.find(": ") - 2);
    return read_backup_parts(testing::read_file(path)).header.key;
  };
  const std::string first = sealed_with(on.out.substr(on.out.find("First snapshot")));
  EXPECT_EQ(planted.count(first), 0u) << first;
  auto key = ann.run({"team", "backup", "key"});
  ASSERT_EQ(key.status, 0) << key.err;
  const RecoveryKey recovery = parse_recovery_key(key.out);
  EXPECT_EQ(recovery.key_id, first);

  // Dave removed: the key is renewed past the planted top generation, and the new one seals.
  ASSERT_EQ(ann.run({"team", "remove", "Dave"}).status, 0);
  auto now = ann.run({"team", "backup", "now"});
  ASSERT_EQ(now.status, 0) << now.err;
  ASSERT_TRUE(now.out.starts_with("Wrote ")) << now.out;
  const std::string path = now.out.substr(6, now.out.size() - 7);
  const std::string renewed = read_backup_parts(testing::read_file(path)).header.key;
  EXPECT_NE(renewed, first);
  EXPECT_EQ(planted.count(renewed), 0u);
  const RecoveryKey next = parse_recovery_key(ann.run({"team", "backup", "key"}).out);
  EXPECT_EQ(next.key_id, renewed);
  EXPECT_EQ(open_backup(testing::read_file(path), next).team, team);
  EXPECT_EQ(load_team(*ann.teams(), team).keys.at(renewed).generation, 1u);
}

}  // namespace
}  // namespace qb::team
