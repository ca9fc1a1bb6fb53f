// Claude in chat mode, end to end with the fake `claude`: its command line, the lines we write
// to it, the chat log its output builds (permission requests answered by the user and by the
// grading), bad output that must not end the reader, and the exit notice.
#include "session/agents/claude/chat_reader.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "fakes/fake_agent.hpp"
#include "platform/text/text.hpp"
#include "session/agents/claude/chat_session.hpp"
#include "session/agents/claude/launch.hpp"
#include "session/info_events.hpp"

namespace qb::session::agents::claude {
namespace {

using namespace std::chrono_literals;
using qb::testing::FakeAgent;

// Checks the stderr tail and the exit notice on plain values, then runs whole chats against a
// scripted fake program. In those, the output thread reads lines and applies them to a log and
// status under one lock, and wakes the test, which waits for a state before it sends its next
// line. A second thread collects stderr, whose tail goes into the notice that closes the log. The
// last test calls the output reader on a bare pipe to see what ends it.
TEST(ChatReader, StderrTailKeepsTheLast4096BytesFromACharacterStart) {
  StderrTail tail;
  std::string all;
  for (int i = 0; all.size() < 10'000; ++i) {
    // Two-byte characters at both ends of each line and a growing number shift the cut, so it can
    // fall inside a character. The loop runs to 10,000 bytes, more than twice what the tail keeps.
    std::string line = "é line " + std::to_string(i) + " ü";
    tail.append_line(line);
    all += line + "\n";
  }
  std::string kept = tail.trimmed();
  EXPECT_LE(kept.size(), kStderrTailBytes);
  // At least 4093 bytes must remain. The few that may be missing are the rest of a character split
  // at the front and the blank space trimmed at the ends.
  EXPECT_GT(kept.size(), kStderrTailBytes - 4);
  EXPECT_TRUE(is_utf8(kept));
  // Trimming removed the closing line feed, so it is put back before the comparison with the end
  // of the full text.
  EXPECT_TRUE(std::string_view(all).ends_with(kept + "\n"));
}

TEST(ChatReader, ExitNotice) {
  // A status holds either an exit code or a signal. A signal is shown as 128 plus its number, so 9
  // becomes 137; no status at all drops the code from the sentence. A tail of blank space adds no
  // second paragraph.
  struct Case {
    std::optional<ExitStatus> status;
    std::string tail;
    std::string notice;
  } cases[] = {
      {ExitStatus{1, {}}, "  Error: bad flag\n", "Claude exited with code 1.\n\nError: bad flag"},
      {ExitStatus{0, {}}, " \n", "Claude exited with code 0."},
      {ExitStatus{{}, 9}, "", "Claude exited with code 137."},
      {std::nullopt, "boom", "Claude exited.\n\nboom"},
  };
  for (const Case& c : cases) EXPECT_EQ(chat_exit_notice(c.status, c.tail), c.notice);
}

// A chat session as the runtime keeps one, reduced to what the readers touch: the fake `claude`
// on pipes, its two readers, and the chat log, status and notes under one lock.
class ChatRun {
 public:
  ChatRun(const FakeAgent& fake, std::function<std::optional<live::AutomaticAnswer>(const ChatItem::Permission&)> grade = {})
      : grade_(std::move(grade)) {
    model::Settings settings;
    SpawnOptions options;
    options.argv = {fake.program().string()};
    // The program comes first and the chat-mode words follow, with "S-1" as a new session, not a
    // resumed one.
    for (std::string& word : claude_args(true, "S-1", false, settings, std::nullopt)) options.argv.push_back(word);
    options.env = fake.env();
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
    child_.emplace(ChildProcess::spawn(options));
    // Copied now because the output thread waits on the child later, and the destructor still
    // needs the number to send a signal.
    pid_ = child_->pid();
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    err_ = child_->take_stderr();
    // The threads start last, once the pipes they read have been taken from the child.
    errors_ = std::thread([this] { read_chat_errors(err_.get(), tail_); });
    output_ = std::thread([this] {
      ChatOutputEnd end = read_chat_output(out_.get(), [this](ParsedChatLine&& line) { return apply(std::move(line)); });
      // The exit is awaited without the lock, so the test can go on reading the log meanwhile.
      std::optional<ExitStatus> status = child_->wait();
      // The stderr reader has to finish before the tail is read, or the notice could miss the last
      // lines.
      errors_.join();
      // The end state and the closing notice are set under one lock, so whoever sees the notice
      // also finds `ended_` filled.
      std::lock_guard lock(mutex_);
      ended_ = end;
      log_.push_back(ChatItem{ChatItem::Notice{chat_exit_notice(status, tail_.trimmed())}});
      cv_.notify_all();
    });
  }
  // Ends the fake: its input closed, then its group killed if it still runs (the output thread
  // owns the child, so only a signal is sent from here).
  ~ChatRun() {
    close_input();
    std::unique_lock lock(mutex_);
    // The negative number addresses the whole process group, so children of the fake go too. The
    // kill makes the pipes close, which lets the output thread finish.
    if (!cv_.wait_for(lock, 10s, [this] { return ended_.has_value(); })) ::kill(-pid_, SIGKILL);
    // The output thread needs this lock to add its last item; joining it with the lock held could
    // wait forever. It joins the stderr thread itself, so only one join is left here.
    lock.unlock();
    output_.join();
  }

  // Uses its own mutex because `apply` sends automatic answers while it holds `mutex_`; locking
  // that one again would hang. After the input is closed, a line is dropped without an error.
  void send(const std::string& line) {
    std::lock_guard lock(write_mutex_);
    if (in_) {
      ASSERT_EQ(::write(in_.get(), line.data(), line.size()), ssize_t(line.size()));
    }
  }
  void close_input() {
    std::lock_guard lock(write_mutex_);
    in_.reset();
  }

  // Waits until `ready` holds for the log and status (false after 20 s).
  bool wait(const std::function<bool(const std::vector<ChatItem>&, Status)>& ready) {
    std::unique_lock lock(mutex_);
    // The condition runs with `mutex_` held and gets the log and status as arguments. It must not
    // call `items()`, `status()` or `ended()`, which take the same lock.
    return cv_.wait_for(lock, 20s, [&] { return ready(log_, status_); });
  }
  bool wait_for_items(size_t n) {
    return wait([n](const std::vector<ChatItem>& log, Status) { return log.size() >= n; });
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const ChatItem& item : log_) out.push_back(write_chat_item(item));
    return out;
  }
  Status status() {
    std::lock_guard lock(mutex_);
    return status_;
  }
  std::optional<ChatOutputEnd> ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  void set_status(Status status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }

 private:
  // Runs on the output thread for each parsed line. Holding the lock for the whole call keeps log,
  // notes and status in step for a waiting test.
  bool apply(ParsedChatLine&& line) {
    std::lock_guard lock(mutex_);
    ChatLineTarget target{log_, notes_, status_, [this](ChatItem item) { log_.push_back(std::move(item)); }, grade_,
                          [this](std::string text) { send(text); }};
    // No returned status means the line leaves the current one as it is.
    if (std::optional<Status> status = apply_chat_line(std::move(line), target)) status_ = *status;
    cv_.notify_all();
    return true;
  }

  std::function<std::optional<live::AutomaticAnswer>(const ChatItem::Permission&)> grade_;
  std::optional<ChildProcess> child_;
  pid_t pid_ = -1;
  UniqueFd in_, out_, err_;
  StderrTail tail_;
  // `mutex_` guards the log, notes, status and end state; `write_mutex_` guards the input pipe.
  // When both are needed, `mutex_` is taken first.
  std::mutex mutex_, write_mutex_;
  std::condition_variable cv_;
  std::vector<ChatItem> log_;
  std::vector<std::string> notes_;
  Status status_ = Status::busy;
  std::optional<ChatOutputEnd> ended_;
  std::thread errors_, output_;
};

// "r1" links the request to its answer, and "t1" links it to the tool call and result that follow
// in the first chat.
const std::string kPermissionRequest =
    R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"t1","input":{"command":"make"},"permission_suggestions":[{"type":"addRules"}]}})";

TEST(ChatReader, ATurnWithAPermissionTheUserAnswers) {
  // The read steps hold the fake until our line arrives, so the order of events is fixed and
  // doesn't depend on timing.
  FakeAgent fake(
      "[chat]\n"
      "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"{session_id}\"}\n"
      "read user\n"
      "emit {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\" On it \"}]}}\n"
      "emit " + kPermissionRequest + "\n"
      "read control_response\n"
      "emit {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Bash\",\"input\":{\"command\":\"make\"}}]}}\n"
      "emit {\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t1\",\"content\":\"ok\"}]}}\n"
      "emit {\"type\":\"result\",\"is_error\":false,\"result\":\"Built.\",\"duration_ms\":12,\"usage\":{\"input_tokens\":3,\"cache_read_input_tokens\":4,\"output_tokens\":5}}\n"
      "read user\n"
      "stderr warning: one\n"
      "stderr fatal: two\n"
      "exit 1\n");
  ChatRun run(fake);
  run.send(user_message_line("build it"));
  // The status turns to waiting only once the request is in the log, so the answer can't be sent
  // too early.
  ASSERT_TRUE(run.wait([](const std::vector<ChatItem>&, Status status) { return status == Status::waiting; }));
  // The answer is written straight to the pipe and doesn't pass through the log, which is why the
  // logged permission still shows a null decision below.
  run.send(permission_response_line("r1", Decision::allow_session, Json{{"command", "make"}}, {Json{{"type", "addRules"}}}));
  ASSERT_TRUE(run.wait([](const std::vector<ChatItem>&, Status status) { return status == Status::ready; }));
  run.send(user_message_line("thanks"));
  // Five items come from the output and the sixth is the exit notice. Neither the init line nor
  // the messages we send add an item.
  ASSERT_TRUE(run.wait_for_items(6));

  // The 7 input tokens are the 3 plain ones plus the 4 read from the cache.
  EXPECT_EQ(run.items(),
            (std::vector<std::string>{
                R"({"kind":"text","text":" On it "})",
                R"({"kind":"permission","request_id":"r1","tool_use_id":"t1","tool_name":"Bash","description":null,"input":{"command":"make"},"suggestions":[{"type":"addRules"}],"decision":null})",
                R"({"kind":"tool_use","id":"t1","name":"Bash","input":{"command":"make"}})",
                R"({"kind":"tool_result","tool_use_id":"t1","content":"ok","is_error":false})",
                R"({"kind":"done","is_error":false,"result":"Built.","input_tokens":7,"output_tokens":5,"duration_ms":12,"denied":[]})",
                "{\"kind\":\"notice\",\"text\":\"Claude exited with code 1.\\n\\nwarning: one\\nfatal: two\"}",
            }));
  EXPECT_EQ(run.ended(), ChatOutputEnd::ended);

  // Exactly the lines we wrote, in order, and the words it was started with.
  std::vector<nlohmann::json> inputs = fake.events("input");
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0]["line"], R"({"message":{"content":"build it","role":"user"},"type":"user"})");
  EXPECT_EQ(inputs[1]["line"],
            R"({"response":{"request_id":"r1","response":{"behavior":"allow","updatedInput":{"command":"make"},"updatedPermissions":[{"type":"addRules"}]},"subtype":"success"},"type":"control_response"})");
  EXPECT_EQ(inputs[2]["line"], R"({"message":{"content":"thanks","role":"user"},"type":"user"})");
  EXPECT_EQ(fake.events("start").at(0)["argv"],
            nlohmann::json({"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                            "--permission-prompt-tool", "stdio", "--session-id", "S-1"}));
}

TEST(ChatReader, TheGradingAnswersARequestAtOnce) {
  FakeAgent fake(
      "[chat]\n"
      "emit " + kPermissionRequest + "\n"
      "read control_response\n"
      "emit {\"type\":\"result\",\"is_error\":false}\n"
      "read\n");
  // Called from `apply` with the lock held, so it may only look at the request and must not call
  // back into `run`.
  ChatRun run(fake, [](const ChatItem::Permission& request) -> std::optional<live::AutomaticAnswer> {
    if (request.tool_name != "Bash") return std::nullopt;
    return live::AutomaticAnswer{Decision::deny, "Denied Bash: not here."};
  });
  // The three items are the permission, the notice and the done item. The fake only gets past its
  // read step if the answer was written without the test's help.
  ASSERT_TRUE(run.wait([](const std::vector<ChatItem>& log, Status status) {
    return log.size() >= 3 && status == Status::ready;
  }));
  std::vector<std::string> items = run.items();
  // A graded request is logged with its decision filled in, unlike one left to the user.
  EXPECT_EQ(items[0],
            R"({"kind":"permission","request_id":"r1","tool_use_id":"t1","tool_name":"Bash","description":null,"input":{"command":"make"},"suggestions":[{"type":"addRules"}],"decision":"deny"})");
  EXPECT_EQ(items[1], R"({"kind":"notice","text":"Denied Bash: not here."})");
  EXPECT_EQ(fake.events("input").at(0)["line"],
            R"({"response":{"request_id":"r1","response":{"behavior":"deny","message":"The user declined this in Quillbarrow."},"subtype":"success"},"type":"control_response"})");
  // The fake sits at its last read; closing the input ends it normally, with code 0.
  run.close_input();
  ASSERT_TRUE(run.wait_for_items(4));
  EXPECT_EQ(run.items().back(), R"({"kind":"notice","text":"Claude exited with code 0."})");
}

// Output that is not UTF-8, or a line far longer than any message, is skipped: the agent is
// still alive and its next lines count. Memory stays far below the flood.
TEST(ChatReader, BadOutputIsSkippedWithoutEndingTheReader) {
  // The flood is 200 MiB (209,715,200 bytes) without a line feed. The raw line feed after it ends
  // that overlong line, so the next message starts on a line of its own.
  FakeAgent fake(
      "[chat]\n"
      "raw {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"bad \\xff\"}]}}\\n\n"
      "emit {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"after bad bytes\"}]}}\n"
      "flood 209715200\n"
      "raw \\n\n"
      "emit {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"after the flood\"}]}}\n"
      "emit {\"type\":\"result\",\"is_error\":false}\n"
      "read\n");
  // VmHWM is the peak resident memory of this process in KiB as Linux reports it, so even a brief
  // spike during the read shows in the difference.
  auto peak_kib = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return 0L;
  };
  const long before = peak_kib();
  ChatRun run(fake);
  ASSERT_TRUE(run.wait_for_items(3));
  EXPECT_EQ(run.items(), (std::vector<std::string>{R"({"kind":"text","text":"after bad bytes"})",
                                                   R"({"kind":"text","text":"after the flood"})",
                                                   R"({"kind":"done","is_error":false,"result":null,"input_tokens":null,"output_tokens":null,"duration_ms":null,"denied":[]})"}));
  EXPECT_FALSE(run.ended());  // still running
  // The limit is 100 MiB, half the flood: a reader that kept the whole line would exceed it.
  EXPECT_LT(peak_kib() - before, 100 * 1024) << "KiB grown while reading 200 MiB without a line feed";
  run.close_input();
  ASSERT_TRUE(run.wait_for_items(4));
}

TEST(ChatReader, AGoneSessionStopsTheReaderAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Two complete lines wait in the pipe, so a count of one shows that the second was not applied
  // after the refusal.
  std::string lines = R"({"type":"result"})" "\n" R"({"type":"result"})" "\n";
  ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), ssize_t(lines.size()));
  int applied = 0;
  // The writer stays open: a reader that went on would block here.
  EXPECT_EQ(read_chat_output(fds[0], [&](ParsedChatLine&&) { return ++applied < 1; }), ChatOutputEnd::session_gone);
  EXPECT_EQ(applied, 1);
  ::close(fds[1]);
  // With the writing end closed, the reader meets the end of the file and reports a normal end,
  // not a gone session.
  EXPECT_EQ(read_chat_output(fds[0], [&](ParsedChatLine&&) { return true; }), ChatOutputEnd::ended);
  ::close(fds[0]);
}

}  // namespace
}  // namespace qb::session::agents::claude
