// The test processes' line to the desktop app: messages as whole lines, no app, a stalled app
// that does not block the sender, and the stand-in app of tests/fakes opening its microbrowser
// on request after cleaning up a browser.json left behind.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/webtest/app_sink.hpp"
#include "core/webtest/chrome.hpp"
#include "core/webtest/microbrowser.hpp"
#include "core/webtest/page.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

namespace fs = std::filesystem;
using qb::testing::FakeApp;

class AppSinkTest : public ::testing::Test {
 protected:
  AppSinkTest() { env_.set("QUILLBARROW_HOME", home_.path().string()); }
  qb::testing::TempDir home_;
  qb::testing::ScopedEnv env_;
};

std::string sink_read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  return out;
}

TEST_F(AppSinkTest, NoAppGivesNothingAndCreatesNothing) {
  EXPECT_EQ(app_socket_path(), home_ / "live.sock");
  EXPECT_FALSE(connect_app_sink());
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(AppSinkTest, MessagesAreWholeLines) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  {
    AppSink sink{UniqueFd(pair[0])};
    AppSink copy = sink;
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
      senders.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) copy({{"run_id", "r" + std::to_string(t)}, {"text", std::string(3000, 'x')}, {"i", i}});
      });
    std::string got;
    std::thread reader([&] { got = sink_read_all(pair[1]); });
    for (auto& s : senders) s.join();
    sink({{"type", "run_end"}, {"b", 1}, {"a", "é"}});
    EXPECT_FALSE(sink.dropped());
    sink = AppSink(UniqueFd());  // the last holder closes the stream
    copy = sink;
    reader.join();
    size_t lines = 0;
    std::string last;
    for (size_t start = 0, end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
      last = got.substr(start, end - start);
      EXPECT_NO_THROW(Json::parse(last));
      ++lines;
    }
    EXPECT_EQ(lines, 201u);
    EXPECT_EQ(last, R"({"a":"é","b":1,"type":"run_end"})");
  }
  ::close(pair[1]);
}

TEST_F(AppSinkTest, AStalledAppDoesNotBlockTheSender) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  AppSink sink(UniqueFd(pair[0]), std::chrono::milliseconds(300));
  const Json frame = {{"type", "frame"}, {"data", std::string(1 << 20, 'f')}};  // nobody reads
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20 && !sink.dropped(); ++i) sink(frame);
  EXPECT_TRUE(sink.dropped());
  for (int i = 0; i < 20; ++i) sink(frame);  // dropped at once from now on
  // A sender held by the stalled app would never come back; the bound leaves room for a loaded
  // machine (the time limit is 300 ms per message).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // What arrived is whole lines only: the line cut off by the time limit ends the stream.
  ::shutdown(pair[1], SHUT_WR);
  ::close(pair[1]);
}

TEST_F(AppSinkTest, ABrokenAppLosesMessagesWithoutStoppingTheSender) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  AppSink sink{UniqueFd(pair[0])};
  sink({{"type", "step"}});  // no SIGPIPE, no error
  EXPECT_TRUE(sink.dropped());
}

TEST_F(AppSinkTest, TheStandInAppOpensItsBrowserOnRequest) {
  if (!find_on_path("chromedriver") || !find_on_path("chromium")) GTEST_SKIP() << "chromium is not installed";
  qb::testing::FakeLlm pages(
      Json{{"routes", {{"/p.html", Json::array({{{"headers", {{"content-type", "text/html"}}}, {"body", "<title>P</title>"}}})}}}});
  // A browser.json left by an app that ended: gone once the app has started.
  write_shared_browser({qb::testing::closed_port_url(), "gone"});
  const fs::path log = home_ / "app.log";
  qb::testing::FakeApp app(log);
  ASSERT_TRUE(app.ready());
  EXPECT_FALSE(fs::exists(home_ / "browser.json"));
  std::optional<AppSink> sink = connect_app_sink();
  ASSERT_TRUE(sink);
  (*sink)({{"type", "run_start"}, {"run_id", "abc123"}});
  (*sink)({{"type", "open_browser"}, {"url", pages.url() + "/p.html"}});
  std::optional<Shared> shared;
  EXPECT_TRUE(qb::testing::poll_until(
                  [&] {
                    try {
                      shared = read_shared_browser();
                    } catch (const Error&) {
                    }
                    return shared.has_value();
                  },
                  std::chrono::seconds(45), std::chrono::milliseconds(50)));
  ASSERT_TRUE(shared);
  WdSession attached = attach_webdriver_session(shared->webdriver, shared->session);
  EXPECT_EQ(page_title(attached), "P");
  std::string logged;
  EXPECT_TRUE(qb::testing::poll_until([&] {
                logged = qb::testing::read_file(log);
                return logged.find("opened") != std::string::npos && logged.ends_with('\n');  // its whole line
              }, std::chrono::seconds(5)));
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = logged.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(logged.substr(start, end - start));
  ASSERT_EQ(lines.size(), 3u) << logged;
  EXPECT_EQ(lines[0], R"({"run_id":"abc123","type":"run_start"})");
  EXPECT_EQ(lines[1], R"({"type":"open_browser","url":")" + pages.url() + R"(/p.html"})");
  Json opened = Json::parse(lines[2]).at("opened");
  EXPECT_EQ(opened.at("title"), "P");
  EXPECT_EQ(app.stop(), 0);
  EXPECT_FALSE(fs::exists(home_ / "browser.json"));  // the app closed its browser
}

}  // namespace
}  // namespace qb::core::webtest
