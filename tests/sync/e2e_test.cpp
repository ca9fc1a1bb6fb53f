// Device sync end to end: separate data folders, each with its own `qb` processes, paired by the
// fixture; the stores compared with the sqlite3 tool.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "crdt/change.hpp"
#include "platform/fs/files.hpp"
#include "sync/sync_testing.hpp"

namespace qb::sync::testing {
namespace {

namespace fs = std::filesystem;

TEST(SyncE2e, ListenAndNowMakeTwoStoresEqual) {
  Device a("alpha"), b("beta");
  pair(a, b);
  add_goal(a, "ship the parser", 4);
  add_goal(b, "write the docs", 2);
  ASSERT_NE(a.tables(), b.tables());

  Background listen(b, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  EXPECT_EQ(listen.out(), "Listening as beta (" + b.id() + "). Ctrl-C to stop.\n");

  auto now = a.qb({"sync", "now"});
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(now.out, "✓ beta\n");
  // The dialled side has imported, saved and recorded the sync before its last reply: it is all
  // there once the dialling side is done.
  const std::string b_peers = "SELECT id, addr, last_sync_at IS NOT NULL, last_error FROM sync_peers";
  const std::string b_recorded = a.id() + "|" + a.addr_json() + "|1|\n";
  EXPECT_EQ(b.sql(b_peers), b_recorded);
  EXPECT_EQ(listen.stop(), 0) << listen.err();
  EXPECT_EQ(listen.err(), "");
  EXPECT_EQ(a.tables(), b.tables());
  EXPECT_TRUE(contains(a.tables(), "ship the parser step 3"));
  EXPECT_TRUE(contains(a.tables(), "write the docs step 1"));

  // Both sides recorded the sync; the side that was dialled keeps the address it had.
  EXPECT_EQ(a.sql("SELECT id, addr, last_sync_at IS NOT NULL, last_error FROM sync_peers"),
            b.id() + "|" + b.addr_json() + "|1|\n");
  EXPECT_EQ(b.sql(b_peers), b_recorded);
}

// The bytes of a device's replica file and its synced tables and sync_peers rows: what a refused
// or failed sync must leave as it was.
std::string state_of(const Device& d) {
  return qb::testing::read_file(d.replica_path()) + d.tables() + d.sql("SELECT * FROM sync_peers");
}

TEST(SyncE2e, ThreeDevicesRelayThroughTheMiddleAndRevocationTravels) {
  Device a("alpha"), b("beta"), c("gamma");
  pair(a, b);
  pair(b, c);
  add_goal(c, "made on gamma");
  {
    Background listen(b, {"sync", "listen"});
    ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
    EXPECT_EQ(c.qb({"sync", "now"}).out, "✓ beta\n");
    EXPECT_EQ(a.qb({"sync", "now"}).out, "✓ beta\n");
    EXPECT_EQ(listen.stop(), 0);
  }
  EXPECT_EQ(a.tables(), c.tables());
  EXPECT_TRUE(contains(a.tables(), "made on gamma step 2"));

  // Revoked on alpha; beta learns it from alpha and then refuses gamma.
  revoke(a, c);
  Background listen(b, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  EXPECT_EQ(a.qb({"sync", "now"}).out, "✓ beta\n");
  add_goal(c, "after the revocation");
  std::string before = qb::testing::read_file(b.replica_path()) + b.tables();
  auto refused = c.qb({"sync", "now"});
  EXPECT_EQ(refused.status, 1);
  // gamma knows alpha from the device map now, but not where it is: relays are off. beta closes
  // the connection at once, during the handshake or right after it.
  // (Lines in the device map's order, which is that of the ids.)
  auto lines = Device::split_lines(refused.out);
  ASSERT_EQ(lines.size(), 2u) << refused.out;
  if (lines[0].rfind("✗ beta", 0) == 0) std::swap(lines[0], lines[1]);
  EXPECT_EQ(lines[0], "✗ alpha: could not reach the device: cannot reach " + a.id().substr(0, 10) +
                          ": no direct address is known and no relay is in use");
  // However soon beta's close comes, the refusal reads the same.
  EXPECT_EQ(lines[1], "✗ beta: peer closed the stream: connection lost: closed by peer: 2 (not paired)");
  // beta closes first and records the refusal after: the listener is stopped once it has.
  const std::string refusal_query = "SELECT last_error FROM sync_peers WHERE id = '" + c.id() + "'";
  const std::string refusal = "refused sync from unpaired device " + c.id() + "\n";
  EXPECT_TRUE(qb::testing::poll_until([&] { return b.sql(refusal_query) == refusal; }));
  EXPECT_EQ(listen.stop(), 0);
  EXPECT_EQ(qb::testing::read_file(b.replica_path()) + b.tables(), before);
  EXPECT_FALSE(contains(b.tables(), "after the revocation"));
  EXPECT_EQ(b.sql(refusal_query), refusal);
}

TEST(SyncE2e, AStrangerIsRefusedAndChangesNothing) {
  Device a("alpha"), b("beta");
  record_pairing(a, b, true);  // alpha thinks it is paired with beta; beta never heard of it
  record_pairing(b, b, false);  // beta's own entry, and a row of its own to show rows stay put
  add_goal(a, "from a stranger");
  add_goal(b, "beta's own");
  std::string before = state_of(b);
  Background listen(b, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  auto refused = a.qb({"sync", "now"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "✗ beta: peer closed the stream: connection lost: closed by peer: 2 (not paired)\n");
  EXPECT_EQ(listen.stop(), 0);
  EXPECT_EQ(state_of(b), before);
}

TEST(SyncE2e, WithRelaysOffOnlyTheSideHoldingTheAddressDials) {
  Device a("alpha"), b("beta");
  pair(a, b, /*a_knows_b=*/true, /*b_knows_a=*/false);
  {
    Background listen(a, {"sync", "listen"});
    ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
    auto r = b.qb({"sync", "now"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "✗ alpha: could not reach the device: cannot reach " + a.id().substr(0, 10) +
                         ": no direct address is known and no relay is in use\n");
    EXPECT_EQ(listen.stop(), 0);
  }
  Background listen(b, {"sync", "listen"});
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  EXPECT_EQ(a.qb({"sync", "now"}).out, "✓ beta\n");
  EXPECT_EQ(listen.stop(), 0);
  // beta keeps alpha by its id alone; its last error is cleared by the sync alpha started.
  EXPECT_EQ(b.sql("SELECT addr, last_sync_at IS NOT NULL, last_error IS NULL FROM sync_peers"),
            "{\"id\":\"" + a.id() + "\",\"addrs\":[]}|1|1\n");
}

TEST(SyncE2e, NowWithoutPairedDevices) {
  Device a("alpha");
  auto r = a.qb({"sync", "now"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No paired devices. Pair one with `qb sync pair`.\n");
}

TEST(SyncE2e, BadLocalStateStopsTheCommandAndIsLeftAsItIs) {
  Device a("alpha"), b("beta");
  pair(a, b);
  // Another process holds the sync lock: the device fails after its 5 s, the command does not.
  {
    Background listen(b, {"sync", "listen"});
    ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
    pid_t holder = ::fork();
    if (holder == 0) {
      ::setpgid(0, 0);  // flock and the sleep it starts both hold the lock: killed together
      ::execlp("flock", "flock", "-x", (a.home() / "sync" / "replica.lock").c_str(), "sleep", "30", nullptr);
      ::_exit(127);
    }
    EXPECT_TRUE(qb::testing::poll_until([&] { return !LockFile::try_lock(a.home() / "sync" / "replica.lock").has_value(); }));
    auto start = std::chrono::steady_clock::now();
    auto r = a.qb({"sync", "now"});
    auto took = std::chrono::steady_clock::now() - start;
    ::kill(-holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 1);  // a device failed
    EXPECT_EQ(r.out, "✗ beta: another qb process is syncing\n");
    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_EQ(a.sql("SELECT last_error FROM sync_peers"), "another qb process is syncing\n");
    EXPECT_EQ(listen.stop(), 0);
  }
  // The same on the listening side: the dialling device is told it is busy.
  {
    Background listen(b, {"sync", "listen"});
    ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
    pid_t holder = ::fork();
    if (holder == 0) {
      ::setpgid(0, 0);
      ::execlp("flock", "flock", "-x", (b.home() / "sync" / "replica.lock").c_str(), "sleep", "30", nullptr);
      ::_exit(127);
    }
    EXPECT_TRUE(qb::testing::poll_until([&] { return !LockFile::try_lock(b.home() / "sync" / "replica.lock").has_value(); }));
    auto r = a.qb({"sync", "now"});
    ::kill(-holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "✗ beta: the device is busy syncing\n");
    EXPECT_EQ(listen.stop(), 0);
  }
  // A device key of the wrong length.
  auto key = a.home() / "sync" / "device.key";
  qb::testing::write_file(key, std::string(31, 'k'));
  auto r = a.qb({"sync", "now"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: reading " + key.string() + "\n\nCaused by:\n    device key is corrupt\n");
  EXPECT_EQ(qb::testing::read_file(key), std::string(31, 'k'));
}

// The copies of a replica kept beside it.
std::vector<fs::path> kept_copies(const Device& d) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(d.replica_path().parent_path()))
    if (e.path().filename().string().rfind("replica.automerge.damaged-", 0) == 0) out.push_back(e.path());
  return out;
}

// A replica file that does not load stops no sync: it is kept beside, the replica is made again
// (what still loads, the devices its index showed, the task store's rows, the peer's history),
// once said on standard error, and the sync goes on.
TEST(SyncE2e, AReplicaThatDoesNotLoadIsKeptBesideAndMadeAgain) {
  Device a("alpha"), b("beta");
  pair(a, b);
  add_goal(a, "first", 3);
  {
    Background listen(b, {"sync", "listen"});
    ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
    EXPECT_EQ(a.qb({"sync", "now"}).out, "✓ beta\n");
    add_goal(a, "second", 1);
    EXPECT_EQ(a.qb({"sync", "now"}).out, "✓ beta\n");  // appended to beta's file
    EXPECT_EQ(listen.stop(), 0);
  }
  const std::string whole = qb::testing::read_file(b.replica_path());
  const std::vector<size_t> ends = crdt::chunk_ends(whole);
  ASSERT_GE(ends.size(), 2u);

  // The dialling side: a file of garbage, its index still there.
  qb::testing::write_file(a.replica_path(), "garbage");
  {
    Background listen(b, {"sync", "listen"});
    ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
    auto r = a.qb({"sync", "now"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ beta\n");
    const auto kept = kept_copies(a);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(qb::testing::read_file(kept[0]), "garbage");
    EXPECT_EQ(r.err, "loading " + a.replica_path().string() + ": invalid magic bytes; kept it as " + kept[0].string() +
                         " and made the replica again from what still reads, the task store and the paired devices\n");
    auto again = a.qb({"sync", "now"});
    EXPECT_EQ(again.out, "✓ beta\n");
    EXPECT_EQ(again.err, "");  // once
    EXPECT_TRUE(contains("\n" + a.qb({"sync", "devices"}).out, "\nbeta  "));  // its name from the index
    EXPECT_EQ(listen.stop(), 0);
  }
  EXPECT_EQ(a.tables(), b.tables());

  // The listening side: its last append cut off, and no index.
  qb::testing::write_file(b.replica_path(), whole.substr(0, ends[ends.size() - 2] + 7));
  fs::remove(crdt::replica_index_path(b.replica_path()));
  add_goal(a, "third", 1);
  {
    Background listen(b, {"sync", "listen"});
    ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
    EXPECT_EQ(a.qb({"sync", "now"}).out, "✓ beta\n");
    EXPECT_EQ(listen.stop(), 0);
    EXPECT_TRUE(contains(listen.err(), "; kept it as " + b.replica_path().string() + ".damaged-")) << listen.err();
  }
  EXPECT_EQ(kept_copies(b).size(), 1u);
  EXPECT_EQ(a.tables(), b.tables());
  EXPECT_TRUE(contains(b.tables(), "third step 0"));

  // Garbage with no index beside it: the paired devices come from sync_peers, so beta is still
  // dialled (and, not listening now, not reached).
  qb::testing::write_file(a.replica_path(), "garbage");
  fs::remove(crdt::replica_index_path(a.replica_path()));
  auto alone = a.qb({"sync", "now"});
  EXPECT_EQ(alone.status, 1) << alone.err;
  EXPECT_TRUE(contains(alone.out, ": could not reach the device")) << alone.out;
  EXPECT_TRUE(contains(alone.err, " and made the replica again from what still reads, the task store and the paired "
                                  "devices\n"))
      << alone.err;
}

// A saved document whose row count (a run of 2^25 op ids) the other columns do not hold: 72
// bytes that once took hundreds of MiB before the damage was reported.
std::string replica_claiming_rows_it_lacks() {
  auto uleb = [](uint64_t v) {
    std::string out;
    crdt::put_uleb(out, v);
    return out;
  };
  auto sleb = [](int64_t v) {
    std::string out;
    crdt::put_sleb(out, v);
    return out;
  };
  auto run = [&](int64_t n, const std::string& value) { return sleb(n == 1 ? -1 : n) + value; };
  using Columns = std::vector<std::pair<uint32_t, std::string>>;
  const Columns changes = {{1, run(1, uleb(0))},  {3, run(1, sleb(1))},  {19, run(1, sleb(3))},
                           {35, run(1, sleb(0))}, {64, run(1, uleb(0))}, {86, run(1, uleb(0))}};
  const Columns ops = {{21, run(3, uleb(1) + "x")}, {33, run(int64_t{1} << 25, uleb(0))}, {35, run(3, sleb(1))},
                       {66, run(3, uleb(1))},       {86, run(3, uleb(0))},                  {128, run(3, uleb(0))}};
  auto meta = [&](const Columns& cols) {
    std::string out = uleb(cols.size());
    for (const auto& [spec, bytes] : cols) out += uleb(spec) + uleb(bytes.size());
    return out;
  };
  std::string content = uleb(1) + uleb(4) + "\x01\x01\x01\x01" + uleb(0) + meta(changes) + meta(ops);
  for (const Columns* cols : {&changes, &ops})
    for (const auto& col : *cols) content += col.second;
  return crdt::make_chunk(crdt::kChunkDocument, content);
}

// Such a replica is reported and made again like any other that does not load, at the memory
// an ordinary listing takes.
TEST(SyncE2e, AReplicaClaimingRowsItLacksCostsNoMemoryForThem) {
  Device a("alpha");
  const std::string damaged = replica_claiming_rows_it_lacks();
  ASSERT_EQ(damaged.size(), 72u);
  qb::testing::write_file(a.replica_path(), damaged);
  const long peak_kb = qb::testing::grandchild_peak_kb([&] { return a.qb({"sync", "devices"}).status == 0; });
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 64 * 1024);

  for (const fs::path& kept : kept_copies(a)) fs::remove(kept);
  qb::testing::write_file(a.replica_path(), damaged);
  auto r = a.qb({"sync", "devices"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto kept = kept_copies(a);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(qb::testing::read_file(kept[0]), damaged);
  EXPECT_EQ(r.err, "loading " + a.replica_path().string() + ": column has fewer entries than rows; kept it as " +
                       kept[0].string() +
                       " and made the replica again from what still reads and the task store; no paired device "
                       "could be read from it (pair yours again)\n");
  EXPECT_TRUE(contains(r.out, "this device")) << r.out;
}

TEST(SyncE2e, ListenSyncsByItselfEachPeriod) {
  Device a("alpha"), b("beta");
  pair(a, b);
  add_goal(b, "found by the period");
  Background other(b, {"sync", "listen"});
  ASSERT_TRUE(other.wait_for("Ctrl-C to stop.\n")) << other.err();
  auto start = std::chrono::steady_clock::now();
  Background listen(a, {"sync", "listen", "--every", "3"});  // below 10 s: every 10 s
  ASSERT_TRUE(listen.wait_for("Ctrl-C to stop.\n")) << listen.err();
  auto ready = std::chrono::steady_clock::now();
  EXPECT_TRUE(qb::testing::poll_until([&] { return a.sql("SELECT count(*) FROM sync_peers WHERE last_sync_at IS NOT NULL") == "1\n"; },
                                      std::chrono::seconds(25), std::chrono::milliseconds(100)));
  auto now = std::chrono::steady_clock::now();
  // Not before the first period from the listener's start; within the first period from its
  // ready line, with room for the exchange itself on a loaded machine, but short of a second one.
  EXPECT_GE(now - start, std::chrono::seconds(10));
  EXPECT_LT(now - ready, std::chrono::seconds(18));
  EXPECT_EQ(listen.stop(), 0);
  EXPECT_EQ(other.stop(), 0);
  EXPECT_EQ(a.tables(), b.tables());
}

}  // namespace
}  // namespace qb::sync::testing
