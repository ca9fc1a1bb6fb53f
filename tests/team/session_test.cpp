/*
 * Runs the team sync between devices that live in one process and talk over UDP on loopback. Each
 * device has its own I/O thread and blocking pool, so the test thread can wait on one device's
 * sync while the other serves it. session_team builds the shared starting state straight in the
 * team files, so the sync under test is the first network traffic. The tests then compare both
 * ends: reports, keys, addresses, library, and the bytes of the team file where a refusal must
 * change nothing.
 */
#include "team/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "library/catalogue.hpp"
#include "library/indexing.hpp"
#include "platform/fs/files.hpp"
#include "team/append.hpp"
#include "team/library_exchange.hpp"
#include "team/membership.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

namespace asio = boost::asio;
using testing::error_of;

// One device: its data folder, team context, endpoint on loopback serving the team protocol, and
// its own I/O thread and blocking pool.
struct SessionDevice {
  testing::TempDir dir;
  // Opened on `dir`, so it has to come after it; members are destroyed in reverse order, which
  // keeps the folder until everything using it is gone.
  std::shared_ptr<Teams> teams = open_teams(dir.path(), dir.path() / "ledger.db");
  asio::io_context io;
  // Without this guard io.run() would return as soon as it found no work, which can happen before
  // the endpoint is bound.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  asio::thread_pool pool{2};
  p2p::Endpoint endpoint;
  // Declared last, so io, the guard and the endpoint are constructed before the thread enters
  // io.run().
  std::thread thread{[this] { io.run(); }};

  SessionDevice() {
    teams->library_home = dir.path() / "library";
    p2p::EndpointConfig cfg;
    cfg.relay_mode = p2p::RelayMode::Disabled;
    // Port 0 lets the system pick a free port, so several devices run side by side; addr() reads
    // the chosen port back.
    cfg.bind_addr_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    // The endpoint uses the key that also signs this device's log entries, so the peer it appears
    // as on the network is the member in the log.
    cfg.secret_key = teams->key;
    endpoint = p2p::Endpoint::bind(io.get_executor(), cfg);
    auto t = teams;
    auto ex = pool.get_executor();
    p2p::Router::builder(endpoint)
        .accept(std::string(kTeamAlpn), [t, ex](p2p::Connection conn) { return serve_connection(t, conn, ex); })
        .spawn();
  }
  ~SessionDevice() {
    // The guard goes first, then io stops and its thread is joined, so no handler still runs when
    // the members are destroyed.
    guard.reset();
    io.stop();
    thread.join();
    pool.join();
  }
  p2p::EndpointAddr addr() const {
    p2p::EndpointAddr a;
    a.id = endpoint.id();
    for (const auto& s : endpoint.bound_sockets()) a.ip_addrs.emplace_back(asio::ip::address_v4::loopback(), s.port());
    return a;
  }
  TeamSyncReport sync_with(const std::string& team, const std::string& member) {
    std::promise<TeamSyncReport> done;
    auto future = done.get_future();
    // The coroutine runs on the device's own thread while the caller blocks below; called from
    // that thread, it would wait for itself forever.
    asio::co_spawn(io, sync_teammate(teams, endpoint, pool.get_executor(), team, member),
                   [&](std::exception_ptr e, TeamSyncReport r) {
                     // A failed sync comes out of future.get() as the original exception, whose
                     // message the tests compare.
                     if (e) done.set_exception(e);
                     else done.set_value(std::move(r));
                   });
    return future.get();
  }
  std::string file_text(const std::string& team) const { return read_file(team_file_path(*teams, team)); }
};

// A creates the team; `joiner` joins as `name` and learns A's address.
std::string session_team(SessionDevice& a, std::vector<std::pair<SessionDevice*, std::string>> joiners) {
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  // Two passes: every join is in A's log before any copy is taken, so with two joiners the first
  // one's file also holds the second one's entry.
  for (auto& [d, name] : joiners) {
    const Link link = make_invite(*a.teams, team, Role::member, a.addr());
    // Signed with the joiner's key even though it is A's file that is changed.
    with_team_lock(*a.teams, team, [&](TeamFile& f) { append_entry(f.log, d->teams->key, JoinOp{link.grant, name}); });
  }
  for (auto& [d, name] : joiners) {
    write_file_atomic(team_file_path(*d->teams, team), read_file(team_file_path(*a.teams, team)));
    with_team_lock(*d->teams, team, [&](TeamFile& f) { f.addrs[a.teams->id] = a.addr(); });
  }
  return team;
}

TEST(TeamSession, AMemberSyncsLogAddressesKeysAndLibraryOverLoopback) {
  SessionDevice a, b;
  const std::string team = session_team(a, {{&b, "Bob"}});
  testing::write_file(a.dir / "docs" / "guide.md", "The deploy guide.\n");
  {
    auto lib = open_team_library(*a.teams);
    library::add_folder(lib, (a.dir / "docs").string(), std::nullopt, std::nullopt, std::nullopt);
  }
  const TeamSyncReport report = b.sync_with(team, a.teams->id);
  EXPECT_EQ(report.library_error, std::nullopt);
  EXPECT_EQ(report.collections, 1u);
  auto lib_b = open_team_library(*b.teams);
  const auto docs = library::collection_manifest(lib_b, "docs");
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->author, "Ann");
  EXPECT_EQ(load_team(*b.teams, team).keys, load_team(*a.teams, team).keys);
  // session_team gave B the address of A but not the reverse, so A can have learned this one only
  // through the sync.
  EXPECT_EQ(load_team(*a.teams, team).addrs.count(b.teams->id), 1u);

  // Nothing new the second time.
  const TeamSyncReport again = b.sync_with(team, a.teams->id);
  EXPECT_EQ(again.entries, 0u);
  EXPECT_EQ(again.collections, 0u);
}

TEST(TeamSession, AStrangerIsRefusedAndLeavesTheTeamFileAsItWas) {
  SessionDevice a, c;
  const std::string team = session_team(a, {});
  // The stranger holds a copy of the log and A's address, but never joined.
  write_file_atomic(team_file_path(*c.teams, team), read_file(team_file_path(*a.teams, team)));
  with_team_lock(*c.teams, team, [&](TeamFile& f) { f.addrs[a.teams->id] = a.addr(); });
  const std::string before = a.file_text(team);
  EXPECT_EQ(error_of([&] { c.sync_with(team, a.teams->id); }), "you are not a member of this team");
  EXPECT_EQ(a.file_text(team), before);
}

TEST(TeamSession, ASilentPeerTimesOut) {
  SessionDevice a, b;
  const std::string team = session_team(a, {{&b, "Bob"}});
  // A port nobody answers on.
  with_team_lock(*b.teams, team, [&](TeamFile& f) {
    f.addrs[a.teams->id].ip_addrs = {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 9)};
  });
  const TeamTimes saved = team_times();
  // team_times() gives a reference to settings the whole process shares; the saved copy goes back
  // before the expectation, so a failure can't shorten later tests.
  team_times().reach = std::chrono::milliseconds(500);
  const std::string error = error_of([&] { b.sync_with(team, a.teams->id); });
  team_times() = saved;
  EXPECT_TRUE(error == "timed out reaching the teammate" || error == "could not reach the teammate") << error;
}

}  // namespace
}  // namespace qb::team
