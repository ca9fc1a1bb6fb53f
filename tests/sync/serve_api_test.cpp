// The sync commands of the local HTTP API: two `qb serve` processes, each over a data folder of
// its own on loopback with relays off, pair and sync through sync_invite, sync_join, sync_status,
// sync_now and sync_revoke; a server without sync (--no-sync, or a relay setting that does not
// read) still serves the rest of the API.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sync/qr_image.hpp"
#include "sync/sync_testing.hpp"

namespace qb::sync::testing {
namespace {

using nlohmann::json;

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Whether some socket on this machine is bound to UDP `port` (as the kernel lists them).
bool udp_port_bound(uint16_t port) {
  const std::string table = qb::testing::read_file("/proc/net/udp");
  return contains(table, fmt::format(":{:04X} ", port));
}

// The row of `id` in a sync_status answer.
json row_of(const json& status, const std::string& id) {
  for (const auto& row : status["devices"]) {
    if (row["id"] == id) return row;
  }
  return nullptr;
}

TEST(SyncServeApi, TwoServersPairSyncAndRevokeThroughTheApi) {
  Device a("alpha"), b("beta");
  add_goal(a, "made on alpha", 2);
  add_goal(b, "made on beta", 3);
  ServeProcess sa(a), sb(b);
  EXPECT_TRUE(udp_port_bound(a.port()));

  // A fresh device lists itself alone.
  EXPECT_EQ(sa.call("sync_status"), "{\"ok\":true,\"value\":{\"devices\":[{\"added_at\":\"\",\"id\":\"" + a.id() +
                                        "\",\"last_error\":null,\"last_sync_at\":null,\"name\":\"alpha\","
                                        "\"revoked_at\":null,\"this_device\":true}],\"id\":\"" + a.id() +
                                        "\",\"name\":\"alpha\"}}");

  // An invite without a web base: the code and its QR; with one, also the link, whose QR it is.
  const json plain = sa.value("sync_invite");
  EXPECT_EQ(keys_of(plain), (std::vector<std::string>{"code", "svg"}));
  EXPECT_EQ(svg_qr_text(plain["svg"]), plain["code"].get<std::string>() + "\n");
  const json linked = sa.value("sync_invite", {{"web", "http://127.0.0.1:5173/"}});
  EXPECT_EQ(keys_of(linked), (std::vector<std::string>{"code", "link", "svg"}));
  const std::string link = linked["link"];
  EXPECT_EQ(link, "http://127.0.0.1:5173/#pair=" + linked["code"].get<std::string>());
  EXPECT_EQ(svg_qr_text(linked["svg"]), link + "\n");

  // beta joins with the pasted link and syncs once.
  const json joined = sb.value("sync_join", {{"code", link}});
  EXPECT_EQ(keys_of(joined), std::vector<std::string>{"report"});
  EXPECT_EQ(joined["report"]["peer"], a.id());
  EXPECT_EQ(a.tables(), b.tables());
  EXPECT_TRUE(contains(a.tables(), "made on beta step 2"));

  // Both list both, each marking itself; the other's last sync is set and its error empty.
  for (const auto* side : {&sa, &sb}) {
    const json status = side->value("sync_status");
    EXPECT_EQ(keys_of(status), (std::vector<std::string>{"devices", "id", "name"}));
    ASSERT_EQ(status["devices"].size(), 2u) << status.dump();
    const bool is_a = side == &sa;
    EXPECT_EQ(status["id"], is_a ? a.id() : b.id());
    const json other = row_of(status, is_a ? b.id() : a.id());
    EXPECT_EQ(keys_of(other), (std::vector<std::string>{"added_at", "id", "last_error", "last_sync_at", "name",
                                                         "revoked_at", "this_device"}));
    EXPECT_EQ(other["name"], is_a ? "beta" : "alpha");
    EXPECT_EQ(other["this_device"], false);
    EXPECT_TRUE(other["last_sync_at"].is_string()) << status.dump();
    EXPECT_TRUE(other["last_error"].is_null()) << status.dump();
    EXPECT_EQ(row_of(status, is_a ? a.id() : b.id())["this_device"], true);
  }

  // A change on alpha reaches beta with sync_now.
  add_goal(a, "later on alpha", 2);
  const json now = sb.value("sync_now");
  ASSERT_EQ(now["results"].size(), 1u) << now.dump();
  EXPECT_EQ(keys_of(now["results"][0]), (std::vector<std::string>{"ok", "peer", "report"}));
  EXPECT_EQ(now["results"][0]["ok"], true);
  EXPECT_EQ(now["results"][0]["peer"], a.id());
  EXPECT_EQ(a.tables(), b.tables());
  EXPECT_TRUE(contains(b.tables(), "later on alpha step 1"));

  // alpha revokes beta: answered with the id as given; beta's next sync is refused.
  EXPECT_EQ(sa.call("sync_revoke", {{"id", b.id()}}), "{\"ok\":true,\"value\":{\"revoked\":\"" + b.id() + "\"}}");
  EXPECT_EQ(sa.call("sync_now"), "{\"ok\":true,\"value\":{\"results\":[]}}");
  const json refused = sb.value("sync_now");
  ASSERT_EQ(refused["results"].size(), 1u) << refused.dump();
  EXPECT_EQ(keys_of(refused["results"][0]), (std::vector<std::string>{"error", "ok", "peer"}));
  EXPECT_EQ(refused["results"][0]["ok"], false);
  EXPECT_TRUE(contains(refused["results"][0]["error"], "not paired")) << refused.dump();
  EXPECT_TRUE(row_of(sa.value("sync_status"), b.id())["revoked_at"].is_string());

  // Argument and name errors come back in the API's failure form.
  EXPECT_EQ(sb.call("sync_join", {{"code", 5}}), R"({"error":"missing argument code","ok":false})");
  EXPECT_EQ(sb.call("sync_join", {{"code", "hello"}}), R"({"error":"not a pairing code","ok":false})");
  EXPECT_EQ(sb.call("sync_nope"), R"({"error":"unknown command sync_nope","ok":false})");

  // The server ends at the signal itself; nothing went to standard error meanwhile.
  for (auto* side : {&sa, &sb}) {
    EXPECT_EQ(side->process().stop(SIGTERM), 128 + SIGTERM);
    EXPECT_EQ(side->process().err(), "");
  }
}

// Without a running sync endpoint every sync command gets "sync is not running" and the rest of
// the API serves as before.
TEST(SyncServeApi, WithoutSyncTheSyncCommandsAnswerNotRunning) {
  struct Case {
    std::string what;
    std::string sync_config;  // [sync] lines
    std::vector<std::string> flags;
    std::string err;  // what the server prints on standard error
  };
  const std::vector<Case> cases = {
      {"--no-sync", "relay = false\n", {"--no-sync"}, ""},
      {"a relay setting that does not read", "relay_urls = [\"ftp://relay.example\"]\n", {},
       "sync is off: sync.relay_urls: ftp://relay.example must use https:// (plain http only for a relay on this "
       "computer)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Device d("alpha", c.sync_config);
    ServeProcess server(d, c.flags);
    for (const std::string name : {"sync_status", "sync_invite", "sync_join", "sync_revoke", "sync_now"}) {
      EXPECT_EQ(server.call(name, {{"code", "x"}, {"id", "y"}}), R"({"error":"sync is not running","ok":false})")
          << name;
    }
    const json added = server.value("add_goal", {{"text", "served without sync"}});
    EXPECT_EQ(added["goal"]["title"], "served without sync");
    EXPECT_TRUE(contains(server.call("goals"), "served without sync"));
    // No sync endpoint holds the device's port.
    EXPECT_FALSE(udp_port_bound(d.port()));
    EXPECT_EQ(server.process().stop(SIGTERM), 128 + SIGTERM);
    EXPECT_EQ(server.process().err(), c.err);
  }
}

}  // namespace
}  // namespace qb::sync::testing
