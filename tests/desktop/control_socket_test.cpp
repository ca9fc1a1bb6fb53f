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

#include "platform/fs/fd.hpp"
#include "testing/testing.hpp"

namespace qb::desktop {
namespace {

// Records every call; "notify" answers from a scripted refusal.
class RecordingControl final : public ControlHandlers {
 public:
  void show_main_window() override { note("show"); }
  bool notifier_ready() override { return ready; }
  std::optional<std::string> notify_session(const std::string& session, const std::optional<std::string>& title,
                                            const std::string& message) override {
    note("notify " + session + "|" + (title ? *title : "<none>") + "|" + message);
    return refusal;
  }
  Json run_remote_browser_request(const Json& message) override {
    note("remote " + message.dump());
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
    changed_.wait_for(lock, std::chrono::seconds(3), [&] { return calls_.size() >= count; });
    return calls_;
  }

  bool ready = true;
  bool popped = false;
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
std::string read_control_line(int fd, int timeout_ms = 3000) {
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

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "live.sock";
    handlers = std::make_shared<RecordingControl>();
    auto listener = std::make_shared<UniqueFd>(bind_control_socket(path));
    listen_fd = listener->get();
    accept_thread = std::thread([listener, h = handlers] { accept_control_connections(std::move(*listener), h); });
  }
  void TearDown() override {
    ::shutdown(listen_fd, SHUT_RDWR);
    accept_thread.join();
  }

  testing::TempDir dir;
  std::filesystem::path path;
  std::shared_ptr<RecordingControl> handlers;
  int listen_fd = -1;
  std::thread accept_thread;
};

TEST_F(ControlSocketTest, SocketIsPrivateAndNotInherited) {
  EXPECT_EQ(testing::mode_of(path) & 0777, 0600u);
  EXPECT_TRUE(::fcntl(listen_fd, F_GETFD) & FD_CLOEXEC);
  // A stale file at the path is replaced by the next bind.
  testing::TempDir other;
  testing::write_file(other / "live.sock", "stale");
  UniqueFd rebound = bind_control_socket(other / "live.sock");
  EXPECT_TRUE(std::filesystem::is_socket(other / "live.sock"));
}

// The line `qb notify` and the notify tool write, and the answers they read.
TEST_F(ControlSocketTest, NotifyIsAnsweredOneLineEach) {
  UniqueFd client = connect_control(path);
  ASSERT_TRUE(client);
  write_all(client.get(), "{\"message\":\"done\",\"session\":\"s1\",\"title\":null,\"type\":\"notify\"}\n", "send");
  EXPECT_EQ(read_control_line(client.get()), "{\"ok\":true}");
  handlers->refusal = "the same notification was just sent";
  // A line that is not JSON is skipped; CRLF ends a line like LF; the last line may end the stream.
  write_all(client.get(), "not json\n\n{\"type\":\"notify\",\"session\":\"s1\",\"message\":\"done\"}\r\n", "send");
  EXPECT_EQ(read_control_line(client.get()), "{\"error\":\"the same notification was just sent\",\"ok\":false}");
  handlers->refusal.reset();
  write_all(client.get(), "{\"type\":\"notify\",\"title\":\"T\",\"session\":7}", "send");
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(read_control_line(client.get()), "{\"ok\":true}");
  EXPECT_EQ(read_control_line(client.get()), "<closed>");
  EXPECT_EQ(handlers->wait_calls(3), (std::vector<std::string>{"notify s1|<none>|done", "notify s1|<none>|done",
                                                                "notify |T|"}));
}

TEST_F(ControlSocketTest, NotifyBeforeTheNotifierExists) {
  handlers->ready = false;
  UniqueFd client = connect_control(path);
  write_all(client.get(), "{\"type\":\"notify\",\"session\":\"s1\",\"message\":\"hi\"}\n", "send");
  EXPECT_EQ(read_control_line(client.get()), "{\"error\":\"notifications aren't ready yet\",\"ok\":false}");
}

TEST_F(ControlSocketTest, UnansweredMessagesAndForwarding) {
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
  // None of these is answered.
  EXPECT_EQ(read_control_line(client.get(), 200), "<timeout>");
  handlers->popped = false;
  write_all(client.get(), "{\"type\":\"run_start\"}\n", "send");
  EXPECT_EQ(handlers->wait_calls(12).at(11), "emit microbrowser {\"popped\":false,\"type\":\"run_start\"}");
}

TEST_F(ControlSocketTest, RemoteBrowserRequestGetsTheRegistryAnswer) {
  UniqueFd client = connect_control(path);
  write_all(client.get(), "{\"type\":\"remote_browser\",\"op\":\"list\"}\n", "send");
  EXPECT_EQ(read_control_line(client.get()), "{\"error\":\"remote browsers aren't ready yet\",\"ok\":false}");
}

TEST_F(ControlSocketTest, BadUtf8OrAnOverlongLineClosesTheConnection) {
  UniqueFd bad = connect_control(path);
  write_all(bad.get(), "{\"type\":\"x\xff\"}\n{\"type\":\"notify\"}\n", "send");
  EXPECT_EQ(read_control_line(bad.get()), "<closed>");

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
      else if (errno == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      else {
        closed = true;
        break;
      }
    }
  }
  EXPECT_TRUE(closed);

  // Other clients are served all along.
  UniqueFd other = connect_control(path);
  write_all(other.get(), "{\"type\":\"notify\",\"session\":\"a\",\"message\":\"m\"}\n", "send");
  EXPECT_EQ(read_control_line(other.get()), "{\"ok\":true}");
}

TEST_F(ControlSocketTest, TwoClientsGetTheirOwnReplies) {
  UniqueFd first = connect_control(path);
  UniqueFd second = connect_control(path);
  handlers->refusal = "nope";
  write_all(second.get(), "{\"type\":\"notify\",\"session\":\"b\",\"message\":\"m\"}\n", "send");
  EXPECT_EQ(read_control_line(second.get()), "{\"error\":\"nope\",\"ok\":false}");
  write_all(first.get(), "{\"type\":\"remote_browser\"}\n", "send");
  EXPECT_EQ(read_control_line(first.get()), "{\"error\":\"remote browsers aren't ready yet\",\"ok\":false}");
}

}  // namespace
}  // namespace qb::desktop
