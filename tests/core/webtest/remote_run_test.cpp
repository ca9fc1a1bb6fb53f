// Runs on a linked browser against the stand-in extension (tests/fakes/fake_browser_link), which
// drives a headless chromium through chromedriver: the opening through the local relay on
// 127.0.0.1:3340, every scripted answer, test calls, progress, detaching, a closed tab, and tab
// recordings. Each test owns a network namespace, so its port 3340 is its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "core/webtest/chrome.hpp"
#include "core/webtest/link_code.hpp"
#include "core/webtest/link_recording.hpp"
#include "core/webtest/remote_run.hpp"
#include "core/webtest/tab_recorder.hpp"
#include "p2p/endpoint_addr.hpp"
#include "p2p/identity.hpp"
#include "platform/text/base64.hpp"
#include "testing/errors.hpp"
#include "testing/fake_browser_link.hpp"
#include "testing/loopback_pages.hpp"
#include "testing/netns.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using qb::testing::error_of;

// The same address is spelled out as a literal wherever a relay is started or probed, so a port
// change has to be made in all of those places. The trailing slash counts too, because the relay
// URL read back from a link code is compared with this string exactly.
constexpr const char* kLocalRelayUrl = "http://127.0.0.1:3340/";

using qb::testing::in_own_network;

using FakeExtension = qb::testing::FakeBrowserLink;

// The requests the stand-in logged, one JSON object a line.
std::vector<Json> logged_requests(const fs::path& log) {
  std::vector<Json> requests;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) requests.push_back(Json::parse(line));
  return requests;
}

// Keeps log order and drops everything that is not a test_call, such as the test_start of an
// opening. Actions are not split by run, so with two runs in one log the nonce has to be checked
// as well.
std::vector<std::string> logged_actions(const fs::path& log) {
  std::vector<std::string> actions;
  for (const Json& r : logged_requests(log)) {
    if (r["name"] == "test_call") actions.push_back(r["args"]["action"]);
  }
  return actions;
}

class RemoteRunTest : public ::testing::Test {
 protected:
  // Clears the two browser variables so that values from the developer's own shell cannot change
  // how a run opens, and points the program's home at this test's temporary directory.
  RemoteRunTest() {
    env_.set("QUILLBARROW_HOME", home_.path().string());
    env_.set(kBrowserCodeVar, std::nullopt);
    env_.set(kRemoteDebugVar, std::nullopt);
  }
  bool has_chromium() { return find_on_path("chromedriver") && find_on_path("chromium"); }
  std::vector<std::string> fake_args(std::string answer = "allow") {
    return {"--relay", kLocalRelayUrl, "--answer", answer, "--log", log_.string()};
  }
  // Whether anything answers on 127.0.0.1:3340 in this thread's namespace.
  static bool relay_answers() {
    // The connect blocks and reports through the error code, so a refused connection becomes false
    // instead of an exception and the context needs no run(). The probe socket closes on return.
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({asio::ip::make_address("127.0.0.1"), 3340}, ec);
    return !ec;
  }

  // Declaration order matters: log_ is initialised from home_, and since members are destroyed in
  // reverse, env_ is gone before the directory it points to.
  qb::testing::TempDir home_;
  qb::testing::ScopedEnv env_;
  fs::path log_ = home_ / "requests.log";
};

TEST_F(RemoteRunTest, ARunDrivesChromiumThroughTheLocalRelay) {
  // Skips stay in the test body, because GTEST_SKIP returns only from the function it is written
  // in; inside the lambda below it would leave just the lambda.
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  qb::testing::write_file(home_ / "site" / "index.html", "<!doctype html><title>Linked</title><p>hi</p>");
  const bool made = in_own_network([&] {
    // The relay that the extension and this side meet at: started by this side's first run.
    std::unique_ptr<LocalRelay> bootstrap;
    asio::io_context io;
    // Started inside the lambda so that the thread inherits the lambda's network namespace. The
    // work guard keeps run() from returning while the context is idle, so io.stop() is what ends
    // this thread.
    auto relay_io = std::thread([&] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
    // get() blocks this thread while relay_io runs the coroutine, so the thread has to be running
    // first. An exception from the coroutine is rethrown here.
    bootstrap = asio::co_spawn(io, start_local_relay({asio::ip::make_address("127.0.0.1"), 3340}), asio::use_future).get();
    ASSERT_TRUE(bootstrap);
    std::vector<std::string> args = fake_args();
    args.push_back("--chrome");
    FakeExtension fake(args);
    ASSERT_TRUE(fake.code().starts_with("qbb1.")) << fake.code();
    EXPECT_EQ(code_relay_url(fake.code()), kLocalRelayUrl);
    // The relay is dropped while io is still running, so closing work has a context to run on; the
    // port is polled for because it need not fall quiet at once. Stopping and joining come after
    // that.
    bootstrap.reset();  // now nothing serves 3340 until the run starts it
    EXPECT_TRUE(qb::testing::poll_until([] { return !relay_answers(); }, 5s));
    io.stop();
    relay_io.join();
    EXPECT_FALSE(relay_answers());

    qb::testing::LoopbackPages pages(home_ / "site");
    ASSERT_TRUE(pages.serving());
    // The run name is tidied before it is sent: outer blanks go and the tab becomes a space, so "
    // look at\tthe page " arrives as "look at the page" in the test_start checked below.
    std::shared_ptr<RemoteRun> run = start_browser_link_run(60s, "  look at\tthe page ", fake.code());
    EXPECT_TRUE(relay_answers());
    EXPECT_EQ(run->name(), "Fake Chrome");
    EXPECT_EQ(run->tab(), 7);
    EXPECT_EQ(run->url(), "about:blank");
    // The opening's test_start is the second request in the log. at() throws if it is missing,
    // where [] would read past the end.
    Json start = logged_requests(log_).at(1);
    EXPECT_EQ(start["name"], "test_start");
    EXPECT_EQ(start["args"], Json({{"from", "Quillbarrow"}, {"nonce", run->nonce()}, {"run", "look at the page"}}));

    // A second opening finds the relay that the first one started.
    std::shared_ptr<RemoteRun> second = start_browser_link_run(60s, "", fake.code());
    remote_detach(second);

    remote_test_call(run, "navigate", {{"url", pages.url("/index.html")}}, 60s);
    Json shot = remote_test_call(run, "screenshot", {{"format", "png"}}, 30s);
    // A failed decode becomes an empty string and so shows up as a mismatch. The hex escape ends
    // after 89 because P is not a hex digit.
    EXPECT_EQ(base64_decode(shot["data"].get<std::string>()).value_or("").substr(0, 4), "\x89PNG");
    Json title = remote_test_call(run, "cdp",
                                  {{"method", "Runtime.evaluate"}, {"params", {{"expression", "document.title"}}}}, 30s);
    EXPECT_EQ(title["result"]["value"], "Linked");
    Json info = remote_test_call(run, "info", Json::object(), 30s);
    EXPECT_EQ(info["url"], pages.url("/index.html"));

    // The log is read straight after the detach, without polling. The test thus requires that
    // remote_detach returns only once all ten progress messages and the detach itself have been
    // delivered, in that order.
    for (int i = 0; i < 10; ++i) send_progress(run, {{"type", "step"}, {"n", i}});
    remote_detach(run);
    std::vector<Json> progress;
    std::vector<std::string> tail;
    // The second run logged its own detach to the same file, so entries are matched by nonce. In
    // the progress entries the outer args belong to the test_call and the inner args are the
    // object given to send_progress.
    for (const Json& r : logged_requests(log_)) {
      if (r["name"] != "test_call") continue;
      EXPECT_EQ(r["args"]["nonce"].is_string(), true);
      if (r["args"]["action"] == "progress" && r["args"]["nonce"] == run->nonce()) progress.push_back(r["args"]["args"]["n"]);
      if (r["args"]["nonce"] == run->nonce()) tail.push_back(r["args"]["action"]);
    }
    EXPECT_EQ(progress, (std::vector<Json>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(tail.back(), "detach");
    // Counted before the refused call as well as before the second detach, so the later comparison
    // proves that neither of them reached the browser.
    const size_t calls = logged_requests(log_).size();
    EXPECT_EQ(error_of([&] { remote_test_call(run, "navigate", {{"url", "about:blank"}}); }), "the run was closed");
    remote_detach(run);  // a second detach sends nothing
    EXPECT_EQ(logged_requests(log_).size(), calls);
    EXPECT_EQ(run->detach_reason(), "the run was closed");
    run.reset();
    second.reset();
    EXPECT_FALSE(relay_answers());  // the relay went with the run that started it
  });
  if (!made) GTEST_SKIP() << "network namespaces cannot be made here";
}

TEST_F(RemoteRunTest, AClosedTabEndsTheRun) {
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  const bool made = in_own_network([&] {
    std::vector<std::string> args = fake_args();
    args.push_back("--chrome");
    std::shared_ptr<RemoteRun> run;
    // The stand-in's code names the relay, so the relay is up before it starts.
    std::unique_ptr<LocalRelay> relay;
    // Declared after relay, so io would be destroyed first at the end of the scope; the explicit
    // relay.reset() below releases the relay while io still exists.
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread relay_io([&] { io.run(); });
    relay = asio::co_spawn(io, start_local_relay({asio::ip::make_address("127.0.0.1"), 3340}), asio::use_future).get();
    FakeExtension fake(args);
    // The code is passed through the environment here: with nullopt as the code argument, the
    // opening falls back to this variable.
    env_.set(kBrowserCodeVar, fake.code());
    run = start_browser_link_run(60s, "tab", std::nullopt);
    env_.set(kRemoteDebugVar, "");
    // Closing the page succeeds as a call of its own; the next call is the one that learns the tab
    // is gone and ends the run with that reason.
    remote_test_call(run, "cdp", {{"method", "Page.close"}, {"params", Json::object()}});
    EXPECT_EQ(error_of([&] { remote_test_call(run, "navigate", {{"url", "about:blank"}}); }),
              "tab closed (the test tab was closed)");
    EXPECT_EQ(run->detach_reason(), "tab closed (the test tab was closed)");
    // Later calls fail at once with the first reason; the drivers see it as an ended run.
    EXPECT_EQ(error_of([&] { remote_test_call(run, "info", Json::object()); }), "tab closed (the test tab was closed)");
    // Calls the member directly to check the exception type, since the checks above compare only
    // the text.
    EXPECT_THROW(run->remote_test_call("info", Json::object(), 1000ms), Detached);
    // Detaching a run that has already ended must not replace its reason with "the run was
    // closed".
    remote_detach(run);
    EXPECT_EQ(run->detach_reason(), "tab closed (the test tab was closed)");
    // Only the close and the first failing navigate were sent. Both info calls and the detach were
    // refused or dropped on this side.
    EXPECT_EQ(logged_actions(log_), (std::vector<std::string>{"cdp", "navigate"}));
    run.reset();
    relay.reset();
    guard.reset();
    io.stop();
    relay_io.join();
  });
  if (!made) GTEST_SKIP() << "network namespaces cannot be made here";
}

TEST_F(RemoteRunTest, EveryScriptedAnswerGivesItsText) {
  // Pairs each scripted answer with the exact error the opening must give. A wrong nonce and a
  // wrong version share one text. The last entry depends on the 1500 ms limit used below, which
  // the message shows in whole seconds, rounded down to 1 s.
  const std::pair<const char*, const char*> answers[] = {
      {"deny", "the person at Fake Chrome denied the test run"},
      {"closed", "the person at Fake Chrome closed the Allow page without answering, so the test didn't run"},
      {"wrong-nonce", "the browser answered with the wrong run (nonce or version); is its extension up to date?"},
      {"version-1.0", "the browser answered with the wrong run (nonce or version); is its extension up to date?"},
      {"other", "the browser sent String(\"goodbye\") instead of hello"},
      {"silence", "nobody clicked Allow in Fake Chrome within 1 s, so the test didn't run"},
  };
  const bool made = in_own_network([&] {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread relay_io([&] { io.run(); });
    std::unique_ptr<LocalRelay> relay =
        asio::co_spawn(io, start_local_relay({asio::ip::make_address("127.0.0.1"), 3340}), asio::use_future).get();
    for (auto [answer, message] : answers) {
      FakeExtension fake(fake_args(answer));
      EXPECT_EQ(error_of([&] { start_browser_link_run(1500ms, "", fake.code()); }), message) << answer;
    }
    relay.reset();
    guard.reset();
    io.stop();
    relay_io.join();
  });
  if (!made) GTEST_SKIP() << "network namespaces cannot be made here";
}

TEST_F(RemoteRunTest, ABrowserThatNeverComesOnline) {
  const bool made = in_own_network([&] {
    Json addr = {{"id", p2p::SecretKey::generate().public_key().to_string()},
                 {"addrs", Json::array({{{"Relay", kLocalRelayUrl}}})}};
    const std::string code = "qbb1." + base64url_encode(Json({{"addr", addr}, {"token", "t"}, {"name", "Gone"}}).dump());
    const auto started = std::chrono::steady_clock::now();
    // The 5 s given here limits the wait for an answer, not the wait for the browser to be
    // reached, which has its own 30 s limit; hence the 30 s in the text. The 40 s bound below
    // leaves ten seconds of slack.
    EXPECT_EQ(error_of([&] { start_browser_link_run(5s, "", code); }),
              "couldn't reach the browser in 30 s: is that Chrome open, with Browser Link on \"This computer\"?");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    EXPECT_FALSE(relay_answers());  // the relay the opening started went with it
  });
  if (!made) GTEST_SKIP() << "network namespaces cannot be made here";
}

TEST_F(RemoteRunTest, RecordingALinkedTab) {
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  if (!find_on_path("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  const bool made = in_own_network([&] {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread relay_io([&] { io.run(); });
    std::unique_ptr<LocalRelay> relay =
        asio::co_spawn(io, start_local_relay({asio::ip::make_address("127.0.0.1"), 3340}), asio::use_future).get();
    std::vector<std::string> args = fake_args();
    args.push_back("--chrome");
    FakeExtension fake(args);
    std::shared_ptr<RemoteRun> run = start_browser_link_run(60s, "record", fake.code());
    remote_test_call(run, "navigate", {{"url", "data:text/html,<body style='background:teal'>movie</body>"}});
    // A still of the same tab supplies the width and height that the finished movie is expected to
    // have.
    Json shot = remote_test_call(
        run, "cdp", {{"method", "Page.captureScreenshot"}, {"params", {{"format", "jpeg"}, {"quality", 70}}}});
    auto size = jpeg_size(base64_decode(shot["data"].get<std::string>()).value_or(""));
    ASSERT_TRUE(size);

    // An empty slot means that nothing is being recorded. Starting fills it and stopping empties
    // it, and each refuses to run in the wrong state.
    std::optional<TabRecording> slot;
    EXPECT_EQ(error_of([&] { remote_record_stop(slot); }), "not recording; use record_start first");
    remote_record_start(slot, run, 5);
    EXPECT_EQ(error_of([&] { remote_record_start(slot, run, 5); }), "already recording; stop it first");
    std::this_thread::sleep_for(3s);  // a recording of three seconds: its length is reported
    auto [movie, frames, seconds] = remote_record_stop(slot);
    EXPECT_FALSE(slot);
    EXPECT_GE(seconds, 3.0);
    EXPECT_EQ(movie.parent_path(), home_ / "captures");
    EXPECT_TRUE(movie.filename().string().starts_with("Recording ")) << movie;
    // ffprobe decodes the movie to count its frames and prints one bare line,
    // "width,height,frames". This checks the reported frame count against the file itself.
    auto probe = qb::testing::run_process(
        {"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=width,height,nb_read_frames", "-of",
         "csv=p=0", movie.string()});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out,
              std::to_string(size->first) + "," + std::to_string(size->second) + "," + std::to_string(frames) + "\n");
    // Three seconds at 5 frames a second could give about 15, but a slow machine may capture far
    // fewer, so only two are demanded.
    EXPECT_GE(frames, 2u);

    // Two recordings in one second keep both movies. Each is stopped once its first picture is asked
    // for: a capture under way when the stop comes still makes its frame.
    auto pictures_asked = [&] {  // in the stand-ins' log, read as text: a line may be half written
      const std::string logged = qb::testing::read_file(log_);
      size_t n = 0;
      for (size_t at = 0; (at = logged.find("Page.captureScreenshot", at)) != std::string::npos; ++at) ++n;
      return n;
    };
    // Takes the count before starting so that a quick first request is not missed: with 12 already
    // logged and pictures at 1, it waits for 13. The recording is left running in slot for the
    // caller to stop.
    auto record_one = [&](const std::shared_ptr<RemoteRun>& of, unsigned fps, size_t pictures) {
      const size_t asked = pictures_asked();
      remote_record_start(slot, of, fps);
      EXPECT_TRUE(qb::testing::poll_until([&] { return pictures_asked() >= asked + pictures; }, 10s));
    };
    record_one(run, 10, 1);
    fs::path first = remote_record_stop(slot).video;
    record_one(run, 10, 1);
    fs::path again = remote_record_stop(slot).video;
    EXPECT_NE(first, again);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(again));
    remote_detach(run);
    run.reset();

    // A tab that sends no pictures: the stand-in without chromium answers {} to every call.
    FakeExtension blank(fake_args());
    std::shared_ptr<RemoteRun> empty = start_browser_link_run(60s, "", blank.code());
    // The directory exists by now because the earlier movies were saved there. The equal count
    // afterwards shows that the failed recording left no file behind.
    const auto before = std::distance(fs::directory_iterator(home_ / "captures"), fs::directory_iterator());
    // A rate of 0 is accepted and must still produce repeated requests: two have to arrive within
    // the 10 s poll.
    record_one(empty, 0, 2);  // asked twice, answered without a picture each time
    EXPECT_EQ(error_of([&] { remote_record_stop(slot); }), "nothing was recorded (the tab sent no frames)");
    EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "captures"), fs::directory_iterator()), before);
    empty.reset();
    relay.reset();
    guard.reset();
    io.stop();
    relay_io.join();
  });
  if (!made) GTEST_SKIP() << "network namespaces cannot be made here";
}

// A code that names only the relay (no direct address): the fresh run endpoint waits for its own
// relay connection instead of failing the dial, and the link opens through the relay.
TEST_F(RemoteRunTest, ACodeWithOnlyItsRelayIsReachedThroughTheRelay) {
  const bool made = in_own_network([&] {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    auto relay_io = std::thread([&] { io.run(); });
    std::unique_ptr<LocalRelay> bootstrap =
        asio::co_spawn(io, start_local_relay({asio::ip::make_address("127.0.0.1"), 3340}), asio::use_future).get();
    FakeExtension fake(fake_args());
    LinkCode parsed = parse_link_code(fake.code());
    parsed.addr.ip_addrs.clear();
    const Json text = {{"addr", p2p::to_json(parsed.addr)}, {"token", parsed.token}, {"name", parsed.name}};
    const std::string code = std::string(kLinkCodePrefix) + base64url_encode(text.dump());
    // Caught here so that the teardown below still runs: unwinding past a joinable std::thread
    // would terminate the process. chain_text also puts the nested causes into the failure
    // message.
    try {
      std::shared_ptr<RemoteRun> run = start_browser_link_run(20s, "relay only", code);
      EXPECT_EQ(run->name(), "Fake Chrome");
      remote_detach(run);
    } catch (const std::exception& e) {
      ADD_FAILURE() << chain_text(e);
    }
    bootstrap.reset();
    guard.reset();
    io.stop();
    relay_io.join();
  });
  if (!made) GTEST_SKIP() << "network namespaces cannot be made here";
}

// A dial that fails at once is reported at once with its reason, not as a time-out after the
// whole reach limit.
TEST_F(RemoteRunTest, ADialThatCannotStartFailsAtOnceWithItsReason) {
  // No private namespace is needed: the address list is empty, so the code names neither a relay
  // nor a direct address to dial.
  const p2p::SecretKey key = p2p::SecretKey::generate();
  const Json text = {{"addr", {{"id", key.public_key().to_string()}, {"addrs", Json::array()}}}, {"token", "t"}, {"name", "n"}};
  const std::string code = std::string(kLinkCodePrefix) + base64url_encode(text.dump());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qb::testing::error_chain_of([&] { start_browser_link_run(20s, "", code); }),
            "cannot reach " + key.public_key().fmt_short() + ": no direct address is known and no relay is in use");
  // 15 s lies below both the 20 s passed in and the 30 s reach limit, so an error that came from
  // waiting out either one would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

}  // namespace
}  // namespace qb::core::webtest
