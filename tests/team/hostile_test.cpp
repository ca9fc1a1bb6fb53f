// Peers that misbehave against a real `qb team listen`, played over src/p2p: strangers announcing
// and sending huge requests, fifty at once, strangers that stall, strangers asking for more than
// a join, a removed member and a member flooding it, and members planting backup keys, versions
// of another's collection and refused log entries. Each costs the listener little, changes
// nothing it should not, and the team's real members are served meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <iostream>
#include <limits>
#include <regex>

#include "library/catalogue.hpp"
#include "library/indexing.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/framing.hpp"
#include "p2p/signature_text.hpp"
#include "platform/async/timeout.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/text/base64.hpp"
#include "sync/device_key.hpp"
#include "sync/sync_testing.hpp"
#include "team/admission.hpp"
#include "team/append.hpp"
#include "team/backup_file.hpp"
#include "team/backup_records.hpp"
#include "team/connect.hpp"
#include "team/invite.hpp"
#include "team/library_exchange.hpp"
#include "team/listening_team.hpp"
#include "team/membership.hpp"
#include "team/merge.hpp"
#include "team/replay.hpp"
#include "team/serve_connection.hpp"
#include "team/signatures.hpp"
#include "team/store.hpp"
#include "team/wire.hpp"
#include "testing/p2p_peer.hpp"
#include "testing/poll.hpp"

namespace qb::team {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace listening_team;

TEST_F(TeamHostile, FiftyStrangersSendingHugeRequestsCostLittleWhileAMemberIsServed) {
  const std::string before = team_file();
  // Each announces a request and sends all of it, as far as the listener lets it: 64 MiB, over a
  // stranger's limit, or the most a stranger may send, which the listener reads one at a time.
  for (const uint32_t size : {64u << 20, kStrangerRequestLimit}) {
    const long base = listen->peak_kib();
    const std::vector<uint8_t> huge = frame_start(size, size);
    std::vector<StrangerEnd> ends;
    auto flood = std::async(std::launch::async, [&] { ends = strangers_send(peers, ann.addr(), 50, huge); });
    bob_syncs();
    flood.get();
    ASSERT_EQ(ends.size(), 50u);
    for (const StrangerEnd& end : ends) EXPECT_TRUE(closed_as_stranger(end.text)) << end.text;
    const long grown = listen->peak_kib() - base;
    EXPECT_LT(grown, 64 * 1024) << "peak memory grew by " << grown << " KiB";
    std::cout << "listener peak memory grew by " << grown << " KiB for 50 strangers sending " << (size >> 20)
              << " MiB each\n";
  }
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
  padded.append(kStrangerRequestLimit, ' ');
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
  for (const Case& c : cases) {
    const StrangerReply reply = stranger_reply(peers, ann.addr(), c.request);
    if (c.answer.empty()) EXPECT_FALSE(reply.answered) << c.name << ": " << reply.text;  // closed unanswered
    else EXPECT_EQ(reply.text, c.answer) << c.name;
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

  Request request = new_request(team);
  request.entries = daves.log.entries;
  Final final;
  final.keys = planted;
  const Exchanged exchanged = member_exchange(peers, ann.addr(), dave_key, request, final);
  EXPECT_TRUE(exchanged.reply.ok) << exchanged.reply.error.value_or("");
  EXPECT_TRUE(exchanged.ended);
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

// Dave, removed from the team, presents the invite he joined with again, which is refused, and
// floods Ann's listener with his key: ten connections at once, each sending 64 MiB. He is heard
// as a stranger, one join request's worth, and costs her little.
// Bob, a member, does the same with garbage: his messages are read one budget's worth at a time,
// not ten at once. Both are closed, the team file stays as it was, and Bob is served afterwards.
TEST_F(TeamHostile, AFormerMembersFloodIsAStrangersAndAMembersWaitsForItsShareOfMemory) {
  HostileDevice dave("dave");
  const std::string link = invite();
  ASSERT_EQ(dave.run({"team", "join", link, "--as", "Dave"}).status, 0);
  ASSERT_EQ(ann.run({"team", "remove", "Dave"}).status, 0);
  const std::string before = team_file();
  Request again = new_request(team);
  again.grant = parse_invite_link(link).grant;
  std::string again_text;
  write_request(again_text, again);
  EXPECT_EQ(stranger_asks(peers, ann.addr(), again_text, sync::load_device_key_in(dave.home())),
            "this invite was already used; ask an admin for a new one");
  const std::vector<uint8_t> huge = frame_start(64u << 20, 64u << 20);
  struct Case {
    std::string who;
    p2p::SecretKey key;
    long limit_kib;
  };
  const std::vector<Case> cases = {
      {"Dave, removed", sync::load_device_key_in(dave.home()), 16 * 1024},
      {"Bob, a member", sync::load_device_key_in(bob.home()), (kMemberMessageBudget >> 10) * 5 / 2},
  };
  for (const Case& c : cases) {
    const long base = listen->peak_kib();
    const std::vector<StrangerEnd> ends = strangers_send(peers, ann.addr(), 10, huge, {}, c.key);
    ASSERT_EQ(ends.size(), 10u) << c.who;
    for (const StrangerEnd& end : ends) EXPECT_TRUE(closed_as_stranger(end.text)) << c.who << ": " << end.text;
    const long grown = listen->peak_kib() - base;
    EXPECT_LT(grown, c.limit_kib) << c.who << ": peak memory grew by " << grown << " KiB";
    std::cout << "listener peak memory grew by " << grown << " KiB for " << c.who
              << " sending 64 MiB on ten connections at once\n";
  }
  EXPECT_EQ(team_file(), before);
  bob_syncs();
}

// Dave, a plain member, signs versions of Bob's collection: a tombstone and one with a file of
// his own. Sent to Ann in a library exchange, neither is taken in: Bob's collection stays whole
// on her device and on Bob's.
TEST_F(TeamHostile, AMembersVersionOfAnothersCollectionIsRefused) {
  const fs::path docs = bob.home() / "user" / "docs";
  for (const char* name : {"a.md", "b.md", "c.md"}) testing::write_file(docs / name, std::string("notes ") + name + "\n");
  ASSERT_EQ(bob.run({"library", "add", docs.string()}).status, 0);
  bob_syncs();
  auto held = [&](const HostileDevice& d) {
    library::Library lib = open_team_library(*d.teams());
    return library::stored_manifest(lib, "docs");
  };
  const std::optional<library::Manifest> bobs = held(ann);
  ASSERT_TRUE(bobs);
  ASSERT_EQ(bobs->by, bob.id());
  ASSERT_EQ(bobs->files.size(), 3u);

  HostileDevice dave("dave");
  ASSERT_NO_FATAL_FAILURE(join(dave, "Dave"));
  const p2p::SecretKey dave_key = sync::load_device_key_in(dave.home());
  auto daves_version = [&](bool deleted) {
    library::Manifest m = *bobs;
    m.created_at = library::manifest_time_now();
    m.deleted = deleted;
    m.files = deleted ? std::vector<library::FileEntry>{} : std::vector<library::FileEntry>{{"a.md", std::string(64, 'd'), 5, false}};
    m.by = dave.id();
    m.sig = p2p::signature_text(dave_key, library::manifest_bytes_to_sign(m));
    return m;
  };
  for (bool deleted : {true, false}) {
    Request request = new_request(team);
    request.kind = RequestKind::library;
    Final final;
    final.collections = {daves_version(deleted)};
    const Exchanged exchanged = member_exchange(peers, ann.addr(), dave_key, request, final);
    EXPECT_TRUE(exchanged.reply.ok) << exchanged.reply.error.value_or("");
    EXPECT_TRUE(exchanged.ended) << deleted;
    EXPECT_EQ(held(ann), bobs) << (deleted ? "the tombstone" : "the replacement");
  }
  bob_syncs();
  const std::optional<library::Manifest> on_bob = held(bob);
  ASSERT_TRUE(on_bob);
  EXPECT_EQ(on_bob->sig, bobs->sig);
  EXPECT_FALSE(on_bob->deleted);
}

// Dave, a member, sends 20,000 renames in one sync, each refused (only an admin renames the team)
// and each following the one before. None is kept and none is handed on: Ann's log and the size
// of her team file stay as they were, and Bob's next sync brings him nothing of them.
TEST_F(TeamHostile, AFloodOfRefusedEntriesIsNeitherKeptNorHandedOn) {
  HostileDevice dave("dave");
  ASSERT_NO_FATAL_FAILURE(join(dave, "Dave"));
  const p2p::SecretKey dave_key = sync::load_device_key_in(dave.home());
  Log flood = load_team(*dave.teams(), team).log;
  std::vector<std::string> after = current_heads(flood);
  for (int i = 0; i < 20000; ++i) {
    Entry e{team, uuid_v4(), now_rfc3339(), dave.id(), after, RenameOp{"Dave's " + std::to_string(i)}, {}};
    sign_entry(e, dave_key);
    after = {e.id};
    flood.entries.push_back(std::move(e));
  }
  const Log before = load_team(*ann.teams(), team).log;
  const size_t size_before = team_file().size();
  Request request = new_request(team);
  request.entries = flood.entries;
  const Exchanged exchanged = member_exchange(peers, ann.addr(), dave_key, request, Final{});
  EXPECT_TRUE(exchanged.reply.ok) << exchanged.reply.error.value_or("");
  EXPECT_EQ(exchanged.reply.entries.size(), before.entries.size());
  EXPECT_EQ(load_team(*ann.teams(), team).log, before);
  // Dave's sync is recorded, and his address: a few hundred bytes.
  EXPECT_LT(team_file().size(), size_before + 1024);
  bob_syncs();
  EXPECT_EQ(load_team(*bob.teams(), team).log, before);
}

// A member's connection that announces a message of `announced` bytes and sends one byte of it
// every 100 ms until told to stop, on the peers' thread.
struct Trickle {
  std::atomic<size_t> sent{0};
  std::atomic<bool> stop{false}, ended{false};
};
void trickle_message(Peer& peers, const p2p::EndpointAddr& to, const p2p::SecretKey& as, uint32_t announced,
                     std::shared_ptr<Trickle> trickle) {
  asio::co_spawn(
      peers.io,
      [&peers, to, as, announced, trickle]() -> asio::awaitable<void> {
        p2p::Endpoint ep = peers.endpoint(as);
        try {
          p2p::Connection conn = co_await async::with_timeout(ep.connect(to, std::string(kTeamAlpn)), 10s);
          p2p::BiStream stream = co_await conn.open_bi();
          co_await stream.write_all(frame_start(announced, 0));
          const uint8_t byte[] = {'{'};
          while (!trickle->stop) {
            co_await stream.write_all(byte);
            ++trickle->sent;
            asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
          conn.close(0, "done");
        } catch (const std::exception&) {
          // Cut off: `ended` tells the test, which then finds the trickle ended early.
        }
        co_await ep.close();
        trickle->ended = true;
      },
      asio::detached);
}

// Dave, a member, announces a 64 MiB message and sends it a byte at a time. Bob's sync is
// answered meanwhile, while Dave is still mid-message: Dave holds the bytes he sent, not the
// members' whole budget. How long Bob's sync took, alone and beside Dave, is printed.
TEST_F(TeamHostile, ASlowMembersMessageHoldsUpNoOtherMembersSync) {
  HostileDevice dave("dave");
  ASSERT_NO_FATAL_FAILURE(join(dave, "Dave"));
  const p2p::SecretKey bob_key = sync::load_device_key_in(bob.home());
  auto bob_sync_ms = [&] {
    const auto start = std::chrono::steady_clock::now();
    const Exchanged exchanged = member_exchange(peers, ann.addr(), bob_key, new_request(team), Final{});
    EXPECT_TRUE(exchanged.reply.ok) << exchanged.reply.error.value_or("");
    EXPECT_TRUE(exchanged.ended);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  const double alone = bob_sync_ms();
  auto trickle = std::make_shared<Trickle>();
  trickle_message(peers, ann.addr(), sync::load_device_key_in(dave.home()), 64u << 20, trickle);
  ASSERT_TRUE(testing::poll_until([&] { return trickle->sent >= 3 || trickle->ended; }));
  const double beside = bob_sync_ms();
  EXPECT_FALSE(trickle->ended) << "Dave's message was cut before Bob's sync ended";
  const size_t sent = trickle->sent;
  trickle->stop = true;
  ASSERT_TRUE(testing::poll_until([&] { return trickle->ended.load(); }));
  std::cout << "Bob's sync took " << alone << " ms alone and " << beside << " ms while Dave was " << sent
            << " bytes into a 64 MiB message\n";
  bob_syncs();
}

}  // namespace
}  // namespace qb::team
