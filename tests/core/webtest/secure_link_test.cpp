// The secure link against a scripted browser side over real QUIC, both endpoints meeting through
// a local relay on a loopback port: requests on the wire, replies matched by id in any order,
// frames that are no replies, the 16 MiB limit, deadlines, given-up calls and the link's end.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "core/webtest/link_relay.hpp"
#include "core/webtest/secure_link.hpp"
#include "p2p/framing.hpp"
#include "testing/errors.hpp"

namespace qb::core::webtest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A call's outcome as text. The arguments live in the coroutine's own frame.
asio::awaitable<std::string> call_outcome(std::shared_ptr<SecureLink> link, std::string name, Json args,
                                          std::optional<std::chrono::nanoseconds> limit) {
  try {
    Json value = co_await link->call(std::move(name), std::move(args), limit);
    co_return "value " + value.dump();
  } catch (const Error& e) {
    co_return "error " + e.chain_text();
  }
}

// Both ends of one link on a thread of their own: `link` on this side, `peer` the browser's
// stream, which the test reads and writes raw.
class SecureLinkTest : public ::testing::Test {
 protected:
  template <typename F>
  auto on_io(F body) {
    return asio::co_spawn(io_, body(), asio::use_future).get();
  }
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    on_io([this]() -> asio::awaitable<void> {
      relay_ = co_await start_local_relay({asio::ip::make_address("127.0.0.1"), 0});
      const std::string url = "http://127.0.0.1:" + std::to_string(relay_->local_endpoint().port());
      p2p::EndpointConfig config;
      config.relay_mode = p2p::RelayMode::Custom;
      config.relays = {{url, std::nullopt}};
      browser_ = p2p::Endpoint::bind(io_.get_executor(), config);
      browser_.set_alpns({std::string(kBrowserAlpn)});
      co_await browser_.online();
      here_ = p2p::Endpoint::bind(io_.get_executor(), config);
      co_await here_.online();
      link_ = co_await connect_link(here_, browser_.addr());
      peer_conn_ = co_await browser_.accept();
    });
  }
  void TearDown() override {
    on_io([this]() -> asio::awaitable<void> {
      link_.reset();
      co_await here_.close();
      co_await browser_.close();
      relay_.reset();
    });
    guard_.reset();
    thread_.join();
  }

  // Starts a call on the link; its outcome comes through the future as a value or error text.
  std::future<std::string> start_call(std::string name, Json args = Json::object(),
                                      std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
    return asio::co_spawn(io_, call_outcome(link_, std::move(name), std::move(args), limit), asio::use_future);
  }
  // The peer's stream, accepted once the first request was written.
  p2p::BiStream& peer() {
    if (!peer_.valid()) {
      peer_ = on_io([this]() -> asio::awaitable<p2p::BiStream> { co_return co_await peer_conn_.accept_bi(); });
    }
    return peer_;
  }
  Json read_request() {
    p2p::BiStream& stream = peer();
    return on_io([&stream]() -> asio::awaitable<Json> {
      std::vector<uint8_t> body = co_await p2p::read_message(stream);
      co_return Json::parse(body.begin(), body.end());
    });
  }
  std::string read_request_text() {
    p2p::BiStream& stream = peer();
    return on_io([&stream]() -> asio::awaitable<std::string> {
      std::vector<uint8_t> body = co_await p2p::read_message(stream);
      co_return std::string(body.begin(), body.end());
    });
  }
  // One frame with the given body; `length` overrides the announced length.
  void write_raw(const std::string& body, std::optional<uint32_t> length = std::nullopt) {
    const uint32_t n = length.value_or(uint32_t(body.size()));
    std::string bytes{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    bytes += body;
    p2p::BiStream& stream = peer();
    on_io([&stream, bytes]() -> asio::awaitable<void> {
      co_await stream.write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    });
  }
  size_t pending() {
    return on_io([this]() -> asio::awaitable<size_t> { co_return link_->pending_count(); });
  }
  static bool settled(std::future<std::string>& f, std::chrono::milliseconds wait = 300ms) {
    return f.wait_for(wait) == std::future_status::ready;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::unique_ptr<LocalRelay> relay_;
  p2p::Endpoint browser_, here_;
  p2p::Connection peer_conn_;
  p2p::BiStream peer_;
  std::shared_ptr<SecureLink> link_;
};

TEST_F(SecureLinkTest, RequestsOnTheWireAndRepliesInAnyOrder) {
  auto first = start_call("test_call", {{"b", 1}, {"a", "x"}});
  auto second = start_call("hello");
  EXPECT_EQ(read_request_text(), R"({"args":{"a":"x","b":1},"id":1,"name":"test_call"})");
  EXPECT_EQ(read_request_text(), R"({"args":{},"id":2,"name":"hello"})");
  write_raw(R"({"id":2,"ok":true,"value":{"name":"Mac"}})");
  write_raw(R"({"id":1,"ok":true})");
  EXPECT_EQ(second.get(), R"(value {"name":"Mac"})");
  EXPECT_EQ(first.get(), "value null");
  // A second reply with an answered id changes nothing; the link goes on.
  write_raw(R"({"id":1,"ok":true,"value":5})");
  auto third = start_call("x");
  EXPECT_EQ(read_request()["id"], 3);
  write_raw(R"({"id":3,"ok":true,"value":3})");
  EXPECT_EQ(third.get(), "value 3");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(SecureLinkTest, FramesThatAreNoReplyAreDropped) {
  auto call = start_call("c");  // id 1
  read_request();
  auto nest = [](int depth) {
    // The reply object is the first level; arrays make up the rest.
    return R"({"id":1,"ok":true,"value":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  for (const std::string& body : {std::string(""), std::string("not json"), std::string(R"([{"id":1,"ok":true}])"),
                                   std::string(R"("id")"), std::string(R"({"event":null,"id":1,"ok":true})"),
                                   std::string(R"({"id":1.0,"ok":true})"), std::string(R"({"id":-1,"ok":true})"),
                                   std::string(R"({"id":"1","ok":true})"), std::string(R"({"id":1,"ok":true} x)"),
                                   nest(128)}) {
    write_raw(body);
  }
  EXPECT_FALSE(settled(call));
  write_raw(nest(127));
  EXPECT_EQ(call.get(), "value " + std::string(126, '[') + std::string(126, ']'));

  // How a reply that is not ok reads.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"id":%d,"ok":"true"})", "error the browser's computer refused the request"},
      {R"({"id":%d,"ok":false,"error":5})", "error the browser's computer refused the request"},
      {R"({"id":%d,"error":"no"})", "error no"},
      {R"({"id":%d,"ok":false,"error":"detached: tab_closed"})", "error detached: tab_closed"},
  };
  for (auto [templ, outcome] : refusals) {
    auto refused = start_call("c");
    const int id = read_request()["id"];
    std::string body = templ;
    body.replace(body.find("%d"), 2, std::to_string(id));
    write_raw(body);
    EXPECT_EQ(refused.get(), outcome) << body;
  }
}

TEST_F(SecureLinkTest, SixteenMebibytesAndNotOneByteMore) {
  auto call = start_call("big");
  read_request();
  const std::string head = R"({"id":1,"ok":true,"value":")";
  std::string body = head + std::string(kLinkFrameLimit - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), 16777216u);
  write_raw(body);
  EXPECT_EQ(call.get().size(), 6 + kLinkFrameLimit - head.size() - 2 + 2);

  auto first = start_call("a"), second = start_call("b");
  read_request();
  read_request();
  write_raw("", 16777217);
  EXPECT_EQ(first.get(), "error frame too large (16777217 bytes)");
  EXPECT_EQ(second.get(), "error frame too large (16777217 bytes)");
  EXPECT_TRUE(link_->is_closed());
  EXPECT_EQ(pending(), 0u);
}

TEST_F(SecureLinkTest, DeadlinesAndGivenUpCallsLeaveNoEntry) {
  auto late = start_call("slow", Json::object(), 300ms);
  read_request();
  EXPECT_EQ(late.get(), "error the browser's computer did not answer in time");
  EXPECT_EQ(pending(), 0u);
  write_raw(R"({"id":1,"ok":true})");  // too late: discarded

  // A deadline too far off to be represented means none at all.
  auto patient = start_call("patient", Json::object(), std::chrono::nanoseconds::max());
  EXPECT_EQ(read_request()["id"], 2);
  EXPECT_FALSE(settled(patient));
  write_raw(R"({"id":2,"ok":true,"value":"here"})");
  EXPECT_EQ(patient.get(), R"(value "here")");

  // A caller that stops waiting takes its entry with it.
  std::string outcome = on_io([this]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer soon(co_await asio::this_coro::executor, 200ms);
    std::string name = "abandoned";
    Json args = Json::object();
    auto raced = co_await (link_->call(std::move(name), std::move(args)) || soon.async_wait(asio::use_awaitable));
    co_return raced.index() == 0 ? "answered" : "gave up";
  });
  EXPECT_EQ(outcome, "gave up");
  read_request();
  EXPECT_EQ(pending(), 0u);
  EXPECT_FALSE(link_->is_closed());
}

TEST_F(SecureLinkTest, TheBrowserEndingTheStreamFailsEveryWaitingCall) {
  auto first = start_call("a"), second = start_call("b");
  read_request();
  read_request();
  EXPECT_FALSE(link_->is_closed());
  p2p::BiStream& stream = peer();
  on_io([&stream]() -> asio::awaitable<void> {
    stream.finish();
    co_return;
  });
  EXPECT_EQ(first.get(), "error the browser's computer closed the connection");
  EXPECT_EQ(second.get(), "error the browser's computer closed the connection");
  EXPECT_TRUE(link_->is_closed());
  // A call after the end is never answered: its deadline ends it.
  auto after = start_call("c", Json::object(), 200ms);
  EXPECT_EQ(after.get(), "error the browser's computer did not answer in time");
}

TEST_F(SecureLinkTest, AStreamCutInsideAFrameIsALostConnection) {
  auto call = start_call("a");
  read_request();
  p2p::BiStream& stream = peer();
  on_io([&stream]() -> asio::awaitable<void> {
    const uint8_t partial[2] = {0, 0};
    co_await stream.write_all(partial);
    stream.finish();
  });
  const std::string outcome = call.get();
  EXPECT_TRUE(outcome.starts_with("error connection lost: ")) << outcome;
  EXPECT_TRUE(link_->is_closed());
}

}  // namespace
}  // namespace qb::core::webtest
