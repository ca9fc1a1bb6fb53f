// Chat-mode sessions with real piped programs: the hand-over, the exit note with the error
// tail, output that is no message, the user's permission answers, interrupts and prompts.
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/interrupt_close.hpp"
#include "session/runtime/permission_answers.hpp"
#include "session/runtime/piped_start.hpp"
#include "session/runtime/runtime_fixture.hpp"
#include "testing/poll.hpp"

namespace qb::session::runtime::test {
namespace {
namespace fs = std::filesystem;

// Each test lists tabs straight in the registry and runs a real /bin/sh script in them, so the
// script decides how the program behaves. Results are read from two sides: the raised events, and
// the registry, which the helpers read under a lock they release on return.
class ChatSessions : public RuntimeTest {
 protected:
  // A chat tab listed without a program; returns its id.
  std::string add_chat_tab() {
    SessionInfo info;
    // The counter is a fixture member, so the ids in one test are "chat-1", "chat-2" and so on,
    // never repeated.
    info.id = "chat-" + std::to_string(++tabs_);
    info.title = "work";
    info.cwd = work.string();
    info.mode = Mode::chat;
    info.agent = true;
    info.status = Status::starting;
    auto lock = lock_registry(manager);
    manager->registry.sessions.emplace_back(info);
    return info.id;
  }
  // spawn_piped takes this number and hands the program over only if it still matches the
  // session's, so it must be read just before the start.
  uint64_t generation(const std::string& id) {
    auto lock = lock_registry(manager);
    return require_session(manager->registry, id).generation;
  }
  // Starts `script` under sh as the tab's chat program.
  void start(const std::string& id, const std::string& script, std::vector<ChatItem> transcript = {}) {
    spawn_piped(manager, id, generation(id), "/bin/sh", {"-c", script}, work, std::move(transcript));
  }
  // The chat items raised for the session, in order.
  std::vector<ChatItem> chat_items(const std::string& id) {
    std::vector<ChatItem> out;
    for (const SessionEvent& e : events.all()) {
      // Only newly raised items count. A change to an existing item arrives as a chat_update event
      // and is not listed here.
      if (auto* c = std::get_if<event::Chat>(&e); c && c->id == id) out.push_back(c->item);
    }
    return out;
  }
  std::string last_notice(const std::string& id) {
    // Gives "" both when nothing was raised and when the newest item is another kind, so a
    // matching text also proves that nothing followed the note.
    auto items = chat_items(id);
    if (items.empty()) return "";
    auto* n = std::get_if<ChatItem::Notice>(&items.back().kind);
    return n ? n->text : "";
  }
  // Puts an open request straight into the log and raises no event. Its place in the log is the
  // seq used later: in an empty log the first request is 0, the next 1.
  void add_permission(const std::string& id, const std::string& request_id) {
    auto lock = lock_registry(manager);
    live::LiveSession& s = require_session(manager->registry, id);
    ChatItem::Permission p;
    p.request_id = request_id;
    p.tool_name = "Bash";
    p.input = {{"command", "ls"}};
    s.chat_log.push_back(ChatItem{p});
    // The status matters to interrupts, which do nothing while the session is ready.
    s.info.status = Status::waiting;
  }
  // An empty result means the request is still open. A seq past the end, or an item of another
  // kind, throws instead.
  std::optional<Decision> decision_of(const std::string& id, size_t seq) {
    auto lock = lock_registry(manager);
    return std::get<ChatItem::Permission>(require_session(manager->registry, id).chat_log.at(seq).kind).decision;
  }
  std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return qb::testing::poll_until(done, limit);
  }
  // Starts a chat program that closes its input at once and lingers, and waits until it has.
  void start_deaf(const std::string& id) {
    // The marker is written after the shell has closed its input, so once it exists a write fails
    // instead of resting unread in the pipe. The sleep keeps the program alive, so that failure is
    // not caused by an exit.
    const fs::path closed = work / ("closed-" + id);
    start(id, "exec 0<&-; : > '" + closed.string() + "'; sleep 5");
    EXPECT_TRUE(wait_until([&] { return fs::exists(closed); }));
  }
  int tabs_ = 0;
};

TEST_F(ChatSessions, ExitNoteCarriesTheCodeAndTheTrimmedErrorTail) {
  struct Case {
    std::string script, notice;
  };
  // Blanks are trimmed at both ends of the whole tail, while the line feed inside it stays. A
  // death by signal is given the shell's way: SIGTERM is 15, so 128 + 15 = 143.
  const std::vector<Case> cases = {
      {"echo '  first problem' >&2; echo 'last words  ' >&2; exit 1",
       "Claude exited with code 1.\n\nfirst problem\nlast words"},
      {"exit 0", "Claude exited with code 0."},
      {"kill -TERM $$", "Claude exited with code 143."},
  };
  for (const Case& c : cases) {
    std::string id = add_chat_tab();
    start(id, c.script);
    ASSERT_TRUE(events.wait_for_status(id, Status::exited)) << c.script;
    EXPECT_EQ(last_notice(id), c.notice);
    // The first two events come from the start, the last two from the exit. The note precedes the
    // exited status, so waiting for that status is enough to read the note.
    EXPECT_EQ(events.types(id), (std::vector<std::string>{"chat_reset", "status", "chat", "status"}));
    auto lock = lock_registry(manager);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(require_session(manager->registry, id).process));
  }
}

TEST_F(ChatSessions, TranscriptBecomesTheChatLogBeforeAnythingNew) {
  std::string id = add_chat_tab();
  start(id, "sleep 5", {ChatItem{ChatItem::User{"earlier"}}, ChatItem{ChatItem::Text{"answer"}}});
  // No wait is needed: log, status and process are all in place when spawn_piped returns. The
  // sleep keeps the program from exiting during the checks.
  auto lock = lock_registry(manager);
  live::LiveSession& s = require_session(manager->registry, id);
  EXPECT_EQ(s.chat_log.size(), 2u);
  EXPECT_EQ(s.info.status, Status::ready);
  EXPECT_TRUE(std::holds_alternative<PipedProcess>(s.process));
}

TEST_F(ChatSessions, LostHandOverStopsTheNewProgram) {
  // The session went away: the program is stopped, not left running.
  const fs::path pid_file = work / "pid";
  try {
    spawn_piped(manager, "gone", 1, "/bin/sh", {"-c", "echo $$ > " + pid_file.string() + "; exec sleep 300"}, work, {});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no session gone");
  }
  if (fs::exists(pid_file)) {
    pid_t pid = std::stoi(read_file(pid_file));
    // Signal 0 sends nothing and only asks whether the pid exists. A dead but unreaped child still
    // exists, so this passes only after the program was also reaped.
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
  }

  // The session was restarted meanwhile: success, the session is untouched, the program stopped.
  std::string id = add_chat_tab();
  const fs::path pid_file2 = work / "pid2";
  // A number one ahead of the tab's own stands for a start that belongs to another generation.
  spawn_piped(manager, id, generation(id) + 1, "/bin/sh",
              {"-c", "echo $$ > " + pid_file2.string() + "; exec sleep 300"}, work, {});
  EXPECT_TRUE(events.types(id).empty());
  if (fs::exists(pid_file2)) {
    pid_t pid = std::stoi(read_file(pid_file2));
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
  }
}

TEST_F(ChatSessions, AMissingProgramFailsWithItsPath) {
  std::string id = add_chat_tab();
  try {
    spawn_piped(manager, id, generation(id), "/nowhere/claude", {}, work, {});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "running /nowhere/claude");
  }
  EXPECT_TRUE(events.types(id).empty());
}

TEST_F(ChatSessions, EndlessLineAndBadBytesNeitherGrowMemoryNorEndTheSession) {
  // The maximum resident size is a peak that never falls, so the difference is how far this
  // process's peak rose. The script's own programs are not counted in it.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::string id = add_chat_tab();
  // 200 MiB without a line feed, a line that is not UTF-8, then the agent goes on.
  start(id,
        "head -c 209715200 /dev/zero | tr '\\0' x; printf '\\n\\377\\376\\n{\"type\":\"x\"}\\n'; "
        "echo still here >&2; exit 4");
  // The shell gets past the long line only as its output is drained, so exit code 4 with its tail
  // shows that reading went on. The long limit allows for 200 MiB through a pipe.
  ASSERT_TRUE(events.wait_for_status(id, Status::exited, 60s));
  EXPECT_EQ(last_notice(id), "Claude exited with code 4.\n\nstill here");
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // Linux counts in KiB, so the bound is 96 MiB, less than half of the 200 MiB line: holding that
  // line whole would break it.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 96 * 1024) << "KiB";
}

// The exit note waits for the error output's end, not only for the program: here a child the
// program left behind writes the last words 300 ms after the exit.
TEST_F(ChatSessions, TheExitNoteWaitsForTheLastErrorOutput) {
  std::string id = add_chat_tab();
  // Standard output is closed first, so the child left behind holds only the error output open and
  // nothing else can delay the note.
  start(id, "exec 1>&-; (sleep 0.3; echo last words >&2) & exit 4");
  ASSERT_TRUE(events.wait_for_status(id, Status::exited, 60s));
  EXPECT_EQ(last_notice(id), "Claude exited with code 4.\n\nlast words");
}

TEST_F(ChatSessions, PermissionAnswersReachTheAgentOnceAndBusyFollowsTheLast) {
  std::string id = add_chat_tab();
  const fs::path input = work / "input";
  // cat copies what the session writes into a file, where the lines sent to the agent can be
  // counted.
  start(id, "cat > " + input.string());
  add_permission(id, "r1");
  add_permission(id, "r2");
  events.clear();

  answer_permission(manager, id, "r1", Decision::allow);
  EXPECT_EQ(decision_of(id, 0), Decision::allow);
  auto all = events.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::get<event::ChatUpdate>(all[0]).seq, 0u);
  // r2 is still open after the first answer, so the status stays waiting; busy comes only with the
  // answer to r2.
  EXPECT_EQ(std::get<event::StatusChanged>(all[1]).status, Status::waiting);

  try {
    answer_permission(manager, id, "r1", Decision::deny);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no open permission request r1");
  }
  answer_permission(manager, id, "r2", Decision::deny);
  EXPECT_TRUE(events.wait_for_status(id, Status::busy));
  // Two lines for three calls: the refused second answer to r1 wrote nothing.
  EXPECT_TRUE(wait_until([&] { return std::ranges::count(read_file(input), '\n') == 2; }));
}

TEST_F(ChatSessions, AnswerThatCannotBeWrittenLeavesTheRequestOpen) {
  std::string id = add_chat_tab();
  // Closes its input at once and lingers: writes meet a closed pipe (and must not end us).
  start_deaf(id);
  add_permission(id, "r1");
  try {
    answer_permission(manager, id, "r1", Decision::allow);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "claude is not reading input");
  }
  // The failed write leaves no decision behind, so the request can still be answered.
  EXPECT_EQ(decision_of(id, 0), std::nullopt);

  // Without a program at all.
  std::string idle = add_chat_tab();
  add_permission(idle, "r9");
  try {
    answer_permission(manager, idle, "r9", Decision::allow);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "session is not running in chat mode");
  }
}

TEST_F(ChatSessions, InterruptDeniesOpenRequestsOnlyWhileBusyOrWaiting) {
  std::string id = add_chat_tab();
  const fs::path input = work / "input";
  start(id, "cat > " + input.string());
  // Ready: nothing is written, nothing recorded.
  interrupt_session(manager, id);
  EXPECT_TRUE(chat_items(id).empty());

  add_permission(id, "r1");
  events.clear();
  interrupt_session(manager, id);
  EXPECT_EQ(decision_of(id, 0), Decision::deny);
  // The denied request is updated before the note is added, and no status event is raised.
  EXPECT_EQ(events.types(id), (std::vector<std::string>{"chat_update", "chat"}));
  EXPECT_EQ(last_notice(id), "Stopped.");
  ASSERT_TRUE(wait_until([&] { return read_file(input).ends_with("\n"); }));
  const std::string line = read_file(input);
  // The request id is not fixed, so the line is checked on both sides of it. The file starting
  // with the interrupt also shows that no separate answer to r1 was written ahead of it.
  EXPECT_TRUE(line.starts_with(R"({"request":{"subtype":"interrupt"},"request_id":")")) << line;
  EXPECT_TRUE(line.ends_with("\",\"type\":\"control_request\"}\n")) << line;
}

TEST_F(ChatSessions, PromptThatCannotBeSentKeepsTheNotes) {
  std::string id = add_chat_tab();
  start_deaf(id);
  {
    // The inner block releases the lock before send_prompt is called.
    auto lock = lock_registry(manager);
    require_session(manager->registry, id).pending_notes = {"`make` failed; then `make -j4` worked"};
  }
  EXPECT_THROW(send_prompt(manager, id, "go on"), Error);
  auto lock = lock_registry(manager);
  EXPECT_EQ(require_session(manager->registry, id).pending_notes.size(), 1u);
}

TEST_F(ChatSessions, PromptIsOneUserLineThenBusy) {
  std::string id = add_chat_tab();
  const fs::path input = work / "input";
  start(id, "cat > " + input.string());
  send_prompt(manager, id, "  hello \n");
  EXPECT_TRUE(events.wait_for_status(id, Status::busy));
  ASSERT_TRUE(wait_until([&] { return read_file(input).ends_with("\n"); }));
  // The exact match proves the trimming and that only one line was sent; the chat item below
  // carries the same trimmed text.
  EXPECT_EQ(read_file(input), "{\"message\":{\"content\":\"hello\",\"role\":\"user\"},\"type\":\"user\"}\n");
  auto items = chat_items(id);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<ChatItem::User>(items[0].kind).text, "hello");
}

}  // namespace
}  // namespace qb::session::runtime::test
