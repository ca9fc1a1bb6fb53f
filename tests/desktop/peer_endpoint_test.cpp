// The desktop's peer endpoint on loopback: a paired phone reaches the session server's handlers
// (memory, projects, team, schedules, the microbrowser) under the current and legacy names, and
// the agent and team protocols are served only when they can work.
#include "desktop/app/peer_endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/replica/devices.hpp"
#include "crdt/replica.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/recording_shell.hpp"
#include "p2p/p2p_testing.hpp"
#include "platform/legacy/legacy_names.hpp"
#include "platform/time.hpp"
#include "remote/agent/agent_server.hpp"
#include "remote/frames.hpp"
#include "session/runtime/loader.hpp"
#include "sync/scripted_device.hpp"
#include "team/connect.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::desktop::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs a whole desktop endpoint in a temporary data folder and plays the phone from a second io
// context with its own thread. Test bodies can therefore block on futures while the client's
// coroutines go on. Tests change files or `context` first and then call `start`, since the
// endpoint is made from what it finds at that moment.
class PeerEndpointTest : public ::testing::Test {
 protected:
  PeerEndpointTest() : context(std::make_shared<fakes::RecordingShell>(), {"quillbarrow"}) {
    // The paired-device watch keeps a login start entry in the config home: the test's own.
    env.set("QUILLBARROW_HOME", data.string()).set("HOME", (dir / "home").string()).set("SHELL", "/bin/sh");
    // Unset, so that the config home falls back to `.config` under the temporary HOME set above.
    env.set("XDG_CONFIG_HOME", std::nullopt);
    fs::create_directories(dir / "home");
    testing::write_file(data / "config.toml", "[sync]\nrelay = false\ndevice_name = \"desk\"\n");
    // Takes no path, so the environment and the config file have to be in place before it.
    context.state = AppState::open();
    context.manager.emplace(session::runtime::load_sessions(data, [](const session::SessionEvent&) {}));
    context.browsers = std::make_shared<remote::browsers::BrowserRegistry>();
    context.relay = remote::server::new_microbrowser_hub();
    // Started last, when the work guard already exists; without the guard `run` would return at
    // once for lack of work.
    client_thread = std::thread([this] { client_io.run(); });
  }
  ~PeerEndpointTest() override {
    // The app's endpoint lives as long as the process; a test closes it before its runtime goes,
    // on the endpoint's own strand: its connections are driven there, on any runtime thread.
    if (auto endpoint = context.state->sync_node->get())
      asio::co_spawn(endpoint->inner().io, endpoint->shutdown(), asio::use_future).get();
    context.runtime->shutdown();
    // Dropping the guard and stopping the context lets `run` return, so that the join ends. A
    // thread still joinable when its member is destroyed would terminate the process.
    client_work.reset();
    client_io.stop();
    client_thread.join();
    session::live::shutdown_sessions(*context.manager);
  }

  // Null when the endpoint could not start, which the damaged device key test relies on.
  std::shared_ptr<sync::SyncEndpoint> start() {
    start_peer_endpoint(context);
    return context.state->sync_node->get();
  }
  // The desktop's address on loopback.
  p2p::EndpointAddr desktop_addr(const sync::SyncEndpoint& endpoint) const {
    // Keeps the endpoint's identity but replaces every way to reach it: no relay, and one loopback
    // address with the port that the start wrote to `sync/port`. Call it after a successful start,
    // or the file may not be there to read.
    p2p::EndpointAddr addr = endpoint.endpoint().addr();
    addr.relay_urls.clear();
    auto port = static_cast<unsigned short>(std::stoi(testing::read_file(data / "sync" / "port")));
    addr.ip_addrs = {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port)};
    return addr;
  }
  // Writes the replica file directly. `phone_session` does this while the endpoint is already
  // running, so the desktop has to notice the saved change by itself.
  void pair_device(const std::string& id) {
    crdt::Replica replica = crdt::open_replica(data / "sync" / "replica.automerge");
    core::replica::add_device(replica, id, "phone", now());
    crdt::save_replica(replica);
  }
  // Whether a connection under `alpn` is accepted at all.
  bool accepts(const p2p::EndpointAddr& addr, const std::string& alpn) {
    return asio::co_spawn(client_io, try_connect(addr, alpn), asio::use_future).get();
  }
  // Connects with a new identity that is never put on the device list, so the result tells whether
  // the protocol is served, not whether the device is paired. The parameters are taken by value
  // because a coroutine may outlive its caller's arguments.
  asio::awaitable<bool> try_connect(p2p::EndpointAddr addr, std::string alpn) {
    auto end = p2p::testing::loopback_endpoint(client_io.get_executor());
    bool ok = true;
    try {
      auto conn = co_await end.connect(addr, alpn);
      conn.close(0, "done");
    } catch (const std::exception&) {
      // A handler cannot contain `co_await`, so the failure is only noted here and the endpoint is
      // closed after the block.
      ok = false;
    }
    co_await end.close();
    co_return ok;
  }
  // A paired phone's replies to `requests` ({name, args}), one connection under `alpn`.
  std::vector<Json> phone_calls(const p2p::EndpointAddr& addr, const std::vector<std::pair<std::string, Json>>& requests,
                                const std::string& alpn = remote::server::kSessionAlpn) {
    try {
      return asio::co_spawn(client_io, phone_session(addr, requests, alpn), asio::use_future).get();
    } catch (const std::exception& e) {
      // A failed call becomes a test failure with an empty list, so callers check the size or use
      // `at` before they read a reply.
      ADD_FAILURE() << chain_text(e);
      return {};
    }
  }
  asio::awaitable<std::vector<Json>> phone_session(p2p::EndpointAddr addr,
                                                   std::vector<std::pair<std::string, Json>> requests, std::string alpn) {
    auto end = p2p::testing::loopback_endpoint(client_io.get_executor(), {}, std::nullopt, std::chrono::seconds(60));
    // The id exists only once the endpoint is made, and it must be on the list before connecting.
    // Each `phone_calls` thus pairs one more phone.
    pair_device(end.id().to_string());
    auto conn = co_await end.connect(addr, alpn);
    auto stream = co_await conn.open_bi();
    std::vector<Json> replies;
    int id = 1;
    for (const auto& request : requests) {
      const Json frame_out{{"args", request.second}, {"id", id++}, {"name", request.first}};
      co_await remote::write_frame(stream, frame_out);
      // Frames without `ok` are not replies and are skipped. The id is not compared, which works
      // because the next request is sent only after this reply has arrived.
      for (;;) {
        auto frame = co_await remote::read_frame(stream);
        if (!frame) throw Error("the desktop finished the stream");
        if (frame->contains("ok")) {
          replies.push_back(*frame);
          break;
        }
      }
    }
    conn.close(0, "done");
    co_await end.close();
    co_return replies;
  }

  testing::TempDir dir;
  fs::path data = dir / "data";
  testing::ScopedEnv env;
  DesktopContext context;
  asio::io_context client_io;
  // Built from `client_io`, so it must stay declared after it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> client_work{client_io.get_executor()};
  std::thread client_thread;
};

TEST_F(PeerEndpointTest, PhoneReachesTheDesktopsHandlers) {
  auto endpoint = start();
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(fs::exists(data / "sync" / "device.key"));
  EXPECT_TRUE(fs::exists(data / "sync" / "port"));
  EXPECT_TRUE(fs::is_directory(data / "agents" / "work"));
  auto addr = desktop_addr(*endpoint);

  // `projects`, `team` and `schedule` wrap an inner command with its own name and arguments; the
  // others take their arguments directly. `memory_set` is sent without a value to get the refusal
  // that lists the choices, and `today` shows an inner command that phones may not use.
  auto replies = phone_calls(addr, {{"memory_settings", Json::object()},
                                    {"memory_set", {{"name", "research_reuse"}}},
                                    {"projects", {{"name", "add_goal"}, {"args", {{"text", "Ship it"}}}}},
                                    {"projects", {{"name", "today"}, {"args", Json::object()}}},
                                    {"team", {{"name", "library_list"}, {"args", Json::object()}}},
                                    {"schedule", {{"name", "schedule_list"}, {"args", Json::object()}}},
                                    {"microbrowser_replay", Json::object()}});
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[0].at("value").at("research_reuse").at("value"), "auto") << replies[0].dump();
  EXPECT_EQ(replies[1].at("error"), "`` is not a value for research_reuse (auto, skip, offer, off)");
  EXPECT_EQ(replies[2].at("ok"), true) << replies[2].dump();
  EXPECT_EQ(replies[3].at("error"), "`today` is not available from a phone");
  EXPECT_EQ(replies[4].at("ok"), true) << replies[4].dump();
  EXPECT_EQ(replies[5].at("ok"), true) << replies[5].dump();
  EXPECT_EQ(replies[6].at("value"), Json({{"events", Json::array()}})) << replies[6].dump();

  // The legacy name reaches the same server.
  auto legacy = phone_calls(addr, {{"memory_settings", Json::object()}}, std::string(*legacy_alpn(remote::server::kSessionAlpn)));
  EXPECT_EQ(legacy.at(0).at("value"), replies[0].at("value"));

  EXPECT_TRUE(accepts(addr, remote::agent::kAgentAlpn));
  // Whether a team service exists is left open; the protocol must be served exactly when it does.
  EXPECT_EQ(accepts(addr, std::string(team::kTeamAlpn)), context.state->team_service != nullptr);
}

// Without the microbrowser's event relay (its service could not start) the microbrowser is off
// for phones, its calls included.
TEST_F(PeerEndpointTest, MicrobrowserOffWithoutItsRelay) {
  // `context.browsers` stays set, so the missing relay alone turns the microbrowser off.
  context.relay.reset();
  auto endpoint = start();
  ASSERT_TRUE(endpoint);
  auto replies = phone_calls(desktop_addr(*endpoint), {{"browse", {{"action", "state"}}}, {"microbrowser_replay", Json::object()}});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].at("error"), "the microbrowser is off on this desktop") << replies[0].dump();
  EXPECT_EQ(replies[1].at("error"), "the microbrowser is off on this desktop") << replies[1].dump();
}

// Each of the three faults may switch off its own part only: the endpoint still starts, and
// pairing and session calls still work.
TEST_F(PeerEndpointTest, AgentsAndTeamsOffAloneAndDamagedPushKey) {
  // A plain file where the `agents` folder belongs keeps the agents' work folder from being made.
  testing::write_file(data / "agents", "not a folder");
  testing::write_file(data / "push" / "vapid.key", "damaged");
  context.state->team_service.reset();
  ::testing::internal::CaptureStderr();
  auto endpoint = start();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(endpoint) << err;
  EXPECT_NE(err.find("web push is off: "), std::string::npos) << err;
  EXPECT_NE(err.find("agent tasks are off: "), std::string::npos) << err;
  EXPECT_EQ(err.find("sync is off"), std::string::npos) << err;
  auto addr = desktop_addr(*endpoint);
  EXPECT_FALSE(accepts(addr, remote::agent::kAgentAlpn));
  EXPECT_FALSE(accepts(addr, std::string(team::kTeamAlpn)));
  EXPECT_FALSE(accepts(addr, std::string(*legacy_alpn(team::kTeamAlpn))));
  EXPECT_TRUE(accepts(addr, sync::kPairAlpn));
  EXPECT_EQ(phone_calls(addr, {{"memory_settings", Json::object()}}).at(0).at("ok"), true);
}

// The desktop's own sync (its sync_now) while a `qb` command writes the desktop's store, right
// before the desktop imports: the write stands, and the next sync carries it to the other device.
TEST_F(PeerEndpointTest, AWriteBesideTheDesktopsSyncOutlivesIt) {
  auto endpoint = start();
  ASSERT_TRUE(endpoint);
  const std::string desk = endpoint->inner().id;
  const sync::testing::Device beta("beta");
  // Paired both ways, as pairing records it.
  const fs::path replica_path = data / "sync" / "replica.automerge";
  for (const fs::path& path : {replica_path, beta.replica_path()}) {
    crdt::Replica replica = crdt::open_replica(path);
    core::replica::add_device(replica, desk, "desk", now());
    core::replica::add_device(replica, beta.id(), "beta", now());
    crdt::save_replica(replica);
  }
  // Each side stores the other's address, besides the pairing in both replicas, so that it knows
  // where to connect.
  core::store::Store::open(data / "quillbarrow.db").upsert_sync_peer(beta.id(), beta.addr_json());
  beta.store().upsert_sync_peer(desk, p2p::endpoint_addr_text(desktop_addr(*endpoint)));
  sync::testing::add_goal(beta, "from beta", 2);
  auto desk_sql = [&](const std::string& query) {
    return testing::run_process({"sqlite3", (data / "quillbarrow.db").string(), query}).out;
  };
  // Each sync gets a new listening peer, and `before` is called around its frames, which lets a
  // test act in the middle of an exchange. The single result stands for beta, the one other
  // device.
  auto sync_now = [&](sync::testing::BeforeFrame before) {
    sync::testing::ScriptedDevice peer(beta);
    peer.listen(std::move(before));
    const Json results = api_command(context, "sync_now", Json::object()).at("results");
    ASSERT_EQ(results.size(), 1u) << results.dump();
    EXPECT_EQ(results[0].at("ok"), true) << results.dump();
    EXPECT_EQ(peer.accepted().error, "");
  };
  sync_now([](int, bool, bool) {});
  std::string task = desk_sql("SELECT id FROM tasks WHERE title = 'from beta step 0'");
  ASSERT_FALSE(task.empty());
  // `sqlite3` ends its output with a newline, which would spoil the id in the later queries. The
  // check above keeps this from running on an empty string.
  task.pop_back();
  // Beta changes the title while the desktop's side will change the status, so the merge has to
  // keep both fields.
  beta.sql("UPDATE tasks SET title = 'retitled on beta' WHERE id = '" + task + "'");

  bool wrote = false;
  sync_now([&](int, bool, bool settles) {
    // Acts once, at the first settling frame; later frames pass without a second cancel.
    if (!settles || wrote) return;
    // A separate process, so the write reaches the database from outside the desktop's own store
    // connection.
    auto cancelled = testing::run_process({testing::qb_path().string(), "cancel", task});
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    wrote = true;
  });
  EXPECT_TRUE(wrote);
  const std::string both = "SELECT title, status FROM tasks WHERE id = '" + task + "'";
  EXPECT_EQ(desk_sql(both), "retitled on beta|cancelled\n");
  // The cancel came too late for the previous exchange to be relied on, so this one has to bring
  // it to beta.
  sync_now([](int, bool, bool) {});
  EXPECT_EQ(beta.sql(both), "retitled on beta|cancelled\n");
}

// Unlike a damaged push key, a damaged device key stops the whole endpoint.
TEST_F(PeerEndpointTest, DamagedDeviceKeyLeavesSyncOff) {
  testing::write_file(data / "sync" / "device.key", "x");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(start());
  std::string err = ::testing::internal::GetCapturedStderr();
  // Position 0 means that the message is the very start of the error output.
  EXPECT_EQ(err.rfind("sync is off: ", 0), 0u) << err;
}

}  // namespace
}  // namespace qb::desktop::app
