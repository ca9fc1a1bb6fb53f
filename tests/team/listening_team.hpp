// A team of real `qb` processes with data folders of their own for the tests of what the team
// protocol lets through: Ann's team Crew with Bob in it and Ann listening, devices that join it
// through invites she makes, and peers of the test's own over src/p2p that connect to her
// listener, as many at once as wanted, and send what they like.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "p2p/endpoint.hpp"
#include "p2p/framing.hpp"
#include "platform/async/timeout.hpp"
#include "sync/sync_testing.hpp"
#include "team/connect.hpp"
#include "team/store.hpp"
#include "team/wire.hpp"
#include "testing/database_locks.hpp"
#include "testing/p2p_peer.hpp"

namespace qb::team {
namespace listening_team {

namespace asio = boost::asio;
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
inline bool closed_as_stranger(const std::string& text) {
  return text == "closed by peer: 1 (team sync failed)" || text == "connection lost: closed by peer: 1 (team sync failed)";
}

// `count` strangers at once, each from an endpoint of its own (under the key `as` when given, a
// fresh one otherwise): connects to `to`, sends `bytes` on a stream (as far as the listener takes
// them) and waits for the connection's end.
inline std::vector<StrangerEnd> strangers_send(Peer& peers, const p2p::EndpointAddr& to, size_t count,
                                               const std::vector<uint8_t>& bytes,
                                               const std::function<void(size_t ended)>& on_end = {},
                                               const std::optional<p2p::SecretKey>& as = std::nullopt) {
  std::vector<StrangerEnd> ends;
  std::vector<p2p::Endpoint> endpoints;
  peers.call([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    for (size_t i = 0; i < count; ++i) endpoints.push_back(peers.endpoint(as));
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

inline std::vector<uint8_t> frame_start(uint32_t announced, size_t sent) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(announced >> 24), static_cast<uint8_t>(announced >> 16),
                             static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)};
  bytes.resize(4 + sent, '{');
  return bytes;
}

// What a member speaking for itself got in one exchange: the reply, and whether the listener then
// ended the stream with nothing more.
struct Exchanged {
  Reply reply;
  bool ended = false;
};
// One exchange of the device with key `as` with the listener at `to`, over src/p2p: `request`,
// its reply, and `final` after it when the reply is ok.
inline Exchanged member_exchange(Peer& peers, const p2p::EndpointAddr& to, const p2p::SecretKey& as,
                                 const Request& request, const Final& final) {
  Exchanged out;
  peers.call([&]() -> asio::awaitable<void> {
    p2p::Endpoint ep = peers.endpoint(as);
    p2p::Connection conn = co_await async::with_timeout(ep.connect(to, std::string(kTeamAlpn)), 10s);
    p2p::BiStream stream = co_await conn.open_bi();
    out.reply = co_await ask(stream, request);
    if (out.reply.ok) {
      std::string text;
      write_final(text, final);
      co_await send_text(stream, text);
      stream.finish();
      out.ended = text_of(co_await stream.read_to_end(1024)).empty();
    }
    conn.close(0, "done");
    co_await ep.close();
  });
  return out;
}

// What a stranger got for one request: "ok", the refusal's text, or, when no answer came (the
// listener closed the stream or the connection), the error of writing or reading.
struct StrangerReply {
  bool answered = false;
  std::string text;
  std::vector<Entry> entries;
};

// One request of a stranger (under the key `as` when given) on a stream of its own, and the
// reply it got.
inline StrangerReply stranger_reply(Peer& peers, const p2p::EndpointAddr& to, const std::string& request,
                             const std::optional<p2p::SecretKey>& as = std::nullopt) {
  StrangerReply out;
  peers.call([&]() -> asio::awaitable<void> {
    p2p::Endpoint ep = peers.endpoint(as);
    try {
      p2p::Connection conn = co_await async::with_timeout(ep.connect(to, std::string(kTeamAlpn)), 10s);
      p2p::BiStream stream = co_await conn.open_bi();
      co_await p2p::write_message(stream, bytes_of(request));
      stream.finish();
      const Reply reply = read_reply(text_of(co_await p2p::read_message(stream)));
      conn.close(0, "done");
      out.answered = true;
      out.text = reply.ok ? "ok" : reply.error.value_or("");
      out.entries = reply.entries;
    } catch (const Error& e) {
      out.text = e.chain_text();
    }
    co_await ep.close();
  });
  return out;
}

inline std::string stranger_asks(Peer& peers, const p2p::EndpointAddr& to, const std::string& request,
                          const std::optional<p2p::SecretKey>& as = std::nullopt) {
  return stranger_reply(peers, to, request, as).text;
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
      // Whatever the test did, the listener's databases are still held as SQLite holds them.
      EXPECT_EQ(testing::database_lock_faults(listen->pid()), std::vector<std::string>{});
      EXPECT_EQ(listen->stop(), 0) << listen->err();
    }
  }

  // An invite link that Ann makes while she listens.
  std::string invite() const {
    auto invited = ann.run({"team", "invite", "--no-wait"});
    EXPECT_EQ(invited.status, 0) << invited.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(invited.out, m, std::regex("\n  (qb://team/[A-Za-z0-9_-]+)\n"))) << invited.out;
    return m.empty() ? std::string() : m[1].str();
  }
  // `who` joins through an invite that Ann makes while she listens.
  void join(const HostileDevice& who, const std::string& name) {
    auto joined = who.run({"team", "join", invite(), "--as", name});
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

}  // namespace listening_team
}  // namespace qb::team
