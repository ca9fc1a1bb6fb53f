// What devices record of each other and who stays in, with real `qb` processes that have data
// folders of their own and Ann listening: both sides' records of a sync, the address a sync from
// the command line gives while the device listens, three devices racing for one invite with the
// loser's join relayed afterwards, and the listener's memory once it has served twenty pulls.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <set>

#include "p2p/framing.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/time.hpp"
#include "sync/device_key.hpp"
#include "sync/listening.hpp"
#include "team/append.hpp"
#include "team/invite.hpp"
#include "team/listening_team.hpp"
#include "team/merge.hpp"
#include "team/replay.hpp"
#include "team/signatures.hpp"
#include "team/wire.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

namespace fs = std::filesystem;
using namespace listening_team;

class TeamRights : public TeamHostile {};

// One member's row of `qb team list`.
std::string member_row(const std::string& name, const std::string& role, const std::string& status) {
  return fmt::format("  {:<20} {:<7} {}\n", name, role, status);
}

// Ann recorded a failed sync with Bob; Bob syncs while she listens. Each side now records the
// other as synced a moment ago with no error, and `qb team list` says so on both.
TEST_F(TeamRights, BothSidesRecordASync) {
  with_team_lock(*ann.teams(), team, [&](TeamFile& f) {
    f.peers[bob.id()] = PeerStatus{"2000-01-01T00:00:00Z", "sync timed out"};
  });
  const std::string before = now_rfc3339();
  bob_syncs();
  const PeerStatus on_ann = load_team(*ann.teams(), team).peers.at(bob.id());
  const PeerStatus on_bob = load_team(*bob.teams(), team).peers.at(ann.id());
  for (const PeerStatus& status : {on_ann, on_bob}) {
    ASSERT_TRUE(status.last_sync_at);
    EXPECT_GE(*status.last_sync_at, before);
    EXPECT_EQ(status.last_error, std::nullopt);
  }
  EXPECT_EQ(ann.run({"team", "list"}).out, "Crew (admin)  " + team + "\n" + member_row("Ann", "admin", "you") +
                                               member_row("Bob", "member", "synced " + *on_ann.last_sync_at));
  EXPECT_EQ(bob.run({"team", "list"}).out, "Crew (member)  " + team + "\n" +
                                               member_row("Ann", "admin", "synced " + *on_bob.last_sync_at) +
                                               member_row("Bob", "member", "you"));
}

// Bob listens and syncs from the command line: the command's endpoint ends with it, so Ann keeps
// the address of Bob's listener, and reaches him there afterwards.
TEST_F(TeamRights, ASyncFromTheCommandLineGivesTheListenersAddress) {
  Background bob_listen(bob, {"team", "listen"}, {{"USER", "bob"}});
  ASSERT_TRUE(bob_listen.wait_for("Ctrl-C to stop.\n")) << bob_listen.err();
  const std::optional<p2p::EndpointAddr> listening = sync::running_listener(bob.home());
  ASSERT_TRUE(listening);
  bob_syncs();
  // The same address, whatever order its IP addresses are kept in.
  const p2p::EndpointAddr kept = load_team(*ann.teams(), team).addrs.at(bob.id());
  EXPECT_EQ(kept.id, listening->id);
  EXPECT_EQ(std::set(kept.ip_addrs.begin(), kept.ip_addrs.end()),
            std::set(listening->ip_addrs.begin(), listening->ip_addrs.end()));
  auto synced = ann.run({"team", "sync"});
  EXPECT_EQ(synced.out, "✓ Bob (Crew): 0 received, 0 sent\n") << synced.err;
  EXPECT_EQ(bob_listen.stop(), 0) << bob_listen.err();
}

// Cy, Dee and Eve join with one link at once. Ann lets in the first join that reaches her (her
// entry setting its role follows it); the others are told the invite was already used, keep
// nothing and do not try Bob, listening and named in the link, who has not heard of the race.
// Then the losing join, signed a minute before the winning one, is relayed to Ann by Bob: no
// admin let it in, she keeps none of it, and a device that holds both joins folds the winner in,
// as every device does.
TEST_F(TeamRights, OfThreeDevicesRacingForOneInviteTheOneTheInviterTookInStaysIn) {
  Background bob_listen(bob, {"team", "listen"}, {{"USER", "bob"}});
  ASSERT_TRUE(bob_listen.wait_for("Ctrl-C to stop.\n")) << bob_listen.err();
  bob_syncs();  // Ann keeps the address of Bob's listener, which her invites name
  const std::string link = invite();
  ASSERT_EQ(parse_invite_link(link).addrs.size(), 2u);
  HostileDevice cy("cy"), dee("dee"), eve("eve");
  const std::vector<std::pair<const HostileDevice*, std::string>> racers = {{&cy, "Cy"}, {&dee, "Dee"}, {&eve, "Eve"}};
  std::vector<std::future<testing::ProcessResult>> runs;
  for (const auto& [device, name] : racers)
    runs.push_back(std::async(std::launch::async, [&, device, name] {
      return device->run({"team", "join", link, "--as", name});
    }));
  const std::set<std::string> refusals = {
      "Error: teammate " + ann.id() + ": the invite was already used\n",
      "Error: teammate " + ann.id() + ": this invite was already used; ask an admin for a new one\n"};
  const HostileDevice* winner = nullptr;
  const HostileDevice* loser = nullptr;
  for (size_t i = 0; i < racers.size(); ++i) {
    const testing::ProcessResult joined = runs[i].get();
    const HostileDevice& device = *racers[i].first;
    if (joined.status == 0) {
      EXPECT_EQ(joined.out, "✓ Joined Crew: 0 learning(s) received.\n");
      EXPECT_EQ(winner, nullptr) << "a second device joined: " << racers[i].second;
      winner = &device;
      continue;
    }
    EXPECT_TRUE(refusals.contains(joined.err)) << racers[i].second << ": " << joined.err;
    EXPECT_FALSE(fs::exists(device.home() / "teams" / (team + ".json"))) << racers[i].second;
    loser = &device;
  }
  ASSERT_NE(winner, nullptr);
  ASSERT_NE(loser, nullptr);

  const Log ann_log = load_team(*ann.teams(), team).log;
  const auto won = std::find_if(ann_log.entries.begin(), ann_log.entries.end(), [&](const Entry& e) {
    return std::holds_alternative<JoinOp>(e.op) && e.by == winner->id();
  });
  ASSERT_NE(won, ann_log.entries.end());
  const bool recorded = std::any_of(ann_log.entries.begin(), ann_log.entries.end(), [&](const Entry& e) {
    const auto* set = std::get_if<SetRoleOp>(&e.op);
    return set && e.by == ann.id() && set->member == winner->id() &&
           std::find(e.after.begin(), e.after.end(), won->id) != e.after.end();
  });
  EXPECT_TRUE(recorded);
  Entry lost{team, uuid_v4(), rfc3339_z(now() - std::chrono::minutes(1)), loser->id(), won->after,
             JoinOp{std::get<JoinOp>(won->op).grant, "Lost"}, {}};
  sign_entry(lost, sync::load_device_key_in(loser->home()));
  ASSERT_LT(lost.at, won->at);

  // Relayed by Bob, whose log does not hold the race yet: there too it waits for an admin.
  Log relayed = load_team(*bob.teams(), team).log;
  relayed.entries.push_back(lost);
  ASSERT_TRUE(apply_log(relayed).pending.contains(lost.id));
  Request request = new_request(team);
  request.entries = relayed.entries;
  const Reply reply = member_exchange(peers, ann.addr(), sync::load_device_key_in(bob.home()), request, Final{}).reply;
  ASSERT_TRUE(reply.ok) << reply.error.value_or("");
  EXPECT_EQ(load_team(*ann.teams(), team).log, ann_log);
  for (const Entry& e : reply.entries) EXPECT_NE(e.id, lost.id);
  check_member_log(relayed, reply.entries);
  for (const Log& log : {load_team(*ann.teams(), team).log, relayed}) {
    const TeamState state = apply_log(log);
    EXPECT_TRUE(find_member(state, winner->id()));
    EXPECT_FALSE(find_member(state, loser->id()));
  }
  bob_syncs();
  EXPECT_TRUE(find_member(apply_log(load_team(*bob.teams(), team).log), winner->id()));
  EXPECT_EQ(bob_listen.stop(), 0) << bob_listen.err();
}

// The memory a process has of its own, not mapped from a file (RssAnon), in KiB.
long anon_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return -1;
}

// Ann shares 40 files of 1 MiB and Bob pulls them twenty times over, each time into a library
// that holds none of them. Once Ann's listener has nothing more to serve, its memory comes back
// to about what it held before the first pull.
TEST_F(TeamRights, TheListenersMemoryComesBackAfterTwentyPulls) {
  const fs::path docs = ann.home() / "user" / "docs";
  std::mt19937_64 random(7);
  for (int i = 0; i < 40; ++i) {
    std::string bytes((1 << 20) + i, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    testing::write_file(docs / fmt::format("f{:02}.bin", i), bytes);
  }
  auto added = ann.run({"library", "add", docs.string()});
  ASSERT_EQ(added.status, 0) << added.err;
  bob_syncs();
  auto pull = [&](int i) {
    std::error_code ec;
    fs::remove_all(bob.home() / "library" / "blobs", ec);
    const fs::path out = bob.home() / fmt::format("pulled-{}", i);
    auto pulled = bob.run({"library", "pull", "docs", out.string()});
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    ASSERT_TRUE(pulled.out.starts_with("Wrote 40 file(s) to ")) << pulled.out;
    fs::remove_all(out, ec);
  };
  const long before = anon_kib(listen->pid());
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(pull(i));
  const long peak = listen->peak_kib();
  // Given back once the last pull's connection is done with: a few files' worth may stay.
  const long limit = before + 8 * 1024;
  const bool back = testing::poll_until([&] { return anon_kib(listen->pid()) <= limit; }, std::chrono::seconds(10));
  const long after = anon_kib(listen->pid());
  EXPECT_TRUE(back) << "the listener holds " << after << " KiB of its own, " << before << " KiB before the pulls";
  std::cout << "listener memory of its own: " << before << " KiB before twenty pulls of 40 MiB, " << after
            << " KiB after them (peak " << peak << " KiB resident)\n";
}

}  // namespace
}  // namespace qb::team
