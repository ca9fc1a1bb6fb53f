#include "desktop/control_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "testing/testing.hpp"

namespace qb::desktop {
namespace {

// Records every call; "notify" answers from a scripted refusal; remote-browser requests can be
// held until released.
class RecordingControl final : public ControlHandlers {
 public:
  void show_main_window() override {
    note("show");
    if (fail_show) throw Error("the window is gone");
  }
  bool notifier_ready() override { return ready; }
  std::optional<std::string> notify_session(const std::string& session, const std::optional<std::string>& title,
                                            const std::string& message) override {
    note("notify " + session + "|" + (title ? *title : "<none>") + "|" + message);
    if (fail_notify) throw Error("the notifier broke").context("notifying");
    return refusal;
  }
  Json run_remote_browser_request(const Json& message) override {
    note("remote " + message.dump());
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !hold_remote; });
    return Json{{"ok", false}, {"error", "remote browsers aren't ready yet"}};
  }
  void open_in_microbrowser(const std::string& url) override { note("open " + url); }
  bool window_exists(std::string_view label) override { return label == "microbrowser" && popped; }
  void emit_to_windows(std::string_view event, const Json& payload) override {
    note("emit " + std::string(event) + " " + payload.dump());
  }
  void replay_event(const Json& event) override { note("replay " + event.dump()); }

  std::vector<std::string> wait_calls(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
    return calls_;
  }
  void hold_remote_requests() {
    std::lock_guard lock(mutex_);
    hold_remote = true;
  }
  void release_remote_requests() {
    {
      std::lock_guard lock(mutex_);
      hold_remote = false;
    }
    changed_.notify_all();
  }

  bool ready = true;
  bool popped = false;
  bool fail_show = false;
  bool fail_notify = false;
  std::optional<std::string> refusal;

 private:
  void note(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool hold_remote = false;
};

UniqueFd connect_control(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return UniqueFd{};
  return fd;
}

// One reply line, or "<closed>" / "<timeout>".
std::string read_reply(int fd, int timeout_ms = 10000) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return "<timeout>";
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return "<closed>";
    if (c == '\n') return line;
    line += c;
  }
}

const char* const kNotify = "{\"type\":\"notify\",\"session\":\"s\",\"message\":\"m\"}\n";

// The threads of this process.
size_t process_threads() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "live.sock";
    handlers = std::make_shared<RecordingControl>();
  }
  void TearDown() override {
    handlers->release_remote_requests();
    server.reset();
  }
  void start(ControlLimits limits = {}) {
    UniqueFd listener = bind_control_socket(path);
    listen_fd = listener.get();
    server = std::make_unique<ControlServer>(runtime, std::move(listener), handlers, limits);
  }
  // A connection the server has taken: its notify was answered.
  UniqueFd answered_connection() {
    UniqueFd client = connect_control(path);
    write_all(client.get(), kNotify, "send");
    EXPECT_EQ(read_reply(client.get()), "{\"ok\":true}");
    return client;
  }

  testing::TempDir dir;
  std::filesystem::path path;
  std::shared_ptr<RecordingControl> handlers;
  async::Runtime runtime{2};
  std::unique_ptr<ControlServer> server;
  int listen_fd = -1;
};

TEST_F(ControlSocketTest, SocketAndConnectionsArePrivateAndNotInherited) {
  start();
  EXPECT_EQ(testing::mode_of(path) & 0777, 0600u);
  // Every socket of the process, the listener and the connection the server took included.
  UniqueFd client = answered_connection();
  size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:")) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(std::stoi(entry.path().filename().string()), F_GETFD) & FD_CLOEXEC) << entry.path();
  }
  EXPECT_GE(sockets, 3u);
  // A stale file at the path is replaced by the next bind.
  testing::TempDir other;
  testing::write_file(other / "live.sock", "stale");
  UniqueFd rebound = bind_control_socket(other / "live.sock");
  EXPECT_TRUE(std::filesystem::is_socket(other / "live.sock"));
}

// The line `qb notify` and the notify tool write, and the answers they read.
TEST_F(ControlSocketTest, NotifyIsAnsweredOneLineEach) {
  start();
  UniqueFd client = connect_control(path);
  ASSERT_TRUE(client);
  write_all(client.get(), "{\"message\":\"done\",\"session\":\"s1\",\"title\":null,\"type\":\"notify\"}\n", "send");
  EXPECT_EQ(read_reply(client.get()), "{\"ok\":true}");
  handlers->refusal = "the same notification was just sent";
  // A line that is not JSON is skipped unanswered, as a blank one is, and the next is answered;
  // CRLF ends a line like LF; the last line may end the stream.
  write_all(client.get(), "not json\n{\"a\":1,\"a\":2}\n\n \t\r\n{\"type\":\"notify\",\"session\":\"s1\",\"message\":\"done\"}\r\n", "send");
  EXPECT_EQ(read_reply(client.get()), "{\"error\":\"the same notification was just sent\",\"ok\":false}");
  handlers->refusal.reset();
  write_all(client.get(), "{\"type\":\"notify\",\"title\":\"T\",\"session\":7}", "send");
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(read_reply(client.get()), "{\"ok\":true}");
  EXPECT_EQ(read_reply(client.get()), "<closed>");
  EXPECT_EQ(handlers->wait_calls(3), (std::vector<std::string>{"notify s1|<none>|done", "notify s1|<none>|done",
                                                                "notify |T|"}));
}

TEST_F(ControlSocketTest, NotifyBeforeTheNotifierExists) {
  start();
  handlers->ready = false;
  UniqueFd client = connect_control(path);
  write_all(client.get(), "{\"type\":\"notify\",\"session\":\"s1\",\"message\":\"hi\"}\n", "send");
  EXPECT_EQ(read_reply(client.get()), "{\"error\":\"notifications aren't ready yet\",\"ok\":false}");
}

TEST_F(ControlSocketTest, UnansweredMessagesAndForwarding) {
  start();
  handlers->popped = true;
  UniqueFd client = connect_control(path);
  write_all(client.get(),
            "{\"type\":\"show\"}\n"
            "{\"type\":\"Show\"}\n"
            "{\"type\":\"open_browser\",\"url\":\"http://127.0.0.1:9/\"}\n"
            "{\"type\":\"open_browser\"}\n"
            "{\"type\":\"run_start\",\"run_id\":\"r1\",\"popped\":\"x\"}\n"
            "{\"type\":\"frame\",\"data\":1}\n"
            "[1,2]\n",
            "send");
  auto calls = handlers->wait_calls(11);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "show",
                       "emit microbrowser {\"type\":\"Show\"}",
                       "replay {\"type\":\"Show\"}",
                       "open http://127.0.0.1:9/",
                       "open ",
                       "emit microbrowser {\"popped\":true,\"run_id\":\"r1\",\"type\":\"run_start\"}",
                       "replay {\"popped\":true,\"run_id\":\"r1\",\"type\":\"run_start\"}",
                       "emit microbrowser {\"data\":1,\"type\":\"frame\"}",
                       "replay {\"data\":1,\"type\":\"frame\"}",
                       "emit microbrowser [1,2]",
                       "replay [1,2]",
                   }));
  // None of these is answered: the first line back is the reply to the notify after them.
  handlers->refusal = "after the rest";
  write_all(client.get(), kNotify, "send");
  EXPECT_EQ(read_reply(client.get()), "{\"error\":\"after the rest\",\"ok\":false}");
  handlers->popped = false;
  write_all(client.get(), "{\"type\":\"run_start\"}\n", "send");
  EXPECT_EQ(handlers->wait_calls(13).at(12), "emit microbrowser {\"popped\":false,\"type\":\"run_start\"}");
}

// A handler that fails does not end the app or the connection: an answered request gets the
// failure as its answer, another message's failure is dropped.
TEST_F(ControlSocketTest, FailingHandlersAnswerOrAreDropped) {
  start();
  handlers->fail_show = true;
  handlers->fail_notify = true;
  UniqueFd client = connect_control(path);
  write_all(client.get(), std::string("{\"type\":\"show\"}\n") + kNotify, "send");
  EXPECT_EQ(read_reply(client.get()), "{\"error\":\"notifying: the notifier broke\",\"ok\":false}");
  handlers->fail_notify = false;
  write_all(client.get(), kNotify, "send");
  EXPECT_EQ(read_reply(client.get()), "{\"ok\":true}");
}

TEST_F(ControlSocketTest, RemoteBrowserRequestGetsTheRegistryAnswer) {
  start();
  UniqueFd client = connect_control(path);
  write_all(client.get(), "{\"type\":\"remote_browser\",\"op\":\"list\"}\n", "send");
  EXPECT_EQ(read_reply(client.get()), "{\"error\":\"remote browsers aren't ready yet\",\"ok\":false}");
}

TEST_F(ControlSocketTest, BadUtf8OrAnOverlongLineClosesTheConnection) {
  start();
  UniqueFd bad = connect_control(path);
  write_all(bad.get(), "{\"type\":\"x\xff\"}\n{\"type\":\"notify\"}\n", "send");
  EXPECT_EQ(read_reply(bad.get()), "<closed>");

  UniqueFd big = connect_control(path);
  std::string chunk(1 << 20, ' ');
  bool closed = false;
  ::fcntl(big.get(), F_SETFL, O_NONBLOCK);
  // 17 MiB without a line end: the app gives the connection up instead of holding it all.
  for (int i = 0; i < 17 * 4 && !closed; ++i) {
    size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent < chunk.size() && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::send(big.get(), chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      else if (errno == EAGAIN) {
        pollfd writable{big.get(), POLLOUT, 0};  // until the app reads on or lets go
        ::poll(&writable, 1, 100);
      } else {
        closed = true;
        break;
      }
    }
  }
  EXPECT_TRUE(closed);

  // Other clients are served all along.
  UniqueFd other = connect_control(path);
  write_all(other.get(), "{\"type\":\"notify\",\"session\":\"a\",\"message\":\"m\"}\n", "send");
  EXPECT_EQ(read_reply(other.get()), "{\"ok\":true}");
}

TEST_F(ControlSocketTest, TwoClientsGetTheirOwnReplies) {
  start();
  UniqueFd first = connect_control(path);
  UniqueFd second = connect_control(path);
  handlers->refusal = "nope";
  write_all(second.get(), "{\"type\":\"notify\",\"session\":\"b\",\"message\":\"m\"}\n", "send");
  EXPECT_EQ(read_reply(second.get()), "{\"error\":\"nope\",\"ok\":false}");
  write_all(first.get(), "{\"type\":\"remote_browser\"}\n", "send");
  EXPECT_EQ(read_reply(first.get()), "{\"error\":\"remote browsers aren't ready yet\",\"ok\":false}");
}

// Connections that send nothing hold no thread: many of them leave the process's threads as
// they were, and every one is still served.
TEST_F(ControlSocketTest, IdleConnectionsTakeNoThreads) {
  start({.max_connections = 1000});
  UniqueFd first = answered_connection();  // the blocking pool has its thread for messages
  const size_t before = process_threads();
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 500; ++i) idle.push_back(connect_control(path));
  // Accepted in order: once the last is answered, every one is open on the server.
  write_all(idle.back().get(), kNotify, "send");
  EXPECT_EQ(read_reply(idle.back().get()), "{\"ok\":true}");
  EXPECT_EQ(process_threads(), before);
  write_all(idle.front().get(), kNotify, "send");
  EXPECT_EQ(read_reply(idle.front().get()), "{\"ok\":true}");
  write_all(first.get(), kNotify, "send");
  EXPECT_EQ(read_reply(first.get()), "{\"ok\":true}");
}

// At the cap, the connection that has waited longest for its next line gives way; while every
// connection is being answered, a new one is closed and the others are answered in the end.
TEST_F(ControlSocketTest, TheCapClosesTheLongestIdleOrTheNewcomer) {
  start({.max_connections = 2});
  UniqueFd oldest = answered_connection();
  UniqueFd younger = answered_connection();
  UniqueFd newcomer = answered_connection();
  EXPECT_EQ(read_reply(oldest.get()), "<closed>");
  write_all(younger.get(), kNotify, "send");
  EXPECT_EQ(read_reply(younger.get()), "{\"ok\":true}");

  handlers->hold_remote_requests();
  write_all(younger.get(), "{\"type\":\"remote_browser\"}\n", "send");
  write_all(newcomer.get(), "{\"type\":\"remote_browser\"}\n", "send");
  ASSERT_EQ(handlers->wait_calls(6).size(), 6u);  // both requests are being handled
  UniqueFd turned_away = connect_control(path);
  EXPECT_EQ(read_reply(turned_away.get()), "<closed>");
  handlers->release_remote_requests();
  EXPECT_EQ(read_reply(younger.get()), "{\"error\":\"remote browsers aren't ready yet\",\"ok\":false}");
  EXPECT_EQ(read_reply(newcomer.get()), "{\"error\":\"remote browsers aren't ready yet\",\"ok\":false}");
}

// A connection that sends no whole line within the idle time is closed, one that sent part of a
// line included; the time its request is being handled does not count.
TEST_F(ControlSocketTest, IdleConnectionsAreClosed) {
  start({.idle_time = std::chrono::milliseconds(300)});
  handlers->hold_remote_requests();
  UniqueFd busy = connect_control(path);
  write_all(busy.get(), "{\"type\":\"remote_browser\"}\n", "send");
  ASSERT_EQ(handlers->wait_calls(1).size(), 1u);

  UniqueFd silent = connect_control(path);
  UniqueFd partial = connect_control(path);
  write_all(partial.get(), "{\"type\":\"notify\"", "send");
  EXPECT_EQ(read_reply(silent.get()), "<closed>");
  EXPECT_EQ(read_reply(partial.get()), "<closed>");
  // Both were given up while the request was being handled, for longer than the idle time.
  handlers->release_remote_requests();
  EXPECT_EQ(read_reply(busy.get()), "{\"error\":\"remote browsers aren't ready yet\",\"ok\":false}");
  write_all(busy.get(), kNotify, "send");
  EXPECT_EQ(read_reply(busy.get()), "{\"ok\":true}");
}

TEST_F(ControlSocketTest, StoppingEndsEveryConnection) {
  start();
  UniqueFd client = answered_connection();
  server.reset();
  EXPECT_EQ(read_reply(client.get()), "<closed>");
  EXPECT_FALSE(connect_control(path));
}

// The lines a reader hands out for bytes arriving in pieces, and where it gives up.
TEST(ControlLineReader, SplitsLinesAndBoundsTheOpenOne) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // "<too long>" where feed refused
    std::optional<std::string> last;
  };
  const std::vector<Case> cases = {
      {{"a\nb\r\n", "c"}, {"a", "b"}, "c"},
      {{"ab", "c\r", "\nd\r"}, {"abc"}, "d"},
      {{"\n\r\n"}, {"", ""}, std::nullopt},
      {{"x\ry\n"}, {"x\ry"}, std::nullopt},
      // Eight bytes make the limit: a line of eight passes, one of nine does not, whether it
      // comes in one piece or across pieces, and a long line before a short one counts.
      {{"12345678\n", "1234", "5678\n"}, {"12345678", "12345678"}, std::nullopt},
      {{"1234", "56789"}, {"<too long>"}, std::nullopt},
      {{"123456789\nx\n"}, {"<too long>"}, std::nullopt},
      {{"ok\n123456789"}, {"<too long>"}, std::nullopt},
      {{"1234567\r\n"}, {"1234567"}, std::nullopt},
  };
  for (const Case& c : cases) {
    ControlLineReader reader(8);
    std::vector<std::string> lines;
    for (const std::string& piece : c.pieces) {
      if (!reader.feed(piece)) {
        lines.push_back("<too long>");
        break;
      }
      while (auto line = reader.next_line()) lines.push_back(*line);
    }
    EXPECT_EQ(lines, c.lines) << c.pieces[0];
    EXPECT_EQ(reader.finish(), c.last) << c.pieces[0];
    EXPECT_EQ(reader.finish(), std::nullopt);
  }
}

TEST(ControlLine, KindsOfLines) {
  using Kind = ControlLine::Kind;
  struct Case {
    std::string line;
    Kind kind;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"", Kind::blank, "null"},
      {" \t ", Kind::blank, "null"},
      {"{\"type\":\"show\"}", Kind::message, "{\"type\":\"show\"}"},
      {" [1,2] ", Kind::message, "[1,2]"},
      {"{\"type\":\"show\"} x", Kind::not_json, "null"},
      {"{\"a\":1,\"a\":2}", Kind::not_json, "null"},
      {"{\"type\":\"x\xff\"}", Kind::not_utf8, "null"},
  };
  for (const Case& c : cases) {
    ControlLine read = read_control_line(c.line);
    EXPECT_EQ(read.kind, c.kind) << c.line;
    EXPECT_EQ(read.value.dump(), c.value) << c.line;
  }
}

}  // namespace
}  // namespace qb::desktop
