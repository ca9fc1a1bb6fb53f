// The screen readings: the helpers on single lines, then whole screens. The screens are real:
// the fake `claude` draws its menus in a pseudo-terminal and our screen model reads its output,
// as a terminal session does; the arrow keys it is sent move the marker and redraw in place.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "fakes/fake_agent.hpp"
#include "platform/proc/pty.hpp"
#include "platform/terminal/screen.hpp"
#include "session/terminal/screen_readings.hpp"
#include "testing/poll.hpp"

namespace qb::session::terminal {
namespace {

using qb::testing::FakeAgent;

// Checks how screen text becomes a status and a question: first the helpers and readings on fixed
// strings, then whole screens drawn by a fake agent. For those, a thread feeds the bytes from the
// pseudo-terminal to the screen model and sends its replies back, while the test types keys and
// waits for events in the fake's log. A screen is read once the model has taken the bytes written
// before the awaited event, so a half-drawn menu is not judged. Questions are compared as JSON
// text, with "none" for no question.
std::string shown(const std::optional<ScreenQuestion>& question) {
  return question ? write_screen_question(*question) : "none";
}

TEST(ScreenReadings, LineHelpers) {
  // Trimming takes blanks, the wide U+3000 blank among them, and box-drawing characters off both
  // ends. A line made of nothing else becomes empty.
  const std::pair<std::string, std::string> trims[] = {
      {"  │ ❯ 1. Yes  │ ", "❯ 1. Yes"}, {"╭───╮", ""}, {"\u3000║ text ┃\t", "text"}, {"━┅┉ a ═", "a"}, {"", ""},
      {"plain", "plain"},
  };
  for (const auto& [line, trimmed] : trims) EXPECT_EQ(screen_trim(line), trimmed) << line;

  // The indent counts vertical bars and blanks as one column each, not as bytes: "│ ❯ 1. Yes"
  // gives 2, though the bar alone takes three bytes in UTF-8. A line with nothing behind its bars
  // has no indent, which is different from an indent of 0.
  const std::pair<std::string, std::optional<size_t>> indents[] = {
      {"│ ❯ 1. Yes", 2}, {"    2. No", 4}, {"┃║│x", 3}, {"x", 0}, {"│   │", std::nullopt}, {"", std::nullopt},
      {"╭─ box", 0},  // only vertical bars count
  };
  for (const auto& [line, indent] : indents) EXPECT_EQ(option_indent(line), indent) << line;

  // Upper and lower case make no difference, and the phrase may stand anywhere in the line.
  for (const char* footer : {"Esc to cancel", "↑/↓ Navigate · Enter to select", "ENTER TO CONFIRM", "press esc to cancel"}) {
    EXPECT_TRUE(is_footer_line(footer)) << footer;
  }
  // The arrow hint alone is no footer; in the list above it counts through its "Enter to select".
  for (const char* other : {"Enter to submit", "↑/↓ navigate", "cancel", ""}) EXPECT_FALSE(is_footer_line(other)) << other;

  using Numbered = std::optional<std::pair<std::string, std::string>>;
  // An option number has one or two digits, then a dot and a blank. The label comes back trimmed
  // and may be empty, as for "3. ".
  const std::pair<std::string, Numbered> numbers[] = {
      {"1. Yes", std::make_pair("1", "Yes")},
      {"12.   No, and tell Claude  ", std::make_pair("12", "No, and tell Claude")},
      {"3. ", std::make_pair("3", "")},
      {"123. Three digits", std::nullopt},
      {"a. Letter", std::nullopt},
      {"1.Yes", std::nullopt},
      {". Yes", std::nullopt},
      {"Yes", std::nullopt},
      {"1) Yes", std::nullopt},
  };
  for (const auto& [text, numbered] : numbers) EXPECT_EQ(numbered_option(text), numbered) << text;
}

TEST(ScreenReadings, BusyTexts) {
  SessionInfo claude;
  SessionInfo antigravity;
  antigravity.engine = "antigravity";
  SessionInfo shell_with_agent;
  // A plain shell in which an agent was found is read by that agent's rules, so it has to give the
  // same results as a session of that engine.
  shell_with_agent.shell = true;
  shell_with_agent.cli_agent = model::CliAgent{CliEngine::antigravity};

  const std::string middle = "✻ Thinking… (12s · esc to interrupt)\n> ";
  const std::string cancel_last = "Working\nesc to cancel · 3s\n";
  const std::string cancel_not_first = "Working\n  press esc to cancel\n";
  const std::string cancel_then_more = "esc to cancel\nready\n";
  // With the default engine the phrase counts anywhere on the screen, even with an input line
  // below it.
  EXPECT_TRUE(screen_busy(claude, middle));
  EXPECT_FALSE(screen_busy(claude, cancel_last));
  // Unlike the footer check, this one heeds case: a capital E does not count.
  EXPECT_FALSE(screen_busy(claude, "Esc to interrupt"));
  for (const SessionInfo& info : {antigravity, shell_with_agent}) {
    EXPECT_FALSE(screen_busy(info, middle));
    EXPECT_TRUE(screen_busy(info, cancel_last));
    EXPECT_TRUE(screen_busy(info, "x\n  esc to cancel\r\n\n"));  // trimmed; empty lines below skipped
    // For this engine the last line with text has to begin with the phrase. Words before it, or
    // another line after it, mean that the agent is not busy.
    EXPECT_FALSE(screen_busy(info, cancel_not_first));
    EXPECT_FALSE(screen_busy(info, cancel_then_more));
    EXPECT_FALSE(screen_busy(info, ""));
  }
}

TEST(ScreenReadings, AQuestionWinsOverBusyAndBusyOverReady) {
  SessionInfo claude;
  const std::string menu = "Proceed?\n❯ 1. Yes\n  2. No\nEsc to cancel";
  // The screen shows both a busy line and a menu. The menu decides the status, and the busy line
  // above it ends up in the question's detail.
  ScreenReading asking = read_screen(claude, "✻ Working (esc to interrupt)\n" + menu);
  EXPECT_EQ(asking.status, Status::waiting);
  EXPECT_EQ(shown(asking.prompt),
            R"j({"question":"Proceed?","detail":["✻ Working (esc to interrupt)"],"options":[{"key":"1","label":"Yes"},{"key":"2","label":"No"}],"selected":0})j");
  ScreenReading working = read_screen(claude, "✻ Working (esc to interrupt)\n> ");
  EXPECT_EQ(working.status, Status::busy);
  EXPECT_FALSE(working.prompt);
  EXPECT_EQ(read_screen(claude, "> ").status, Status::ready);
}

TEST(ScreenReadings, QuestionsInScreenText) {
  const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
      {"separators: the question starts after the last one before the \"?\"",
       {"Edit file\nI read it. Now: shall I save it? (y)\n❯ 1. Yes\n  2. No\n",
        R"({"question":"shall I save it?","detail":["Edit file"],"options":[{"key":"1","label":"Yes"},{"key":"2","label":"No"}],"selected":0})"}},
      {"no line asks: the nearest shown line is the question, all lines are detail",
       {"Top\n\nChoose a theme\n› Dark\n  Light\nEnter to confirm\n",
        R"({"question":"Choose a theme","detail":["Top","Choose a theme"],"options":[{"key":"1","label":"Dark"},{"key":"2","label":"Light"}],"selected":0})"}},
      {"the footer more than three lines below does not count",
       {"Pick?\n❯ a\n  b\n\n\n\nEnter to confirm\n", "none"}},
      {"a rule right above the options leaves no question line", {"Old question?\n────\n❯ 1. Yes\n  2. No\nEsc to cancel", "none"}},
      {"a box top above stops the context",
       {"Old question?\n╭──╮\n│ New one? │\n│ ❯ 1. Yes │\n│   2. No  │\n╰──╯",
        R"({"question":"New one?","detail":[],"options":[{"key":"1","label":"Yes"},{"key":"2","label":"No"}],"selected":0})"}},
      {"the anchor line must have more than bars", {"Q?\n❯\n", "none"}},
      {"markers are removed up to the first blank; a later \">\" stays",
       {"Q?\n❯ > odd\n  even\nEsc to cancel", R"({"question":"Q?","detail":[],"options":[{"key":"1","label":"> odd"},{"key":"2","label":"even"}],"selected":0})"}},
      {"markers and \">\" at the start of an option are removed",
       {"Q?\n❯>› odd\n even\nEsc to cancel", R"({"question":"Q?","detail":[],"options":[{"key":"1","label":"odd"},{"key":"2","label":"even"}],"selected":0})"}},
      {"nothing on screen", {"", "none"}},
  };
  for (const auto& [name, io] : cases) EXPECT_EQ(shown(detect_question(io.first)), io.second) << name;
}

// The fake's terminal UI in a pseudo-terminal of 30 rows and 100 columns, its output read into
// our screen model, and its questions for the cursor answered from the model.
class FakeTui {
 public:
  explicit FakeTui(const std::string& steps) : fake_("[tui]\n" + steps) {
    PtyOptions options;
    options.argv = {fake_.program().string()};
    options.env = fake_.env();
    // The size has to match that of the screen model below. Otherwise the fake would wrap and
    // place its lines for another width than the one the model uses.
    options.rows = 30;
    options.cols = 100;
    pty_ = std::make_unique<Pty>(options);
    // Started last, because the thread uses the pseudo-terminal from its first step.
    reader_ = std::thread([this] { read_output(); });
  }
  // The program is killed before the join: the reader sits in a blocking read and returns once the
  // output ends or the read fails. The join must happen in any case, as destroying a running
  // std::thread ends the whole test program, so errors from the kill or the wait are swallowed.
  ~FakeTui() {
    try {
      pty_->kill(SIGKILL);
      pty_->wait();
    } catch (const std::exception&) {
    }
    reader_.join();
  }

  // The screen text once the fake has drawn its menu `draws` times.
  std::string text_after_menu(size_t draws = 1) { return text_after("menu", draws); }
  // The screen text once the fake has logged its `count`th event `name` and the screen has taken
  // every byte the fake wrote before it.
  std::string text_after(const std::string& name, size_t count = 1) {
    // A missing event is recorded as a failure but does not stop here, since a function that
    // returns a value cannot use ASSERT. The code below must therefore cope with too few events.
    EXPECT_TRUE(fake_.wait_for(name, count)) << "no " << name << " from the fake";
    const auto logged = fake_.events(name);
    // "out" is the number of bytes the fake had written when it logged the event. With too few
    // events, or without that field, the count is 0 and the wait below ends at once.
    const size_t written = logged.size() >= count ? logged[count - 1].value("out", size_t{0}) : 0;
    EXPECT_TRUE(qb::testing::poll_until([&] { return bytes_.load() >= written; }, std::chrono::seconds(10)))
        << "the screen did not get what the fake wrote";
    // Taken after the wait, not before it: the reader needs the same lock to feed the screen, so
    // holding it while polling would stop the count from rising.
    std::lock_guard lock(mutex_);
    return screen_.text();
  }
  void type(std::string_view keys) { pty_->write(keys); }
  const FakeAgent& fake() const { return fake_; }

 private:
  void read_output() {
    char buffer[16 * 1024];
    try {
      for (;;) {
        // A read of 0 bytes is the end of the output. A failing read leaves the loop through the
        // catch, so the thread ends either way.
        size_t n = pty_->read(buffer);
        if (n == 0) return;
        std::string replies;
        {
          std::lock_guard lock(mutex_);
          screen_.feed(std::string_view(buffer, n));
          // Replies are collected under the lock but written after it is released, so a write that
          // blocks does not keep the test from reading the screen.
          replies = screen_.take_replies();
        }
        // Raised after the bytes were fed, not before. A test that sees the count reach its target
        // then finds those bytes on the screen.
        bytes_ += n;
        if (!replies.empty()) pty_->write(replies);
      }
    } catch (const std::exception&) {
    }
  }

  FakeAgent fake_;
  std::unique_ptr<Pty> pty_;
  std::mutex mutex_;
  qb::terminal::Screen screen_{30, 100};
  // Atomic because the test polls it without the lock while the reader thread raises it.
  std::atomic<size_t> bytes_{0};
  std::thread reader_;
};

// A script for the fake with a place for extra menu attributes, so it must go through with_attrs
// before use. The cursor query comes first, while the cursor is still in the top row.
const std::string kPermissionBox =
    "cursor-query\n"
    "println Welcome to the fake agent\n"
    "println \n"
    "menu numbered box{attrs}\n"
    "detail Bash command\n"
    "detail \n"
    "detail   rm -rf build\n"
    "detail   Remove the build folder\n"
    "detail \n"
    "question Do you want to proceed?\n"
    "option Yes\n"
    "option Yes, and don't ask again for rm commands in /work\n"
    "option No, and tell Claude what to do differently, or press esc\n"
    "end\n";

std::string with_attrs(std::string steps, const std::string& attrs) {
  // 7 is the length of "{attrs}". The script is a copy, so the shared constant keeps its
  // placeholder. A script without one makes replace throw, as find then returns npos.
  return steps.replace(steps.find("{attrs}"), 7, attrs);
}

TEST(ScreenQuestionsOnTheFakeTui, Menus) {
  const std::string yes_no = R"([{"key":"1","label":"Yes"},{"key":"2","label":"Yes, and don't ask again for rm commands in /work"},{"key":"3","label":"No, and tell Claude what to do differently, or press esc"}])";
  // The empty detail lines of the script are missing here and the indented ones are trimmed.
  const std::string box_detail = R"(["Bash command","rm -rf build","Remove the build folder"])";
  struct Case {
    const char* name;
    std::string steps;
    std::string question;
  };
  std::string many_details = "menu marker=› \n";
  for (int i = 1; i <= 11; ++i) many_details += "detail explanation line " + std::to_string(i) + "\n";
  many_details += "question Go ahead?\noption Yes\noption No\nfooter Enter to confirm · Esc to cancel\nend\n";

  // Selections count from 0 and keys from 1: "selected=2" in the wrapped menu marks the option
  // with key "3". That menu is 22 columns wide, so its long labels take several lines and have to
  // be joined again.
  const Case cases[] = {
      {"a boxed permission menu: bars count toward the indent and are trimmed",
       with_attrs(kPermissionBox, ""),
       R"({"question":"Do you want to proceed?","detail":)" + box_detail + R"(,"options":)" + yes_no + R"(,"selected":0})"},
      {"the marker on the second option: the first is found above it",
       with_attrs(kPermissionBox, " selected=1"),
       R"({"question":"Do you want to proceed?","detail":)" + box_detail + R"(,"options":)" + yes_no + R"(,"selected":1})"},
      {"a permission menu of four lines with a footer",
       "println Claude wants to run a command. Do you want to proceed?\n"
       "menu numbered\noption Yes\noption Yes, and don't ask again\noption No\nfooter \nfooter Esc to cancel\nend\n",
       R"({"question":"Do you want to proceed?","detail":[],"options":[{"key":"1","label":"Yes"},{"key":"2","label":"Yes, and don't ask again"},{"key":"3","label":"No"}],"selected":0})"},
      {"labels wrapped onto deeper lines, above and below the marker, are joined with a space",
       "menu numbered width=22 selected=2 indent=1\nquestion Allow edits to src/session/runtime.cpp?\n"
       "option Yes, allow all edits during this session\noption Yes\noption No, and tell Claude what to do differently\n"
       "footer Esc to cancel\nend\n",
       R"({"question":"Allow edits to src/session/runtime.cpp?","detail":[],"options":[{"key":"1","label":"Yes, allow all edits during this session"},{"key":"2","label":"Yes"},{"key":"3","label":"No, and tell Claude what to do differently"}],"selected":2})"},
      {"unnumbered options with a footer get keys by position",
       "menu marker=❯\nquestion Select a model\noption Sonnet, the default\noption Opus\noption Haiku\n"
       "footer Enter to confirm · Esc to exit\nend\n",
       R"({"question":"Select a model","detail":["Select a model"],"options":[{"key":"1","label":"Sonnet, the default"},{"key":"2","label":"Opus"},{"key":"3","label":"Haiku"}],"selected":0})"},
      {"unnumbered options without a footer are no question", "menu\nquestion Which one?\noption A\noption B\nend\n", "none"},
      {"numbered options without a footer need a question ending in \"?\"",
       "menu numbered\nquestion Pick a plan\noption Free\noption Pro\nend\n", "none"},
      {"a \">\" marker counts with the navigation hint below it",
       "menu marker=> numbered\nquestion Resume which session?\noption Fix login\noption Add tests\n"
       "footer ↑/↓ Navigate · Enter to select\nend\n",
       R"({"question":"Resume which session?","detail":[],"options":[{"key":"1","label":"Fix login"},{"key":"2","label":"Add tests"}],"selected":0})"},
      {"more than 8 lines above the question: the 8 nearest stay",
       many_details,
       R"({"question":"Go ahead?","detail":["explanation line 4","explanation line 5","explanation line 6","explanation line 7","explanation line 8","explanation line 9","explanation line 10","explanation line 11"],"options":[{"key":"1","label":"Yes"},{"key":"2","label":"No"}],"selected":0})"},
      {"a single highlighted option is no question",
       "menu numbered\nquestion Continue?\noption Yes\nfooter Esc to cancel\nend\n", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTui tui(c.steps);
    // Waits for the first complete drawing of the menu. A new fake per case keeps the text of one
    // menu out of the next one's context.
    EXPECT_EQ(shown(detect_question(tui.text_after_menu())), c.question);
  }
}

TEST(ScreenQuestionsOnTheFakeTui, AnInputLineStartingWithAnAngleBracketIsNoQuestion) {
  FakeTui tui("println Tips: ask anything\nprintln \nmark ready\ninput\n");
  ASSERT_TRUE(tui.fake().wait_for("mark"));
  // Typed at the input line, this leaves "> 1. fix it?" on the screen, which looks like a marked
  // first option.
  tui.type("1. fix it?\r");
  ASSERT_TRUE(tui.fake().wait_for("prompt"));
  // The line "> 1. fix it?" and the input line below it, without the navigation hint.
  std::string text = tui.text_after("prompt");
  EXPECT_NE(text.find("> 1. fix it?"), std::string::npos) << text;
  // A second numbered line is added by hand to make the likeness complete. Even so, ">" does not
  // count as a marker without a navigation hint.
  EXPECT_EQ(shown(detect_question(text + "\n  2. more?\n")), "none");
  // With the hint below, the same typed line does become option 1. No line above the options has a
  // question mark, so the nearest one is the question and also stays in the detail.
  EXPECT_EQ(shown(detect_question(text + "\n  2. more\n↑/↓ Navigate")),
            R"({"question":"Tips: ask anything","detail":["Tips: ask anything"],"options":[{"key":"1","label":"fix it?"},{"key":"2","label":"more"}],"selected":0})");
}

TEST(ScreenQuestionsOnTheFakeTui, ArrowsMoveTheMarkerAndReturnChooses) {
  FakeTui tui(with_attrs(kPermissionBox, ""));
  ASSERT_EQ(detect_question(tui.text_after_menu(1))->selected, 0u);
  // ESC [ B is the down arrow. The fake logs "menu" again on a redraw, so the next reading waits
  // for the second drawing and cannot see the old marker.
  tui.type("\x1b[B");
  EXPECT_EQ(detect_question(tui.text_after_menu(2))->selected, 1u);
  tui.type("\x1b[B");
  std::optional<ScreenQuestion> third = detect_question(tui.text_after_menu(3));
  // Checked before the fields are read, because reading an empty optional is undefined.
  ASSERT_TRUE(third);
  EXPECT_EQ(third->selected, 2u);
  EXPECT_EQ(third->options.size(), 3u);  // redrawn in place: one menu on screen
  // ESC [ A is the up arrow. The marker has gone 0, 1, 2 and is now back at 1, so the Return below
  // chooses the second option.
  tui.type("\x1b[A");
  EXPECT_EQ(detect_question(tui.text_after_menu(4))->selected, 1u);
  tui.type("\r");
  ASSERT_TRUE(tui.fake().wait_for("chosen"));
  // The fake counts options from 0, so 1 is the one with key "2".
  EXPECT_EQ(tui.fake().events("chosen")[0]["option"], 1);
  std::string after = tui.text_after("idle");
  EXPECT_EQ(detect_question(after), std::nullopt);
  // The whole screen is compared, which shows that the menu was erased and no line of the box is
  // left.
  EXPECT_EQ(after, "Welcome to the fake agent\n\nchose: Yes, and don't ask again for rm commands in /work");
  ASSERT_EQ(tui.fake().events("cursor").size(), 1u);  // its cursor question was answered
  // Row 1 is the top row: the query ran before the script printed its first line. The answer came
  // from the screen model through the reader thread.
  EXPECT_EQ(tui.fake().events("cursor")[0]["row"], 1);
}

TEST(ScreenQuestionsOnTheFakeTui, BusyWhileWorkingUntilEscape) {
  FakeTui tui("println ready\nmark working\nbusy 20000\nprintln done\n");
  ASSERT_TRUE(tui.fake().wait_for("mark"));
  SessionInfo claude;
  std::string working = tui.text_after("busy");
  EXPECT_TRUE(screen_busy(claude, working)) << working;
  // A lone ESC is the Escape key. It ends the busy step early, and the script then goes on with
  // its next line, which prints "done".
  tui.type("\x1b");
  ASSERT_TRUE(tui.fake().wait_for("interrupted"));
  std::string stopped = tui.text_after("idle");
  EXPECT_FALSE(screen_busy(claude, stopped));
  // The busy line has been erased, not just followed by more text. This engine's phrase counts
  // anywhere, so a leftover would still read as busy.
  EXPECT_EQ(stopped, "ready\nInterrupted by user\ndone");
}

}  // namespace
}  // namespace qb::session::terminal
