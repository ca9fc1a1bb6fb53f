// `qb notify` and the notify_user tool against a stand-in desktop app listening on live.sock:
// the one request line it receives, and every way the exchange can fail.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "cli/mcp/mcp_support.hpp"

namespace qb::cli::mcp_testing {
namespace {

// Accepts one connection on `{data}/live.sock`, keeps the line it receives and answers `answer`
// (nothing at all when empty, and then it holds the connection open until stopped).
class NotifyListener {
 public:
  // The socket is bound and listening before the thread starts, so a client launched as soon as
  // this returns can connect: the kernel queues the connection until serve() accepts it.
  NotifyListener(const std::filesystem::path& data, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (data / "live.sock").string();
    // The + 1 copies the terminating zero along with the path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. On Linux, shutting down the listening socket wakes a thread still blocked
  // in accept(), so a test whose client never connects can finish. The descriptor is closed last,
  // once the thread no longer uses it.
  ~NotifyListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The bytes received before the connection ended.
  std::string received() {
    // The join returns only after serve() has ended, which for a connected client means it has
    // hung up. It also makes reading received_ here race-free without a lock.
    thread_.join();
    // A joined thread can't be joined again, and the destructor joins without asking. This thread,
    // which does nothing, gives it something to join, and lets received() be called more than
    // once.
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  void serve() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    // Reached when the destructor shuts the socket down before a client has come.
    if (conn < 0) return;
    char buf[4096];
    // A stream may deliver the line in pieces, so reading goes on until a line break has arrived.
    // Bytes that come after it in the same read are kept too, so they would show up in a
    // comparison.
    while (received_.find('\n') == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, size_t(n));
    }
    if (!answer_.empty()) {
      std::string_view rest = answer_;
      while (!rest.empty()) {
        // send() may take only part of the answer, hence the shrinking view. With MSG_NOSIGNAL a
        // client that has already gone gives an error here instead of a SIGPIPE that would kill
        // the test program.
        const ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(size_t(n));
      }
    }
    // Wait for the client to hang up, so a silent app stays silent until the time limit.
    while (::read(conn, buf, sizeof buf) > 0) {
    }
    ::close(conn);
  }

  int fd_ = -1;
  std::string answer_;
  // Written by the serving thread alone and read only after that thread is joined.
  std::string received_;
  std::thread thread_;
};

// Runs qb notify with the given arguments. The session is optional so that a case can tell a
// variable without a value from one set to the empty string.
qb::testing::ProcessResult run_notify(const QbHome& home, const std::vector<std::string>& args,
                                      std::optional<std::string> session = "sess-1") {
  qb::testing::ProcessOptions options;
  options.env["CLAUDE_CODE_SESSION_ID"] = session;
  std::vector<std::string> argv = {"notify"};
  argv.insert(argv.end(), args.begin(), args.end());
  return home.qb(argv, options);
}

TEST(Notify, CommandSendsOneLineAndPrintsSent) {
  QbHome home;
  NotifyListener app(home.path(), "{\"ok\":true}\n");
  auto r = run_notify(home, {"--title", "Build", "All tests pass \xc3\xa9"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Sent.\n");
  EXPECT_EQ(app.received(),
            "{\"message\":\"All tests pass \xc3\xa9\",\"session\":\"sess-1\",\"title\":\"Build\",\"type\":\"notify\"}\n");
}

TEST(Notify, EveryFailureIsNamed) {
  // 65536 filler bytes. With the JSON around them the answer passes 64 KiB, so although it is well
  // formed and says ok, it counts as no answer.
  const std::string big(size_t{64} << 10, 'x');
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // nothing: no app listening
    std::optional<std::string> session;
    // Only the start is compared; the error output may go on after it.
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"no session", "{\"ok\":true}\n", std::nullopt, "Error: notifications work only in sessions started in Quillbarrow\n"},
      {"empty session", "{\"ok\":true}\n", "", "Error: notifications work only in sessions started in Quillbarrow\n"},
      {"app closed", std::nullopt, "s", "Error: Quillbarrow isn't running, so it can't show a notification\n"},
      {"refused without reason", "{\"ok\":false}\n", "s", "Error: not sent: refused\n"},
      {"refused with reason", "{\"ok\":false,\"error\":\"notifications are off\"}\n", "s",
       "Error: not sent: notifications are off\n"},
      {"ok not a boolean", "{\"ok\":\"true\"}\n", "s", "Error: not sent: refused\n"},
      {"not JSON", "hello\n", "s", "Error: Quillbarrow didn't answer\n"},
      {"longer than 64 KiB", "{\"ok\":true,\"pad\":\"" + big + "\"}\n", "s", "Error: Quillbarrow didn't answer\n"},
      {"silent", "", "s", "Error: Quillbarrow didn't answer\n"},
  };
  for (const Case& c : cases) {
    QbHome home;
    std::optional<NotifyListener> app;
    // Built in place, because the listener's thread holds a pointer to it and it must not move. It
    // is declared after home, so it is destroyed first, while the folder with its socket still
    // exists.
    if (c.answer) app.emplace(home.path(), *c.answer);
    const auto started = std::chrono::steady_clock::now();
    auto r = run_notify(home, {"hello"}, c.session);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(r.err.starts_with(c.error_start)) << c.name << ": " << r.err;
    // The listener neither answers nor hangs up here, so only the client's own time limit can end
    // the wait. The elapsed time includes starting the process, so it is checked from below only.
    if (std::string_view(c.name) == "silent") {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    }
  }
}

TEST(Notify, ToolSendsTheSameMessage) {
  QbHome home;
  NotifyListener app(home.path(), "{\"ok\":true}\n");
  qb::testing::ProcessOptions options;
  options.env["CLAUDE_CODE_SESSION_ID"] = "sess-2";
  // The first request gives the title as an explicit null, which must reach the app as null. The
  // second leaves out the message and must fail with the argument's name. Input then ends, which
  // lets the server exit.
  options.stdin_text = tool_request(1, "notify_user", {{"title", nullptr}, {"message", "done"}}).dump() + "\n" +
                       tool_request(2, "notify_user", {{"title", "t"}}).dump() + "\n";
  auto r = home.qb({"mcp"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = mcp_output_lines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"sent\\\":true}\",\"type\":\"text\"}],"
            "\"isError\":false,\"structuredContent\":{\"sent\":true}}}");
  EXPECT_EQ(tool_answer(json::parse(lines[1])).text, "missing required argument message");
  // The listener takes a single connection, so this is the line of the first request. Its session
  // comes from the server's environment, not from the tool's arguments.
  EXPECT_EQ(app.received(), "{\"message\":\"done\",\"session\":\"sess-2\",\"title\":null,\"type\":\"notify\"}\n");
}

}  // namespace
}  // namespace qb::cli::mcp_testing
