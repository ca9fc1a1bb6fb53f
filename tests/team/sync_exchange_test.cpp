/*
 * Runs whole team conversations between devices in one process: joining, syncing, fetching files
 * and sharing learnings, with real connections over loopback. Each device serves on its own I/O
 * thread, and session_wait lets the test thread block on a coroutine running there. session_team
 * writes the membership straight into the team files where joining is not what is tested. Timeout
 * tests change the limits in team_times(), which all devices here share, and put them back before
 * going on. Failure tests check the message and, in several cases, that files or later syncs are
 * unaffected.
 */
#include "team/sync_exchange.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "team/admitted_join.hpp"
#include "team/connect.hpp"
#include "team/deadlines.hpp"
#include "team/join.hpp"
#include "team/serve_connection.hpp"
#include "team/team_sync.hpp"
#include "team/teammate_fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <set>

#include "library/blobs.hpp"
#include "library/catalogue.hpp"
#include "library/fetch.hpp"
#include "library/indexing.hpp"
#include "library/read_out.hpp"
#include "memory/ledger/ledger.hpp"
#include "p2p/framing.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/fs/files.hpp"
#include "team/append.hpp"
#include "team/learnings.hpp"
#include "team/library_exchange.hpp"
#include "team/membership.hpp"
#include "team/signatures.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

namespace asio = boost::asio;
using testing::error_of;

// Runs `op` on `io` (served by another thread) and waits for its result or error.
template <typename T>
T session_wait(asio::io_context& io, asio::awaitable<T> op) {
  // The caller must not be on io's own thread, which has to stay free to run `op`. Waiting here
  // also keeps `done` alive for the completion handler, which holds it by reference.
  std::promise<T> done;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T r) {
    if (e) done.set_exception(e);
    else done.set_value(std::move(r));
  });
  return done.get_future().get();
}

// Takes the request as a working member would, then holds the connection open without a reply. The
// 30 s wait is longer than any limit the silent test allows, so the caller's own deadline has to
// end the sync.
asio::awaitable<void> silent_member(p2p::Connection conn) {
  p2p::BiStream stream = co_await conn.accept_bi();
  co_await p2p::read_message(stream);
  asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(30));
  co_await wait.async_wait(asio::use_awaitable);
}

// One device: its data folder, team context, endpoint on loopback serving the team protocol, and
// its own I/O thread and blocking pool.
struct SessionDevice {
  // Declared first and so removed last, after the team context and the endpoint have gone.
  testing::TempDir dir;
  std::shared_ptr<Teams> teams = open_teams(dir.path(), dir.path() / "ledger.db");
  asio::io_context io;
  // Keeps io.run() going while nothing is queued, as may be the case before the constructor binds
  // the endpoint.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  asio::thread_pool pool{2};
  p2p::Endpoint endpoint;
  // Raised by the connection handler on the I/O thread and read by the test thread, hence atomic.
  // Tests compare it before and after a step to count connections.
  std::atomic<int> accepted{0};  // team connections taken
  // The last member, since the thread uses io at once and everything it may touch has to be
  // constructed before it.
  std::thread thread{[this] { io.run(); }};

  // A silent device takes team connections, reads the request and never answers.
  explicit SessionDevice(bool silent = false) {
    // Set here rather than left to open_teams, which may take the folder from the environment,
    // where two devices would end up sharing one library.
    teams->library_home = dir.path() / "library";
    p2p::EndpointConfig cfg;
    cfg.relay_mode = p2p::RelayMode::Disabled;
    // Port 0 asks the system for any free port, so devices don't collide.
    cfg.bind_addr_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    // Using the device's team key makes its network identity the same as its member identity in
    // the log.
    cfg.secret_key = teams->key;
    endpoint = p2p::Endpoint::bind(io.get_executor(), cfg);
    auto t = teams;
    auto ex = pool.get_executor();
    if (silent) {
      // A silent device does not raise `accepted`, and it returns here before the serving handler
      // is set up.
      p2p::Router::builder(endpoint).accept(std::string(kTeamAlpn), silent_member).spawn();
      return;
    }
    // The handler holds its own copies of the team context and the executor. The limits are made
    // once, when the handler is built, and not for each connection. The count goes up before
    // serving, so a connection that ends in a refusal is counted too.
    p2p::Router::builder(endpoint)
        .accept(std::string(kTeamAlpn),
                [t, ex, count = &accepted, limits = serve_limits(io.get_executor())](p2p::Connection conn) {
                  ++*count;
                  return serve_connection(t, conn, ex, limits);
                })
        .spawn();
  }
  ~SessionDevice() {
    // Stops the loop and joins its thread before any member is destroyed, so no handler can reach
    // a member that is gone.
    guard.reset();
    io.stop();
    thread.join();
    pool.join();
  }
  p2p::EndpointAddr addr() const {
    p2p::EndpointAddr a;
    a.id = endpoint.id();
    // Only the port is taken from each bound socket; the address is set to loopback so that other
    // devices here can dial it.
    for (const auto& s : endpoint.bound_sockets()) a.ip_addrs.emplace_back(asio::ip::address_v4::loopback(), s.port());
    return a;
  }
  TeamSyncReport sync_with(const std::string& team, const std::string& member) {
    return session_wait(io, sync_teammate(teams, endpoint, pool.get_executor(), team, member));
  }
  TeamSyncReport join(const Link& link, const std::string& name) {
    return session_wait(io, join_team(teams, endpoint, pool.get_executor(), link, name));
  }
  std::string file_text(const std::string& team) const { return read_file(team_file_path(*teams, team)); }
};

// A creates the team; `joiner` joins as `name` and learns A's address.
std::string session_team(SessionDevice& a, std::vector<std::pair<SessionDevice*, std::string>> joiners) {
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  // All joins are made in A's file before any copy is taken, so each joiner starts with the
  // complete member list. With two joiners, the first one's file already has the second as a
  // member.
  for (auto& [d, name] : joiners) {
    const Link link = make_invite(*a.teams, team, Role::member, a.addr());
    // Takes the joiner's key and A's, because the join is made by the one and admitted by the
    // other. In the tests that go through join_team, this happens over the network instead.
    with_team_lock(*a.teams, team, [&](TeamFile& f) { admitted_join(f.log, d->teams->key, link.grant, name, a.teams->key); });
  }
  for (auto& [d, name] : joiners) {
    write_file_atomic(team_file_path(*d->teams, team), read_file(team_file_path(*a.teams, team)));
    // Has to follow the copy, which replaces the whole file. The joiner needs this address to dial
    // A; A is not told the joiner's.
    with_team_lock(*d->teams, team, [&](TeamFile& f) { f.addrs[a.teams->id] = a.addr(); });
  }
  return team;
}

TEST(TeamSession, AMemberSyncsLogAddressesKeysAndLibraryOverLoopback) {
  SessionDevice a, b;
  const std::string team = session_team(a, {{&b, "Bob"}});
  testing::write_file(a.dir / "docs" / "guide.md", "The deploy guide.\n");
  {
    // The handle is closed at the end of this block, before the sync opens A's library to serve
    // from it.
    auto lib = open_team_library(*a.teams);
    library::add_folder(lib, (a.dir / "docs").string(), std::nullopt, std::nullopt, std::nullopt);
  }
  const TeamSyncReport report = b.sync_with(team, a.teams->id);
  EXPECT_EQ(report.library_error, std::nullopt);
  EXPECT_EQ(report.collections, 1u);
  // The sync's library was closed before the sync ended: its journal is back in the database.
  EXPECT_TRUE(std::filesystem::exists(b.teams->library_home / "library.db"));
  EXPECT_FALSE(std::filesystem::exists(b.teams->library_home / "library.db-wal"));
  // Opened only after the check for the journal file, because an open library may create that file
  // again.
  auto lib_b = open_team_library(*b.teams);
  const auto docs = library::collection_manifest(lib_b, "docs");
  ASSERT_TRUE(docs.has_value());
  // The author is the creator's name in the team, so B can tell whose collection it is.
  EXPECT_EQ(docs->author, "Ann");
  EXPECT_EQ(load_team(*b.teams, team).keys, load_team(*a.teams, team).keys);
  // Nothing gave A this address during setup, so it must have come with B's sync.
  EXPECT_EQ(load_team(*a.teams, team).addrs.count(b.teams->id), 1u);

  // Nothing new the second time.
  const TeamSyncReport again = b.sync_with(team, a.teams->id);
  // A second sync finds equal logs and libraries; a count above zero would mean the same data is
  // taken in again each time.
  EXPECT_EQ(again.entries, 0u);
  EXPECT_EQ(again.collections, 0u);
}

TEST(TeamSession, JoiningThroughAnInviteThenASecondDeviceCannotReuseIt) {
  SessionDevice a, b, c;
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  Link link = make_invite(*a.teams, team, Role::member, a.addr());
  // Leaves A as the only member to ask, so the errors below can name it.
  link.addrs = {a.addr()};
  // The spaces around the name must be gone in the log that A keeps.
  const TeamSyncReport report = b.join(link, "  Bob ");
  EXPECT_EQ(report.peer, a.teams->id);
  // The state is worked out from A's own file, so finding B there shows that the join reached A
  // and was saved.
  const TeamState on_a = apply_log(load_team(*a.teams, team).log);
  ASSERT_NE(find_member(on_a, b.teams->id), nullptr);
  EXPECT_EQ(find_member(on_a, b.teams->id)->name, "Bob");
  EXPECT_TRUE(load_team(*b.teams, team).peers.at(a.teams->id).last_sync_at.has_value());
  EXPECT_EQ(load_team(*b.teams, team).keys, load_team(*a.teams, team).keys);

  // This refusal has no teammate in front of it: the device finds in its own files that it is
  // already in the team. The next one comes from A and so carries A's id.
  EXPECT_EQ(error_of([&] { b.join(link, "Bob"); }), "you're already in Crew");
  EXPECT_EQ(error_of([&] { c.join(link, "Cy"); }),
            "teammate " + a.teams->id + ": this invite was already used; ask an admin for a new one");
  EXPECT_EQ(error_of([&] { c.join(link, " "); }), "say what your teammates should call you");
  Link self = make_invite(*a.teams, team, Role::member, a.addr());
  // The device's own address among the invite's members is enough for the refusal, even with A
  // listed as well.
  self.addrs = {c.addr(), a.addr()};
  EXPECT_EQ(error_of([&] { c.join(self, "Cy"); }), "that invite is from this device");
  Link none = self;
  none.addrs.clear();
  EXPECT_EQ(error_of([&] { c.join(none, "Cy"); }), "the invite has no members to join through");
  Link expired = self;
  // The address list still includes this device, yet the expiry is what gets reported, so that
  // check comes first. The changed grant is not signed again, and that is not what is reported
  // either.
  expired.grant.expires_at = "2000-01-01T00:00:00Z";
  EXPECT_EQ(error_of([&] { c.join(expired, "Cy"); }), "this invite has expired; ask an admin for a new one");
}

// A refusal counts for more than any other error, and that for more than an unreachable member,
// wherever they stand in the list. With two unreachable members the later one is named.
TEST(TeamMemberFailures, TheMostTellingFailureIsReportedWithItsMember) {
  const MemberRefusal refused("this invite was already used; ask an admin for a new one");
  const MemberUnreachable away("timed out reaching the teammate");
  Error broken("could not read");
  // The context goes in front of the message, which gives "reading the reply: could not read".
  broken.context("reading the reply");
  struct Case {
    // Only pointers are kept, to the three exceptions above, which outlive the table.
    std::vector<std::pair<std::string, const std::exception*>> failures;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "nobody to ask"},
      {{{"m1", &refused}, {"m2", &away}}, "teammate m1: this invite was already used; ask an admin for a new one"},
      {{{"m1", &away}, {"m2", &broken}, {"m3", &away}}, "teammate m2: reading the reply: could not read"},
      {{{"m1", &away}, {"m2", &away}}, "teammate m2: timed out reaching the teammate"},
      {{{"m1", &broken}, {"m2", &refused}, {"m3", &broken}},
       "teammate m2: this invite was already used; ask an admin for a new one"},
  };
  for (const Case& c : cases) {
    MemberFailures failures;
    // Passed as a plain std::exception, so note() has to tell the kinds apart at run time.
    for (const auto& [member, failure] : c.failures) failures.note(member, *failure);
    // With no failure noted, the fallback text is used as it is, without a teammate in front.
    EXPECT_EQ(error_of([&] { failures.raise("nobody to ask"); }), c.error);
  }
}

// The first member refuses (its invite was used), the second cannot be reached: the refusal is
// what the join reports, with the member that gave it.
TEST(TeamSession, AJoinReportsAMembersRefusalBeforeALaterTimeOut) {
  SessionDevice a, b, c;
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  Link link = make_invite(*a.teams, team, Role::member, a.addr());
  link.addrs = {a.addr()};
  // Uses up the invite, so A will refuse the next device that brings it.
  b.join(link, "Bob");
  // A new key at a port where no device listens, so dialling this member cannot succeed.
  p2p::EndpointAddr away{p2p::SecretKey::generate().public_key(), {},
                         {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 9)}, {}};
  // The refusal comes first and the timeout last, so reporting simply the latest failure would not
  // pass.
  link.addrs = {a.addr(), away};
  const TeamTimes saved = team_times();
  team_times().reach = std::chrono::milliseconds(500);
  const std::string error = error_of([&] { c.join(link, "Cy"); });
  // Restored before the expectation, since later tests use the same settings.
  team_times() = saved;
  EXPECT_EQ(error, "teammate " + a.teams->id + ": this invite was already used; ask an admin for a new one");
}

TEST(TeamSession, AFileIsFetchedFromATeammateAndCheckedBeforeUse) {
  SessionDevice a, b;
  const std::string team = session_team(a, {{&b, "Bob"}});
  const std::string content = "only on A\n", second = "also on A\n";
  testing::write_file(a.dir / "docs" / "a.md", content);
  testing::write_file(a.dir / "docs" / "b.md", second);
  {
    auto lib = open_team_library(*a.teams);
    library::add_folder(lib, (a.dir / "docs").string(), std::nullopt, std::nullopt, std::nullopt);
  }
  b.sync_with(team, a.teams->id);
  auto fetch = teammate_fetcher(b.teams, b.endpoint, b.io.get_executor());
  // Read after the sync, whose connection would otherwise be counted with the fetches.
  const int before = a.accepted;
  EXPECT_EQ(fetch(sha256_hex(content)), content);
  EXPECT_EQ(fetch(sha256_hex(second)), second);
  EXPECT_EQ(a.accepted - before, 1);  // one connection carries the run of files
  // 64 characters is the right length for a SHA-256 digest, but upper case is not accepted. The
  // message names no teammate, so the text is refused before anyone is asked.
  EXPECT_EQ(error_of([&] { fetch(std::string(64, 'A')); }), "bad hash");
  EXPECT_EQ(error_of([&] { fetch(sha256_hex("nobody")); }), "no teammate has this file (or none is online)");
  // A's stored copy damaged: refused there, so nothing reaches B.
  {
    auto lib = open_team_library(*a.teams);
    // The stored file keeps its name but no longer matches its digest, so A has to compare the
    // content and not just find the file.
    testing::write_file(library::blob_path(lib, sha256_hex(content)), "tampered");
  }
  EXPECT_EQ(error_of([&] { fetch(sha256_hex(content)); }),
            "teammate " + a.teams->id + ": this device doesn't have that file");
}

// A device serves the contents it keeps packed as it serves loose ones, and checks them alike.
TEST(TeamSession, APackedFileIsServedAndCheckedBeforeUse) {
  SessionDevice a, b;
  const std::string team = session_team(a, {{&b, "Bob"}});
  const std::string content = "packed on A\n";
  testing::write_file(a.dir / "docs" / "a.md", content);
  {
    auto lib = open_team_library(*a.teams);
    library::add_folder(lib, (a.dir / "docs").string(), std::nullopt, std::nullopt, std::nullopt);
    library::BlobPack pack(lib);
    ASSERT_TRUE(pack.add(sha256_hex(content), content));
    pack.record(lib);
    // The loose copy is removed after the pack is recorded, so a fetch that succeeds can only have
    // read the pack.
    std::filesystem::remove(library::blob_path(lib, sha256_hex(content)));
  }
  b.sync_with(team, a.teams->id);
  auto fetch = teammate_fetcher(b.teams, b.endpoint, b.io.get_executor());
  EXPECT_EQ(fetch(sha256_hex(content)), content);
  {
    auto lib = open_team_library(*a.teams);
    // The loose file is gone, so the place found here is the pack, and writing to it damages the
    // only copy A has.
    const std::optional<library::BlobPlace> place = library::blob_place(lib, sha256_hex(content));
    ASSERT_TRUE(place && place->size);
    testing::write_file(place->file, "tampered on A");
  }
  EXPECT_EQ(error_of([&] { fetch(sha256_hex(content)); }),
            "teammate " + a.teams->id + ": this device doesn't have that file");
}

TEST(TeamSession, ManyFilesComeInOneRunAndARemovalStopsTheRunsThatFollow) {
  SessionDevice a, b;
  const std::string team = session_team(a, {{&b, "Bob"}});
  std::vector<library::BlobWant> wants;
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 40; ++i) {
    const std::string text = "file " + std::to_string(i) + "\n";
    testing::write_file(a.dir / "docs" / ("f" + std::to_string(i) + ".md"), text);
    // Each want gives the digest and the exact size in bytes.
    wants.push_back({sha256_hex(text), text.size()});
    contents[sha256_hex(text)] = text;
  }
  {
    auto lib = open_team_library(*a.teams);
    library::add_folder(lib, (a.dir / "docs").string(), std::nullopt, std::nullopt, std::nullopt);
  }
  b.sync_with(team, a.teams->id);
  // A digest no device has, with 15 as the length of that text. The run must pass over it and
  // still bring the other 40.
  wants.push_back({sha256_hex("nobody has this"), 15});
  auto fetchers = teammate_fetchers(b.teams, b.endpoint, b.io.get_executor());
  std::map<std::string, std::string> got;
  // Copies the bytes, so the map does not depend on the buffer behind the view.
  auto take = [&](const std::string& sha256, std::string_view bytes) { got[sha256] = std::string(bytes); };
  const int before = a.accepted;
  auto lib_b = open_team_library(*b.teams);
  fetchers.many(lib_b, wants, take);
  EXPECT_EQ(got, contents);  // every file A has, each under its own digest; the unknown one not
  EXPECT_EQ(a.accepted - before, 1);
  // The next run uses the same connection, which A now answers from a changed team file.
  remove_member(*a.teams, team, b.teams->id);
  got.clear();
  fetchers.many(lib_b, wants, take);
  // A run that is refused hands over nothing and does not throw, while asking for one file reports
  // the refusal.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(error_of([&] { fetchers.one(wants[0].sha256); }),
            "teammate " + a.teams->id + ": you are not a member of this team");
}

// The teammates the process's fetcher asks, set by the test that pulls. The process takes one
// fetcher for its life (only the first install counts), so it is installed once and asks these.
std::optional<TeammateFetchers>& test_teammate_fetchers() {
  static std::optional<TeammateFetchers> fetchers;
  // The optional starts empty and is filled by the test that pulls, so the installed callbacks
  // must not run before that.
  return fetchers;
}

bool install_test_teammate_fetcher() {
  // A static local is set up once, so later calls return the first result and install nothing. The
  // callbacks look the fetchers up on each call, which lets a test replace them afterwards.
  static const bool installed = library::set_teammate_fetcher(
      [](const std::string& sha256) { return test_teammate_fetchers()->one(sha256); },
      [](library::Library& lib, const std::vector<library::BlobWant>& wants, const library::BlobTaker& take) {
        test_teammate_fetchers()->many(lib, wants, take);
      });
  return installed;
}

TEST(TeamSession, APullBringsEveryFileFromATeammateAndKeepsEachContentOnce) {
  SessionDevice a, b;
  const std::string team = session_team(a, {{&b, "Bob"}});
  // Small files across folders, more than wait for one flush to disk (so writers meet a full batch),
  // one content under two paths, and one large file.
  std::map<std::string, std::string> files;
  // File i goes into folder i % 3, so f0 is in d0, f1 in d1, f2 in d2 and f3 in d0 again.
  for (int i = 0; i < 300; ++i) files["d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".md"] = "file " + std::to_string(i) + "\n";
  files["d0/same.md"] = files["d1/f1.md"];
  // 3 << 20 is 3 MiB of zero bytes, and the text adds three more bytes.
  files["large.bin"] = std::string(3 << 20, '\0') + "end";  // binary: stored, not cut for search
  uint64_t distinct_bytes = 0;
  std::set<std::string> digests;
  for (const auto& [path, text] : files) {
    testing::write_file(a.dir / "docs" / path, text);
    // insert().second is true only for a digest not seen before, so the shared content adds its
    // size once. The 302 paths hold 301 distinct contents.
    if (digests.insert(sha256_hex(text)).second) distinct_bytes += text.size();
  }
  std::string collection;
  {
    auto lib = open_team_library(*a.teams);
    collection = library::add_folder(lib, (a.dir / "docs").string(), std::nullopt, std::nullopt, std::nullopt).collection;
  }
  b.sync_with(team, a.teams->id);
  // The process's fetcher outlives B: B's connections go with the test's fetchers, while B is
  // still there.
  ASSERT_TRUE(install_test_teammate_fetcher());
  test_teammate_fetchers().emplace(teammate_fetchers(b.teams, b.endpoint, b.io.get_executor()));
  struct Drop {
    // Declared after the devices and so run before they go, even when an assertion leaves the test
    // early.
    ~Drop() { test_teammate_fetchers().reset(); }
  } drop;
  auto lib = open_team_library(*b.teams);
  const std::filesystem::path dest = b.dir / "pulled";
  const int before = a.accepted;
  library::PullReport report = library::pull_to_folder(lib, collection, dest.string(), std::nullopt);
  // Written files are counted by path, so both copies of the shared content count here, unlike in
  // the bytes below.
  EXPECT_EQ(report.written, files.size());
  EXPECT_EQ(report.unchanged, 0u);
  EXPECT_EQ(report.bytes_downloaded, distinct_bytes);  // the shared content counts once
  EXPECT_EQ(a.accepted - before, 1);
  size_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dest))
    if (entry.is_regular_file()) ++on_disk;
  EXPECT_EQ(on_disk, files.size());  // nothing else: no temporary files left
  for (const auto& [path, text] : files) {
    EXPECT_EQ(read_file(dest / path), text) << path;
    EXPECT_EQ(library::library_remote_helper(lib, sha256_hex(text)), text) << path;
  }
  // The small contents are kept in one pack; only the large one is a file of its own.
  std::vector<std::string> kept;
  // Notes the name of the folder each stored file is in. A loose content lies in a folder named
  // after the first two digits of its digest, a pack in "packs".
  for (const auto& entry : std::filesystem::recursive_directory_iterator(lib.home / "blobs"))
    if (entry.is_regular_file()) kept.push_back(entry.path().parent_path().filename().string());
  // Directory order is not fixed, so the names are sorted; two hex digits come before "packs".
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{sha256_hex(files["large.bin"]).substr(0, 2), "packs"}));
  report = library::pull_to_folder(lib, collection, dest.string(), std::nullopt);
  EXPECT_EQ(report.written, 0u);
  EXPECT_EQ(report.unchanged, files.size());
  EXPECT_EQ(report.bytes_downloaded, 0u);

  // A file where a folder must go fails the pull part way, while other files are being written:
  // nothing is left half-written and no temporary file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(lib.home / "blobs")) std::filesystem::remove_all(entry);
  const std::filesystem::path broken = b.dir / "broken";
  // The collection needs d1 as a folder, so writing d1/f1.md and its neighbours has to fail.
  testing::write_file(broken / "d1", "in the way");
  EXPECT_ANY_THROW(library::pull_to_folder(lib, collection, broken.string(), std::nullopt));
  EXPECT_EQ(read_file(broken / "d1"), "in the way");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(broken)) {
    // Files written before the failure may stay. How many there are depends on timing, so each one
    // found is checked and no number is expected.
    if (!entry.is_regular_file() || entry.path() == broken / "d1") continue;
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".")) << "temporary left: " << entry.path();
    const std::string rel = std::filesystem::relative(entry.path(), broken).generic_string();
    ASSERT_TRUE(files.contains(rel)) << rel;
    // A file that stands under its final name must be complete.
    EXPECT_EQ(read_file(entry.path()), files.at(rel)) << rel;
  }
}

TEST(TeamSession, GarbageClosesOnlyItsConnectionAndTheWholeTeamStillSyncs) {
  SessionDevice a, b;
  const std::string team = session_team(a, {{&b, "Bob"}});
  std::promise<std::optional<p2p::CloseInfo>> closed;
  asio::co_spawn(
      b.io,
      [&]() -> asio::awaitable<void> {
        p2p::Connection conn = co_await b.endpoint.connect(a.addr(), std::string(kTeamAlpn));
        p2p::BiStream s = co_await conn.open_bi();
        const std::string junk = "not json";
        // Framed as a proper message, so it is the content that fails to parse and not the
        // framing.
        co_await p2p::write_message(s, std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()));
        // The reason is read once the connection has closed, so that it is there to read.
        co_await conn.closed();
        closed.set_value(conn.close_reason());
      },
      asio::detached);
  auto info = closed.get_future().get();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->code, 1u);
  EXPECT_EQ(info->reason, "team sync failed");

  auto outcomes = session_wait(b.io, sync_all_teams(b.teams, b.endpoint, b.pool.get_executor()));
  // B has one team with one other member, so one outcome is expected. That it is a report shows A
  // still serves after the bad request.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].member, a.teams->id);
  EXPECT_TRUE(std::holds_alternative<TeamSyncReport>(outcomes[0].outcome));
}

TEST(TeamSession, ARemovedMemberIsRefusedByEveryoneOnceTheRemovalSpread) {
  SessionDevice a, b, c;
  const std::string team = session_team(a, {{&b, "Bob"}, {&c, "Cy"}});
  // session_team told C only about A, so C needs B's address to ask it as well.
  with_team_lock(*c.teams, team, [&](TeamFile& f) { f.addrs[b.teams->id] = b.addr(); });
  remove_member(*a.teams, team, c.teams->id);
  b.sync_with(team, a.teams->id);  // B now holds the removal
  const std::string on_a = a.file_text(team), on_b = b.file_text(team);
  // C, unaware, renames the team in its own log and asks both.
  with_team_lock(*c.teams, team, [&](TeamFile& f) {
    // Follows the heads of C's own log, which does not have the removal yet, so from C's side this
    // is an ordinary rename.
    Entry e{team, uuid_v4(), now_rfc3339(), c.teams->id, current_heads(f.log), RenameOp{"Mine"}, ""};
    // Signed once all fields are set, because the signature covers them.
    sign_entry(e, c.teams->key);
    f.log.entries.push_back(std::move(e));
  });
  EXPECT_EQ(error_of([&] { c.sync_with(team, a.teams->id); }), "you are not a member of this team");
  EXPECT_EQ(error_of([&] { c.sync_with(team, b.teams->id); }), "you are not a member of this team");
  // The same bytes as before: neither the rename nor any other trace of C's request was saved.
  EXPECT_EQ(a.file_text(team), on_a);
  EXPECT_EQ(b.file_text(team), on_b);
  // A refused sync is noted in the caller's own team file under the member that refused.
  EXPECT_EQ(load_team(*c.teams, team).peers.at(a.teams->id).last_error, "you are not a member of this team");
}

TEST(TeamSession, AStrangerIsRefusedAndLeavesTheTeamFileAsItWas) {
  SessionDevice a, c;
  // No joiners, so the creator is the only member in the log.
  const std::string team = session_team(a, {});
  // The stranger holds a copy of the log and A's address, but never joined.
  write_file_atomic(team_file_path(*c.teams, team), read_file(team_file_path(*a.teams, team)));
  with_team_lock(*c.teams, team, [&](TeamFile& f) { f.addrs[a.teams->id] = a.addr(); });
  // Read before the attempt, so that any write made by the refused request would show.
  const std::string before = a.file_text(team);
  EXPECT_EQ(error_of([&] { c.sync_with(team, a.teams->id); }), "you are not a member of this team");
  EXPECT_EQ(a.file_text(team), before);
}

TEST(TeamSession, ASilentPeerTimesOut) {
  SessionDevice a, b;
  const std::string team = session_team(a, {{&b, "Bob"}});
  // A port nobody answers on.
  with_team_lock(*b.teams, team, [&](TeamFile& f) {
    // Only the addresses are replaced; the entry keeps A's id, so B still looks for A but at the
    // wrong port.
    f.addrs[a.teams->id].ip_addrs = {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 9)};
  });
  const TeamTimes saved = team_times();
  team_times().reach = std::chrono::milliseconds(500);
  const std::string error = error_of([&] { b.sync_with(team, a.teams->id); });
  team_times() = saved;
  // How the failed dial ends is not fixed, so either message is accepted.
  EXPECT_TRUE(error == "timed out reaching the teammate" || error == "could not reach the teammate") << error;
}

TEST(TeamSession, AMemberThatTakesTheRequestAndNeverAnswersTimesOut) {
  // Only the serving side is silent; A's team context works as usual, so session_team can still
  // build the team.
  SessionDevice a(true), b;
  const std::string team = session_team(a, {{&b, "Bob"}});
  const TeamTimes saved = team_times();
  // Limits the whole conversation, not the dialling, which succeeds here.
  team_times().session = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  const std::string error = error_of([&] { b.sync_with(team, a.teams->id); });
  team_times() = saved;
  EXPECT_EQ(error, "sync timed out");
  // Well below the 30 s that silent_member waits, so it was the limit that ended the sync.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(load_team(*b.teams, team).peers.at(a.teams->id).last_error, "sync timed out");
}

// A member that announces a message and stops sending it mid-way is cut at the message's deadline,
// long before the conversation's own limit: its connection is closed as any failed one is, and a
// sync of the same member right after is served.
TEST(TeamSession, AMembersMessageThatStallsEndsItsConnectionAtItsDeadline) {
  SessionDevice a, b;
  const std::string team = session_team(a, {{&b, "Bob"}});
  const TeamTimes saved = team_times();
  // A runs in the same process, so this also sets the deadline it reads messages with.
  team_times().message = std::chrono::milliseconds(300);
  const std::string closed = session_wait(b.io, [&]() -> asio::awaitable<std::string> {
    p2p::Connection conn = co_await b.endpoint.connect(a.addr(), std::string(kTeamAlpn));
    p2p::BiStream stream = co_await conn.open_bi();
    // The first four bytes are the length with the highest byte first: 4 * 256 = 1024.
    const uint8_t start[] = {0, 0, 4, 0, '{', '"'};  // 1024 bytes announced, two sent
    co_await stream.write_all(start);
    // Waits for A to close the connection; the text then shows the code and reason that A gave.
    co_return (co_await conn.closed()).text();
  }());
  // Restored before the sync below, which should run with the normal limits.
  team_times() = saved;
  EXPECT_EQ(closed, "closed by peer: 1 (team sync failed)");
  EXPECT_EQ(b.sync_with(team, a.teams->id).peer, a.teams->id);
}

TEST(TeamSession, LearningsGoBothWaysInOneSync) {
  testing::TempDir memory_home;
  testing::ScopedEnv env;
  // Gives the test a memory folder of its own, so its settings don't depend on the user's. Each
  // device still has its own ledger file in its data folder.
  env.set("QB_MEMORY_HOME", memory_home.path().string()).set("QB_MEMORY_ENV", std::nullopt);
  SessionDevice a, b;
  const std::string team = session_team(a, {{&b, "Bob"}});
  auto add = [](SessionDevice& d, const std::string& text) {
    memory::Episode e = memory::new_episode("local", memory::Space::team, memory::Kind::worked, std::nullopt, text);
    // The ledger is closed when the lambda returns, before the sync reads it.
    auto l = memory::ledger::open_ledger(d.teams->ledger_file);
    memory::learnlog::insert_episode(l, e, false, std::nullopt);
    return e.uuid;
  };
  const std::string from_a = add(a, "cache the toolchain between builds");
  const std::string from_b = add(b, "the staging database resets at midnight");
  const TeamSyncReport report = b.sync_with(team, a.teams->id);
  // Counted from the side of B, which started the sync: one learning came from A and one went to
  // it.
  EXPECT_EQ(report.received, 1u);
  EXPECT_EQ(report.sent, 1u);
  auto la = memory::ledger::open_ledger(a.teams->ledger_file);
  auto lb = memory::ledger::open_ledger(b.teams->ledger_file);
  ASSERT_TRUE(memory::ledger::episode_by_uuid(la, from_b));
  // Both episodes were written in the same way on their devices; the receiver shows the sender's
  // name in the team.
  EXPECT_EQ(memory::ledger::episode_by_uuid(la, from_b)->author, "Bob");
  EXPECT_EQ(memory::ledger::episode_by_uuid(lb, from_a)->author, "Ann");
  const TeamSyncReport again = b.sync_with(team, a.teams->id);
  // What was just received must not be sent back, and what was sent must not come again.
  EXPECT_EQ(again.received + again.sent, 0u);
}

// The member is reached while the request is made from the ledger: a ledger that cannot be read
// fails the sync with its own error, as when nothing had been sent yet, and once it is readable
// again the next sync goes through.
TEST(TeamSession, AnUnreadableLedgerFailsTheSyncWithItsOwnError) {
  SessionDevice a, b;
  const std::string team = session_team(a, {{&b, "Bob"}});
  // The file exists but is not a readable ledger, so opening it has to fail rather than start a
  // new one.
  testing::write_file(b.teams->ledger_file, std::string(8192, 'x'));
  // The expected message is taken from the same read done directly, so the test does not depend on
  // its wording.
  const std::string own = error_of([&] { shareable_learnings(*b.teams, team, apply_log(load_team(*b.teams, team).log)); });
  ASSERT_FALSE(own.empty());
  // An equal text means the error has not been replaced by one about the teammate or the
  // connection.
  EXPECT_EQ(error_of([&] { b.sync_with(team, a.teams->id); }), own);
  // With the damaged file gone, the next sync can start from a new ledger.
  std::filesystem::remove(b.teams->ledger_file);
  const TeamSyncReport report = b.sync_with(team, a.teams->id);
  EXPECT_EQ(report.peer, a.teams->id);
}

}  // namespace
}  // namespace qb::team
