// Pairing and the sync API on endpoints started in this process, each over a data folder of its
// own on 127.0.0.1: the one-time code rules across three devices (with a clock moved by hand),
// session-only joiners, and the five sync_* commands.
#include <gtest/gtest.h>

#include "p2p/framing.hpp"
#include "platform/async/timeout.hpp"
#include "sync/api.hpp"
#include "sync/devices.hpp"
#include "sync/pair_messages.hpp"
#include "sync/pairing.hpp"
#include "sync/sync_all.hpp"
#include "sync/sync_lock.hpp"
#include "sync/sync_testing.hpp"

namespace qb::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::awaited_error_of;
using testing::Loop;

// gtest's assertions cannot hold a co_await (g++ 12): the awaited value is named first.
#define CO_EXPECT_ERROR(op, text)                   \
  {                                                 \
    std::string got_ = co_await awaited_error_of(op);       \
    EXPECT_EQ(got_, text);                          \
  }
// Awaits the JSON answer and compares its whole dump. nlohmann::json keeps object keys sorted, so
// the expected text must list them alphabetically and without spaces. The braces give each use its
// own got_, so the macro can stand several times in one coroutine.
#define CO_EXPECT_DUMP(op, text)                    \
  {                                                 \
    std::string got_ = (co_await (op)).dump();      \
    EXPECT_EQ(got_, text);                          \
  }

std::shared_ptr<SyncEndpoint> start_device(Loop& loop, const std::filesystem::path& home, const std::string& name) {
  core::SyncConfig sync;
  sync.relay = false;
  sync.device_name = name;
  // Filled by position: the values must stay in the order in which SyncStart declares its members.
  SyncStart s{home, sync, loop.ex(), loop.work(), asio::ip::address_v4::loopback()};
  auto store = std::make_shared<SharedStore>(core::store::Store::open(home / "quillbarrow.db"));
  return start_sync_endpoint(s, store);
}

// A monotonic clock moved by hand.
struct HandClock {
  // Held through a shared pointer so that a later `*clock.now += ...` in a test is seen by the
  // function already handed to the endpoint. It starts at the real time and then stands still
  // until moved.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  PendingPairings::Clock fn() const {
    // The lambda keeps its own reference to the time point, so it stays valid even after the
    // HandClock is gone.
    return [now = now] { return *now; };
  }
};

// {key: value}, made outside the coroutines (g++ 12 cannot hold a braced list of literals in one).
json arg(const std::string& key, json value) {
  json out = json::object();
  out[key] = std::move(value);
  return out;
}
json with_extra(json args) {
  args["extra"] = 1;
  return args;
}

// Sorted, so that comparisons don't depend on the order of the rows. The " revoked" suffix makes a
// revoked device differ from its bare id, so a list of plain ids also checks that none is revoked.
std::vector<std::string> ids_of(const std::vector<DeviceRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id + (r.revoked_at ? " revoked" : ""));
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(Pairing, OneTimeCodesAcrossThreeDevices) {
  qb::testing::TempDir ha, hb, hc;
  Loop loop;
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto a = start_device(loop, ha.path(), "alpha");
        auto b = start_device(loop, hb.path(), "beta");
        auto c = start_device(loop, hc.path(), "gamma");
        HandClock clock;
        // Set before the first invite, so that a code's issue and its later check are measured on
        // the same clock. Alpha alone gets it, as alpha issues every code in this test.
        a->inner().pending.set_clock(clock.fn());

        Invite invite = co_await issue_invite(*a);
        // Not from oneself.
        CO_EXPECT_ERROR((join_with_invite(*a, invite)), "that pairing code is from this device");
        // beta claims it and syncs; gamma is refused; beta may present it again.
        SyncReport report = co_await join_with_invite(*b, invite);
        EXPECT_EQ(report.peer, a->inner().id);
        CO_EXPECT_ERROR((join_with_invite(*c, invite)),
                  "pairing refused: the code was already used or has expired");
        // An empty expected text means that the call must go through without an error.
        CO_EXPECT_ERROR((join_with_invite(*b, invite)), "");
        std::vector<std::string> both = {a->inner().id, b->inner().id};
        std::sort(both.begin(), both.end());
        auto rows_a = co_await device_rows(a->inner());
        auto rows_b = co_await device_rows(b->inner());
        auto rows_c = co_await device_rows(c->inner());
        EXPECT_EQ(ids_of(rows_a), both);
        EXPECT_EQ(ids_of(rows_b), both);
        // The refused join left nothing behind: gamma still lists itself alone.
        EXPECT_EQ(ids_of(rows_c), std::vector<std::string>{c->inner().id});

        // A second code: valid at 599 s, gone at 600 s.
        Invite late = co_await issue_invite(*a);
        *clock.now += 600s;
        CO_EXPECT_ERROR((join_with_invite(*c, late)),
                  "pairing refused: the code was already used or has expired");
        // Issued after the clock has moved by 600 s, so its age is counted from there: the next
        // step brings the clock to 1199 s in all, but this code to 599 s, one second inside its
        // limit.
        Invite fresh = co_await issue_invite(*a);
        *clock.now += 599s;
        CO_EXPECT_ERROR((join_with_invite(*c, fresh)), "");

        // Revoked on alpha, beta pairs again with a new code; its mark is gone.
        co_await revoke_paired_device(a->inner(), b->inner().id);
        auto rows = co_await device_rows(a->inner());
        // The revoked row is marked, not removed, so it can still be counted here.
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const DeviceRow& r) { return r.revoked_at.has_value(); }), 1);
        {
          // Any error will do; the test doesn't fix its wording.
          std::string refused = co_await awaited_error_of(sync_with_timeout(*b, a->inner().id));
          EXPECT_NE(refused, "");
        }
        Invite again = co_await issue_invite(*a);
        CO_EXPECT_ERROR((join_with_invite(*b, again)), "");
        // Read again, since `rows` is a copy from before the new pairing.
        rows = co_await device_rows(a->inner());
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const DeviceRow& r) { return r.revoked_at.has_value(); }), 0);
        co_await a->shutdown();
        co_await b->shutdown();
        co_await c->shutdown();
      },
      120s);
}

// A joiner of our own over src/p2p asking to be session-only.
asio::awaitable<PairReply> join_session_only(p2p::Endpoint& ep, const Invite& invite) {
  p2p::Connection conn = co_await ep.connect(invite.addr, kPairAlpn);
  p2p::BiStream st = co_await conn.open_bi();
  // The last field, true, is the wish to be session-only; "phone" is the name the joiner gives
  // itself.
  std::string request = write_pair_request({invite.token, "phone", true});
  // The span only points into `request`, which therefore has to be a named local that outlives the
  // await.
  co_await p2p::write_message(st, std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  // Ends our sending side only; the reply still comes in on the same stream.
  st.finish();
  auto reply = co_await p2p::read_message(st);
  // Closed only once the reply has been read, as closing the connection earlier could lose it.
  conn.close(0, "paired");
  co_return read_pair_reply(std::string(reply.begin(), reply.end()));
}

TEST(Pairing, SessionOnlyJoinerIsRecordedAndSkippedByNow) {
  qb::testing::TempDir ha, hb;
  Loop loop;
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto a = start_device(loop, ha.path(), "alpha");
        auto phone_home = start_device(loop, hb.path(), "phone");
        Invite invite = co_await issue_invite(*a);
        PairReply reply = co_await join_session_only(phone_home->endpoint(), invite);
        EXPECT_EQ(reply, (PairReply{true, "alpha", std::nullopt}));
        const std::string phone = phone_home->inner().id;
        EXPECT_EQ(qb::testing::read_file(ha.path() / "sync" / "session-only.json"), "[\"" + phone + "\"]");
        // Skipped by a sync with every device, yet its own sync is accepted.
        CO_EXPECT_DUMP(call_sync_api("sync_now", *a, json::object()), R"({"results":[]})");
        {
          // join_session_only exchanges just the pairing messages, so what the phone needs for a
          // sync is put in by hand: here alpha's address, below both devices in the replica. The
          // block ends the store lock before the next step.
          auto store = co_await phone_home->inner().store->lock();
          store.store().upsert_sync_peer(a->inner().id, address_text(invite.addr));
        }
        {
          // The guard must be gone before the sync below, which takes the same lock; hence the
          // block.
          auto guard = co_await acquire_sync_lock(phone_home->inner().replica_path, loop.work());
          core::replica::add_device(guard.replica, phone, "phone", now());
          core::replica::add_device(guard.replica, a->inner().id, "alpha", now());
          // Changes to guard.replica live in memory until saved, and a sync loads the replica from
          // disk.
          crdt::save_replica(guard.replica);
        }
        CO_EXPECT_ERROR((sync_with_timeout(*phone_home, a->inner().id)), "");
        co_await a->shutdown();
        co_await phone_home->shutdown();
      },
      120s);
}

TEST(SyncApi, FiveCommandsArgumentsAndErrors) {
  qb::testing::TempDir ha, hb;
  Loop loop;
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto a = start_device(loop, ha.path(), "alpha");
        auto b = start_device(loop, hb.path(), "beta");
        const std::string ida = a->inner().id, idb = b->inner().id;
        // Command names match exactly: a wrong case, a trailing space or a lost prefix each make
        // the name unknown, and the error repeats it unchanged.
        const std::vector<std::string> names = {"sync_nope", "SYNC_STATUS", "sync_status ", "status"};
        for (const std::string& name : names) {
          CO_EXPECT_ERROR((call_sync_api(name, *a, json::object())), "unknown command " + name);
        }
        // An argument of the wrong type, a null one and arguments that are no object all count as
        // missing. None of these values holds an "id", so sync_revoke reports that one.
        const std::vector<json> absent = {json::object(), arg("code", 5), json::parse(R"(["x"])"), json("qb1.x"),
                                          arg("code", nullptr)};
        for (const json& args : absent) {
          CO_EXPECT_ERROR((call_sync_api("sync_join", *a, args)), "missing argument code");
          CO_EXPECT_ERROR((call_sync_api("sync_revoke", *a, args)), "missing argument id");
        }
        // A fresh device lists itself alone.
        json status = co_await call_sync_api("sync_status", *a, json(nullptr));
        EXPECT_EQ(status.dump(), "{\"devices\":[{\"added_at\":\"\",\"id\":\"" + ida +
                                     "\",\"last_error\":null,\"last_sync_at\":null,\"name\":\"alpha\",\"revoked_at\":null,"
                                     "\"this_device\":true}],\"id\":\"" + ida + "\",\"name\":\"alpha\"}");
        // Invites: with a blank or non-string web only code and svg; with a base, the link too.
        json plain = co_await call_sync_api("sync_invite", *a, arg("web", "  "));
        EXPECT_EQ(plain.size(), 2u);
        json other = co_await call_sync_api("sync_invite", *a, arg("web", 7));
        EXPECT_EQ(other.size(), 2u);
        // Each call issues a new code, even for the same device.
        EXPECT_NE(plain["code"], other["code"]);
        json linked = co_await call_sync_api("sync_invite", *a, arg("web", "http://127.0.0.1:5173//"));
        // Slashes at the end of the base are dropped before "/#pair=" is added, so "5173//" gives
        // "5173/#pair=".
        EXPECT_EQ(linked["link"], "http://127.0.0.1:5173/#pair=" + linked["code"].get<std::string>());
        EXPECT_TRUE(linked["svg"].get<std::string>().starts_with("<?xml"));
        // Joining with the pasted link; the own code is refused.
        CO_EXPECT_ERROR((call_sync_api("sync_join", *a, arg("code", plain["code"]))),
                  "that pairing code is from this device");
        json joined = co_await call_sync_api("sync_join", *b, arg("code", linked["link"]));
        EXPECT_EQ(joined["report"]["peer"], ida);
        json results = co_await call_sync_api("sync_now", *b, json::object());
        EXPECT_EQ(results["results"].size(), 1u);
        EXPECT_EQ(results["results"][0]["ok"], true);
        EXPECT_EQ(results["results"][0]["peer"], ida);
        // Revoking: oneself refused; the other answered with the id as given.
        CO_EXPECT_ERROR((call_sync_api("sync_revoke", *a, arg("id", ida))),
                  "can't revoke this device from itself; revoke it from another device");
        // The unknown key "extra" is ignored and does not appear in the answer.
        CO_EXPECT_DUMP(call_sync_api("sync_revoke", *a, with_extra(arg("id", idb))), "{\"revoked\":\"" + idb + "\"}");
        json after = co_await call_sync_api("sync_status", *a, json::object());
        // Beta stays listed after being revoked, so there are still two devices, yet the sync_now
        // that follows skips it and returns no results.
        EXPECT_EQ(after["devices"].size(), 2u);
        CO_EXPECT_DUMP(call_sync_api("sync_now", *a, json::object()), R"({"results":[]})");
        co_await a->shutdown();
        co_await b->shutdown();
      },
      120s);
}

}  // namespace
}  // namespace qb::sync
