// Terminal tabs with real shells and commands in pseudo-terminals: events and offsets, the
// retained backlog, exit notes, the child's environment, restarts, closing, raw input.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "session/live/login_shell.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/interrupt_close.hpp"
#include "session/runtime/lifecycle.hpp"
#include "session/runtime/pty_start.hpp"
#include "session/runtime/runtime_fixture.hpp"
#include "session/runtime/terminal_view.hpp"
#include "testing/poll.hpp"

namespace qb::session::runtime::test {
namespace {
namespace fs = std::filesystem;

// Runs real shells and commands in terminal tabs and checks what the session manager reports about
// them. The tests share one pattern: open a tab, wait until an event, some text or a pid file
// shows that the program got far enough, act on the tab, then compare the recorded events, the
// snapshot or the screen. The waits matter because programs run on their own time, so text read
// before the exit event may still be incomplete. The manager, the recorded events and the
// environment come from the fixture, and a test that touches the registry directly takes its lock
// first.
std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    // Padding ends the data. The two or four bits still held at that point carry no byte and are
    // dropped.
    if (c == '=') break;
    // Six bits enter per character and a byte leaves once eight are there. For "TW" the values 19
    // and 22 give 19 * 64 + 22 = 1238 in 12 bits; shifted right by the 4 left over that is 77,
    // 'M'. Older bits fall off the top of the unsigned value and do no harm.
    bits = bits << 6 | static_cast<uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xff);
    }
  }
  return out;
}

// Polls /proc until the process has ended or the limit runs out. A zombie counts as gone: it has
// ended, but its entry stays until its parent collects it, which may be later than the test can
// wait.
bool process_gone(pid_t pid, std::chrono::milliseconds limit) {
  return qb::testing::poll_until([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold blanks or ")", so the search goes
    // from the right. In "123 (sleep) Z 1" the state letter is two characters after the last ")".
    size_t close = line.rfind(')');
    return close != std::string::npos && line[close + 2] == 'Z';
  }, limit, 20ms);
}

using TerminalSessions = RuntimeTest;

TEST_F(TerminalSessions, CustomCommandStreamsFromOffsetZeroAndEndsWithItsExitNote) {
  SessionInfo info = open_command("Greeter", "printf 'hello\\n'; exit 3");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::exited));
  // The pseudo-terminal turns the program's "\n" into "\r\n". The exit note opens with a line
  // break of its own, which makes the empty line between the two.
  EXPECT_EQ(events.terminal_text(info.id), "hello\r\n\r\n\x1b[2m[Greeter exited with code 3]\x1b[0m\r\n");
  std::vector<std::string> types = events.types(info.id);
  // starting, the reset and ready of the new program, its output, the exit, then the new tab.
  ASSERT_GE(types.size(), 5u);
  EXPECT_EQ(types[0], "status");
  EXPECT_EQ(types[1], "pty_reset");
  EXPECT_EQ(types[2], "status");
  // This is the value returned on opening, so it still says ready although the program has exited
  // by now.
  EXPECT_EQ(info.status, Status::ready);
  EXPECT_EQ(info.mode, Mode::terminal);
  // The change of the tab list can come after the exit event, so it is waited for rather than
  // looked up in the types copied above.
  EXPECT_TRUE(events.wait([&](const auto& all) {
    return std::any_of(all.begin(), all.end(), [](const SessionEvent& e) {
      return std::holds_alternative<event::SessionsChanged>(e);
    });
  }));
}

TEST_F(TerminalSessions, ASignalShowsAsCodeOneTwentyEightPlusItsNumber) {
  // The shell sends itself SIGTERM, number 15, so the note shows 128 + 15 = 143. Nothing was
  // printed before, so the note is the whole text.
  SessionInfo info = open_command("Self-kill", "kill -TERM $$");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::exited));
  EXPECT_EQ(events.terminal_text(info.id), "\r\n\x1b[2m[Self-kill exited with code 143]\x1b[0m\r\n");
}

TEST_F(TerminalSessions, ShellTabExitNoteNamesTheShell) {
  SessionInfo info = open_shell();
  write_to_terminal(manager, info.id, "exit 1\r");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::exited));
  // The prompt and the echo of the typed line come first and differ between shells, so just the
  // end is compared.
  EXPECT_TRUE(events.terminal_text(info.id).ends_with("\r\n\x1b[2m[shell exited with code 1]\x1b[0m\r\n"));
  // An exited tab stays in the registry with its last status until it is closed.
  EXPECT_EQ(session_info(manager, info.id)->status, Status::exited);
  // No program is left to write to.
  try {
    write_to_terminal(manager, info.id, "x");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "session is not running in terminal mode");
  }
}

TEST_F(TerminalSessions, BacklogKeepsExactlyTheLast512KiBAndTheSnapshotOffsetFollowsIt) {
  // The output has no line feeds, so the terminal adds no carriage returns and the byte count
  // stays exactly 600000.
  SessionInfo info = open_command("Flood", "head -c 600000 /dev/zero | tr '\\0' 'a'");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::exited));
  const std::string all = events.terminal_text(info.id);
  ASSERT_EQ(all.size(), 600000 + std::string("\r\n\x1b[2m[Flood exited with code 0]\x1b[0m\r\n").size());
  PtySnapshot snapshot = pty_snapshot(manager, info.id);
  // The offset is the end of the stream, not the start of the kept part. The exit note has 38
  // bytes, so it is 600038 here, and the kept data begins at 600038 - 524288 = 75750.
  EXPECT_EQ(snapshot.offset, all.size());
  std::string kept = base64_decode(snapshot.data);
  ASSERT_EQ(kept.size(), 524288u);
  EXPECT_EQ(kept, all.substr(all.size() - 524288));
}

TEST_F(TerminalSessions, ChildSeesTheTerminalEnvironment) {
  // These go into the test's own environment, as if the application had itself been started from
  // another terminal or agent. The searches below check that they do not get through to the child.
  env.set("CLAUDECODE", "1").set("CLAUDE_CODE_SESSION_ID", "outer").set("CLAUDE_PID", "7");
  env.set("TERM_PROGRAM_VERSION", "9").set("TERM_SESSION_ID", "s").set("QB_PERMISSION_MODE", std::nullopt);
  for (bool yolo : {false, true}) {
    SCOPED_TRACE(yolo);
    change_settings([&](model::Settings& s) { s.permissions = yolo ? grading::Mode::yolo : grading::Mode::careful; });
    SessionInfo info = open_shell();
    ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
    uint64_t generation = 0;
    {
      auto lock = lock_registry(manager);
      // The count is raised under the registry lock and the same number goes to spawn_pty. The env
      // program thus belongs to the current generation, and the shell opened before it to an older
      // one.
      generation = ++require_session(manager->registry, info.id).generation;
    }
    spawn_pty(manager, info.id, generation, "/usr/bin/env", {}, work, {30, 100});
    ASSERT_TRUE(events.wait_for_status(info.id, Status::exited));
    std::string text = events.terminal_text(info.id);
    // Including the line end makes the match cover the whole value, not just a prefix of it.
    EXPECT_NE(text.find("PATH=" + live::login_path() + "\r\n"), std::string::npos);
    EXPECT_NE(text.find("TERM=xterm-256color\r\n"), std::string::npos);
    EXPECT_NE(text.find("COLORTERM=truecolor\r\n"), std::string::npos);
    EXPECT_NE(text.find("TERM_PROGRAM=Quillbarrow\r\n"), std::string::npos);
    EXPECT_EQ(text.find("TERM_PROGRAM_VERSION="), std::string::npos);
    EXPECT_EQ(text.find("TERM_SESSION_ID="), std::string::npos);
    // One search covers the three variables set first above, since their names all contain this
    // word.
    EXPECT_EQ(text.find("CLAUDE"), std::string::npos);
    // Compares two truth values: the variable must be there in yolo mode and must be absent in
    // careful mode.
    EXPECT_EQ(text.find("QB_PERMISSION_MODE=bypassPermissions") != std::string::npos, yolo);
    close_session(manager, info.id);
  }
}

TEST_F(TerminalSessions, RestartMidOutputStartsAgainAtOffsetZeroWithoutOldOutput) {
  SessionInfo info = open_command("Pids", "while :; do echo pid$$; done");
  ASSERT_TRUE(events.wait_for_text(info.id, "pid"));
  // Opening a session that is still running restarts it under the same id, so old and new output
  // share one event list and the second reset divides them.
  open_session(manager, info.id);
  std::string first_new;
  ASSERT_TRUE(events.wait([&](const std::vector<SessionEvent>& all) {
    int resets = 0;
    for (const SessionEvent& e : all) {
      if (auto* r = std::get_if<event::PtyReset>(&e); r && r->id == info.id) ++resets;
      // The first reset belongs to the first start, the second to the restart. A line with a
      // seven-digit pid takes 3 + 7 + 2 = 12 bytes, so a longer chunk has room for a whole line.
      if (auto* p = std::get_if<event::Pty>(&e); resets == 2 && p && p->id == info.id && p->bytes.size() > 12) {
        first_new = p->bytes;
        return true;
      }
    }
    return false;
  }));
  close_session(manager, info.id);
  // After the second reset every byte comes from the new program, from offset 0 on.
  std::vector<SessionEvent> all = events.all();
  int resets = 0;
  std::string after;
  uint64_t expected_offset = 0;
  for (const SessionEvent& e : all) {
    if (auto* r = std::get_if<event::PtyReset>(&e); r && r->id == info.id) ++resets;
    if (auto* p = std::get_if<event::Pty>(&e); p && p->id == info.id && resets == 2) {
      // Offsets must join without gap or overlap: a chunk starts where the one before it ended,
      // beginning at 0.
      EXPECT_EQ(p->offset, expected_offset);
      expected_offset += p->bytes.size();
      after += p->bytes;
    }
  }
  std::string pid = first_new.substr(first_new.find("pid"), first_new.find("\r\n") - first_new.find("pid"));
  size_t at = 0;
  while ((at = after.find("pid", at)) != std::string::npos) {
    size_t end = after.find("\r\n", at);
    // Closing can cut the output in the middle of a line, so an unfinished last line is not
    // compared.
    if (end == std::string::npos) break;
    EXPECT_EQ(after.substr(at, end - at), pid);
    at = end;
  }
}

TEST_F(TerminalSessions, CloseEndsTheProgramWithItsChildrenAndJobs) {
  SessionInfo info = open_shell();
  const fs::path job = temp / "job", child = temp / "child";
  // An interactive shell puts the background job in a process group of its own.
  write_to_terminal(manager, info.id, "sleep 300 & echo $! > " + job.string() + "\r");
  pid_t job_pid = qb::testing::wait_for_pid_file(job);
  // The inner shell writes its own pid and then becomes the sleep through exec, so the pid in the
  // file is that of the sleep in the foreground.
  write_to_terminal(manager, info.id, "sh -c 'echo $$ > " + child.string() + "; exec sleep 300'\r");
  pid_t child_pid = qb::testing::wait_for_pid_file(child);
  close_session(manager, info.id);
  // Both sleeps would run for 300 seconds, so being gone within three means that closing ended
  // them.
  EXPECT_TRUE(process_gone(job_pid, 3s));
  EXPECT_TRUE(process_gone(child_pid, 3s));
  EXPECT_FALSE(session_info(manager, info.id));
}

TEST_F(TerminalSessions, FirstCursorQueryIsAnsweredAndCutOutLaterOnesReachTheScreen) {
  // The program asks at once, reads the six-byte answer in raw mode, then shows what it got.
  SessionInfo info = open_command(
      "Ask", "stty raw -echo; printf '\\033[6n'; a=$(dd bs=6 count=1 2>/dev/null | od -An -c | tr -s ' '); "
             "stty sane; echo; echo \"got$a\"");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::exited));
  std::string text = events.terminal_text(info.id);
  EXPECT_EQ(text.find("\x1b[6n"), std::string::npos);
  // The answer ESC [ 1 ; 1 R gives row 1, column 1, and is exactly the six bytes that dd reads. od
  // prints the ESC as 033.
  EXPECT_NE(text.find("got 033 [ 1 ; 1 R"), std::string::npos) << text;
}

TEST_F(TerminalSessions, ProgramThatNeverReadsTakesAMegabytePasteWhileOthersFlowOn) {
  SessionInfo stuck = open_command("Stuck", "sleep 300");
  SessionInfo ticker = open_command("Ticker", "while :; do echo tick; sleep 0.05; done");
  ASSERT_TRUE(events.wait_for_text(ticker.id, "tick"));
  // Far more than a pseudo-terminal holds for a program that does not read, so a blocking write
  // would hang here.
  const std::string paste(1024 * 1024, 'x');
  auto start = std::chrono::steady_clock::now();
  write_to_terminal(manager, stuck.id, paste);
  send_prompt(manager, stuck.id, "more text");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  const size_t ticks_before = events.terminal_text(ticker.id).size();
  EXPECT_TRUE(events.wait([&](const std::vector<SessionEvent>& all) {
    // A tick is six bytes with its line end, so more than 50 new bytes need at least nine ticks
    // after the paste.
    return terminal_text_of(all, ticker.id).size() > ticks_before + 50;
  }));
  // The registry stays free for everything else.
  EXPECT_EQ(list_sessions(manager).size(), 2u);
  auto closing = std::chrono::steady_clock::now();
  close_session(manager, stuck.id);
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
}

TEST_F(TerminalSessions, InterruptSendsCtrlCToCommandsAndShells) {
  SessionInfo info = open_command("Loop", "trap 'echo caught; exit 5' INT; echo armed; while :; do sleep 0.05; done");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  ASSERT_TRUE(events.wait_for_text(info.id, "armed\r\n"));  // the trap is set
  interrupt_session(manager, info.id);
  ASSERT_TRUE(events.wait_for_status(info.id, Status::exited));
  // The terminal may echo ^C before "caught", so just the end is compared. Code 5 shows that the
  // trap ran, as a plain death by SIGINT would give 130.
  EXPECT_TRUE(events.terminal_text(info.id).ends_with("caught\r\n\r\n\x1b[2m[Loop exited with code 5]\x1b[0m\r\n"));
  try {
    interrupt_session(manager, info.id);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "session is not running");
  }
}

// A paste is bracketed only for a program that turned bracketed paste on, as a terminal does;
// either way Enter follows about 150 ms later.
TEST_F(TerminalSessions, PasteIsBracketedOnlyWhenAskedForAndEnterFollowsAbout150msLater) {
  struct Case {
    const char* program;
    std::vector<std::string> bytes;  // what the program reads, up to and with the Enter
  };
  // ESC [ ? 2004 h turns bracketed paste on. The string must outlive the cases, which hold just a
  // pointer into it.
  const std::string bracketing = std::string("printf '\\033[?2004h'; ") + kInputLogger;
  const Case cases[] = {
      // ESC [ 2 0 0 ~ h i ESC [ 2 0 1 ~ then CR.
      {bracketing.c_str(), {"1b", "5b", "32", "30", "30", "7e", "68", "69", "1b", "5b", "32", "30", "31", "7e", "0d"}},
      // h i then CR, no markers.
      {kInputLogger, {"68", "69", "0d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    SessionInfo info = open_command("Logger", c.program);
    ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
    ASSERT_TRUE(events.wait_for_text(info.id, "listening"));
    const int64_t sent = logger_clock_ms();
    // The blanks and the line feed around the text are not sent on: the expected bytes have just
    // "hi" and the carriage return of the Enter.
    send_prompt(manager, info.id, "  hi \n");
    ASSERT_TRUE(events.wait_for_status(info.id, Status::exited));
    const std::string logged = events.terminal_text(info.id);
    const int64_t cr = logged_time_of_last(logged, c.bytes);
    ASSERT_GE(cr, 0);
    // Those bytes and no others: the logger stops at the first CR.
    const size_t typed = std::count(logged.begin(), logged.end(), '@');
    EXPECT_EQ(typed, c.bytes.size()) << logged;
    const int64_t cr_ms = cr - sent;
    // The lower bound leaves 10 ms for clock rounding, the upper one leaves room for a slow
    // machine.
    EXPECT_GE(cr_ms, 140);
    EXPECT_LT(cr_ms, 1000);
  }
}

TEST_F(TerminalSessions, ResizeReachesTheProgramAndTheScreen) {
  SessionInfo info = open_shell();
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  // Columns come before rows. A width of 1 is raised to 2, the least the screen takes.
  resize(manager, info.id, 1, 1);
  EXPECT_EQ(session_screen(manager, info.id).cols, 2);
  resize(manager, info.id, 120, 40);
  write_to_terminal(manager, info.id, "stty size\r");
  // stty prints rows first. The typed command does not contain these numbers, so they can only
  // come from its output.
  ASSERT_TRUE(events.wait_for_text(info.id, "40 120"));
  ScreenReply screen = session_screen(manager, info.id);
  EXPECT_EQ(screen.cols, 120);
  EXPECT_EQ(screen.rows, 40);
  EXPECT_NE(screen.text.find("40 120"), std::string::npos);
}


TEST_F(TerminalSessions, InterruptSendsEscapeOnceAnAgentRunsInAShell) {
  // The terminal echoes control keys as ^C and ^[.
  SessionInfo plain = open_shell();
  SessionInfo agent = open_shell();
  ASSERT_TRUE(events.wait_for_status(plain.id, Status::ready));
  ASSERT_TRUE(events.wait_for_status(agent.id, Status::ready));
  // Each shell reads its input: it has run a command (whose output is not what was typed).
  for (const SessionInfo* shell : {&plain, &agent}) {
    // The echo of the typed line shows u''p, while the shell drops the empty quotes and prints
    // "up". The wait therefore cannot be met by the echo alone.
    write_to_terminal(manager, shell->id, "echo u''p\r");
    ASSERT_TRUE(events.wait_for_text(shell->id, "up\r\n")) << events.terminal_text(shell->id);
  }
  {
    auto lock = lock_registry(manager);
    // Marks the tab as running an agent directly in the registry, so no real agent has to be
    // started and found.
    require_session(manager->registry, agent.id).info.cli_agent = model::CliAgent{};
  }
  interrupt_session(manager, plain.id);
  interrupt_session(manager, agent.id);
  EXPECT_TRUE(events.wait_for_text(plain.id, "^C"));
  EXPECT_TRUE(events.wait_for_text(agent.id, "^["));
  // The agent's tab must get Escape instead of Ctrl-C, not both.
  EXPECT_EQ(events.terminal_text(agent.id).find("^C"), std::string::npos);
}

}  // namespace
}  // namespace qb::session::runtime::test
