// The telemetry sender against a loopback collector that accepts or refuses, over a real outbox,
// and the panel command.
#include "desktop/telemetry_sender.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "core/telemetry.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::desktop {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// Answers every POST with the current status and keeps the bodies it got.
class LoopbackCollector {
 public:
  // Port 0 lets the system pick a free port, and url() reads it back from the acceptor. The thread
  // starts in the constructor body, once every member it uses exists.
  LoopbackCollector() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  // The flag has to be set before the connection is made: serve() sits in a blocking accept, and
  // the connection only wakes it so that it sees the flag. In the other order it could take the
  // poke for a client and wait in read on a socket that stays open until after the join, which
  // would never return.
  ~LoopbackCollector() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/collect/batch"; }
  void answer(int status) { status_ = status; }
  // Returns a copy made under the lock, so a test can index it while the serving thread goes on
  // adding.
  std::vector<Json> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      // Lives as long as the connection, not one request, because a read may take in bytes that
      // belong to the next request.
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) break;
        {
          // The body is stored before the answer is written, so a client that has its answer can
          // count on batches() holding what it sent.
          std::lock_guard lock(mutex_);
          batches_.push_back(Json::parse(request.body()));
        }
        http::response<http::string_body> response{static_cast<http::status>(status_.load()), 11};
        response.body() = "{}";
        response.prepare_payload();
        http::write(socket, response, ec);
        if (ec) break;
      }
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> status_{200};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Json> batches_;
  std::thread thread_;
};

class TelemetrySenderTest : public ::testing::Test {
 protected:
  TelemetrySenderTest() { env.set("QUILLBARROW_HOME", data.string()); }
  void record_panels(int n) {
    for (int i = 0; i < n; ++i) core::append_event(data, core::TelemetryEvent::panel_viewed("team"));
  }
  HttpClient client() const {
    HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(20);
    return HttpClient(options);
  }

  // The order of these members matters: data is built from dir, and the collector, declared last,
  // is joined before the folder goes.
  testing::TempDir dir;
  std::filesystem::path data = dir / "data";
  testing::ScopedEnv env;
  LoopbackCollector collector;
};

TEST(TelemetryHits, LineToHit) {
  std::string uid(32, 'a');
  // The inner "v" of "9" is replaced with "0.1.0", "pf" and "uid" are added, and the unknown "x"
  // passes through.
  EXPECT_EQ(outbox_line_to_hit(R"({"e":"panel_viewed","ep":"{\"panel\":\"team\",\"v\":\"9\"}","x":1})", uid),
            Json::parse(R"({"e":"panel_viewed","ep":"{\"panel\":\"team\",\"v\":\"0.1.0\"}","pf":"linux",)"
                        R"("uid":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","x":1})"));
  // In turn: not JSON, no "ep", "ep" an object and not a string, a string that is not JSON, and a
  // string whose JSON is an array.
  for (const char* bad : {"not json", R"({"e":"x"})", R"({"e":"x","ep":{}})", R"({"e":"x","ep":"nope"})",
                          R"({"e":"x","ep":"[1]"})"})
    EXPECT_FALSE(outbox_line_to_hit(bad, uid)) << bad;
}

TEST_F(TelemetrySenderTest, SendsInBatchesOfFiftyAndEmptiesTheOutbox) {
  record_panels(120);
  send_telemetry_pass(data, collector.url(), client());
  auto batches = collector.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].at("hits").size(), 50u);
  EXPECT_EQ(batches[1].at("hits").size(), 50u);
  EXPECT_EQ(batches[2].at("hits").size(), 20u);
  EXPECT_EQ(batches[0].at("sid"), "wendlemoor-desktop");
  std::string uid = core::install_id(data);
  // Index 19 is the last of the 20 left over from 120. Its "v" is added on sending, as the outbox
  // line has none.
  EXPECT_EQ(batches[2]["hits"][19],
            Json({{"e", "panel_viewed"}, {"ep", R"({"panel":"team","v":"0.1.0"})"}, {"pf", "linux"}, {"uid", uid}}));
  EXPECT_TRUE(core::read_outbox(data).empty());

  send_telemetry_pass(data, collector.url(), client());  // an empty outbox makes no request
  EXPECT_EQ(collector.batches().size(), 3u);
}

TEST_F(TelemetrySenderTest, RefusedOrUnreachableKeepsEveryLine) {
  record_panels(3);
  collector.answer(500);
  send_telemetry_pass(data, collector.url(), client());
  EXPECT_EQ(collector.batches().size(), 1u);
  // The collector did get the batch, but a 500 leaves its lines in the outbox for a later pass.
  EXPECT_EQ(core::read_outbox(data).size(), 3u);

  send_telemetry_pass(data, "http://127.0.0.1:1/collect/batch", client());
  EXPECT_EQ(core::read_outbox(data).size(), 3u);

  collector.answer(204);
  send_telemetry_pass(data, collector.url(), client());
  EXPECT_EQ(collector.batches().size(), 2u);
  EXPECT_EQ(collector.batches()[1].at("hits").size(), 3u);
  EXPECT_TRUE(core::read_outbox(data).empty());
}

TEST_F(TelemetrySenderTest, UnusableBatchIsDroppedWithoutARequest) {
  std::string junk;
  // Fifty lines fill exactly one batch, so the two good events appended after them fall into the
  // next. The single request shows that the pass went on after dropping the first.
  for (int i = 0; i < 50; ++i) junk += "{\"e\":\"x\",\"ep\":\"not json\"}\n";
  testing::write_file(data / "telemetry" / "outbox.jsonl", junk);
  record_panels(2);
  send_telemetry_pass(data, collector.url(), client());
  auto batches = collector.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].at("hits").size(), 2u);
  EXPECT_TRUE(core::read_outbox(data).empty());
}

TEST_F(TelemetrySenderTest, NoEndpointSendsNothing) {
  record_panels(2);
  send_telemetry_pass(data, "", client());
  EXPECT_EQ(core::read_outbox(data).size(), 2u);
  EXPECT_EQ(telemetry_endpoint(), "");  // the default build
}

// Appends from other processes while the sender drains must never be lost.
TEST_F(TelemetrySenderTest, AppendsDuringDrainsSurvive) {
  record_panels(1);
  std::atomic<bool> done{false};
  std::thread appender([&] {
    for (int i = 0; i < 200; ++i) core::append_event(data, core::TelemetryEvent::panel_viewed("memory"));
    done = true;
  });
  while (!done) send_telemetry_pass(data, collector.url(), client());
  appender.join();
  // An event can land after the last pass in the loop has read the outbox but before that loop
  // sees done, so one more pass is needed after the join.
  send_telemetry_pass(data, collector.url(), client());
  size_t sent = 0;
  for (const auto& batch : collector.batches()) sent += batch.at("hits").size();
  // One event from before the thread and 200 from it: a lower sum would mean a lost line, a higher
  // one a line sent twice.
  EXPECT_EQ(sent, 201u);
  EXPECT_TRUE(core::read_outbox(data).empty());
}

TEST_F(TelemetrySenderTest, PanelCommandRecordsOnlyKnownPanels) {
  // Every call returns null, known panel or not, so only the outbox shows which was recorded. No
  // folder is passed either: the fixture's environment variable leads to data.
  EXPECT_EQ(telemetry_panel("settings"), nullptr);
  EXPECT_EQ(telemetry_panel("Settings"), nullptr);
  EXPECT_EQ(telemetry_panel("tasks"), nullptr);
  EXPECT_EQ(core::read_outbox(data), (std::vector<std::string>{R"({"e":"panel_viewed","ep":"{\"panel\":\"settings\"}"})"}));
}

}  // namespace
}  // namespace qb::desktop
