/*
 * Checks the text helpers behind desktop notifications, then the notifier itself against a
 * recording shell that keeps emitted events and toasts in memory. The fixture registers one
 * session, `s1`, and gives the notifier a clock that stands still until a test moves it. Asked
 * notifications go in through `ask`, waiting ones through `show_session_notification` or a status
 * event, and the tests compare the result with what the shell recorded. The repeat rules depend on
 * earlier calls, so the order of calls and clock steps within a test matters.
 */
#include "desktop/notifier.hpp"

#include <gtest/gtest.h>

#include "desktop/recording_shell.hpp"
#include "session/runtime/loader.hpp"
#include "testing/testing.hpp"

namespace qb::desktop {
namespace {

using std::chrono::seconds;

// The limit is 240 characters with the ellipsis counted: 241 letters become 239 plus the ellipsis,
// while exactly 240 stay whole. The last case shows that characters are counted, not bytes: 120 +
// 2 + 117 + 1 = 240, although each accented letter takes two bytes in UTF-8. No-break space and
// line separator collapse like ordinary blanks.
TEST(NotificationBody, WhiteSpaceAndLength) {
  struct Case {
    std::string message, body;
  } cases[] = {
      {"  one two\n\nthree\tfour \u00a0 five\u2028 ", "one two three four five"},
      {std::string(240, 'a'), std::string(240, 'a')},
      {std::string(300, 'b'), std::string(239, 'b') + "\u2026"},
      {std::string(241, 'x'), std::string(239, 'x') + "\u2026"},
      {std::string(120, 'x') + "\u00e9\u00e9" + std::string(200, 'y'),
       std::string(120, 'x') + "\u00e9\u00e9" + std::string(117, 'y') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_body(c.message), c.body) << c.message;
}

// A screen prompt wins even over an open permission, and adds its first choice if it has one.
// Among permissions the newest unanswered one counts: with Write open, Bash open and Edit
// answered, the message is about Bash.
TEST(WaitingMessage, PromptThenNewestOpenPermissionThenDefault) {
  using session::ChatItem;
  auto permission = [](std::string tool, std::optional<std::string> description, Json input, bool answered) {
    ChatItem::Permission p;
    p.request_id = "r";
    p.tool_name = std::move(tool);
    p.description = std::move(description);
    p.input = std::move(input);
    // The mere presence of a decision marks the permission as answered; its content stays at the
    // defaults.
    if (answered) p.decision = session::Decision{};
    return ChatItem{p};
  };
  session::SessionInfo plain;
  plain.title = "work";
  session::SessionInfo prompted = plain;
  prompted.prompt = session::ScreenQuestion{"Trust this folder?", {"/home/x", "second"}, {}, 0};
  session::SessionInfo bare_prompt = plain;
  bare_prompt.prompt = session::ScreenQuestion{"Continue?", {}, {}, 0};

  // Two questions, so that the expected "Which database?" shows the first one being taken. With an
  // empty list the message falls back to the plain "Allow" form.
  Json ask = {{"questions", Json::array({{{"question", "Which database?"}}, {{"question", "later"}}})}};
  struct Case {
    const session::SessionInfo* session;
    std::vector<ChatItem> transcript;
    std::string message;
  } cases[] = {
      {&prompted, {permission("Bash", "ls", {}, false)}, "Trust this folder? /home/x"},
      {&bare_prompt, {}, "Continue?"},
      {&plain, {permission("AskUserQuestion", "d", ask, false)}, "Which database?"},
      {&plain, {permission("AskUserQuestion", std::nullopt, Json{{"questions", Json::array()}}, false)},
       "Allow AskUserQuestion?"},
      {&plain,
       {permission("Write", "old", {}, false), ChatItem{ChatItem::Text{"x"}}, permission("Bash", "rm -r x", {}, false),
        permission("Edit", "answered", {}, true)},
       "Allow Bash: rm -r x?"},
      {&plain, {permission("Read", std::nullopt, {}, false)}, "Allow Read?"},
      {&plain, {permission("Read", "answered", {}, true)}, "Claude is waiting for your answer."},
      {&plain, {}, "Claude is waiting for your answer."},
  };
  for (const auto& c : cases) EXPECT_EQ(waiting_message(*c.session, c.transcript), c.message) << c.message;
}

class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() {
    shell = std::make_shared<fakes::RecordingShell>();
    // The lambda reads `now` at each call, so changing the member moves the notifier's time
    // without sleeping.
    notifier = std::make_shared<Notifier>(shell, events, [this] { return now; });
    manager.emplace(session::runtime::load_sessions(dir.path(), [](const session::SessionEvent&) {}));
    session::SessionInfo info;
    info.id = "s1";
    info.title = "Fix the parser";
    info.cwd = dir.path().string();
    {
      // The registry is shared, so the session is added under its lock; the block releases the
      // lock before the notifier is given the manager.
      auto lock = session::live::lock_registry(*manager);
      (*manager)->registry.sessions.emplace_back(info);
    }
    notifier->set_sessions(*manager);
  }
  ~NotifierTest() override {
    if (manager) session::live::shutdown_sessions(*manager);
  }
  // Returns nothing when the notification went out, otherwise the refusal text. The message comes
  // first here, unlike in `notify_session`.
  std::optional<std::string> ask(const std::string& message, std::optional<std::string> title = std::nullopt,
                                 const std::string& id = "s1") {
    return notifier->notify_session(id, title, message);
  }
  void advance(seconds s) { now += s; }

  testing::TempDir dir;
  remote::server::SessionEvents events{remote::server::kSessionEventRoom};
  std::chrono::system_clock::time_point now{std::chrono::system_clock::now()};
  std::shared_ptr<fakes::RecordingShell> shell;
  std::shared_ptr<Notifier> notifier;
  std::optional<session::live::SessionManager> manager;
};

// The title of two blanks counts as none, so the session's own title is used.
TEST_F(NotifierTest, AskedNotificationPublishesEventAndToast) {
  auto receiver = events.subscribe();
  shell->focused = true;  // asked for: shown even while the user is at the window
  EXPECT_EQ(ask("  build\n done ", "  "), std::nullopt);
  ASSERT_EQ(shell->emitted.size(), 1u);
  EXPECT_EQ(shell->emitted[0].event, "session");
  EXPECT_EQ(shell->emitted[0].payload,
            Json::parse(R"({"type":"notify","id":"s1","title":"Fix the parser","body":"build done",)"
                        R"("reason":"asked","at_mac":true})"));
  EXPECT_EQ(shell->toasts, (std::vector<std::pair<std::string, std::string>>{{"Fix the parser", "build done"}}));
}

TEST_F(NotifierTest, RefusalTexts) {
  EXPECT_EQ(ask("done", std::nullopt, "gone"), "no Quillbarrow session gone is running here");
  EXPECT_EQ(ask("done", std::nullopt, ""), "no Quillbarrow session  is running here");
  EXPECT_EQ(ask(" \n\t "), "empty message");
  EXPECT_TRUE(shell->emitted.empty());
}

// Shown at 0, 120, 125 and 128 s, which makes the four toasts. The same text needs 120 s and
// another text 5 s since the last one shown. Refused attempts do not restart the wait: 119 s is
// refused, yet 120 s passes.
TEST_F(NotifierTest, RepeatRulesUnderTheClock) {
  EXPECT_EQ(ask("same", "T"), std::nullopt);
  advance(seconds(119));
  EXPECT_EQ(ask("same", "T"), "the same notification was just sent");
  advance(seconds(1));
  EXPECT_EQ(ask("same", "T"), std::nullopt);
  advance(seconds(3));
  EXPECT_EQ(ask("other", "T"), "the same notification was just sent");
  advance(seconds(2));
  EXPECT_EQ(ask("other", "T"), std::nullopt);
  // A waiting notification 3 s after an asked one, with another text, is shown.
  advance(seconds(3));
  auto session = notifier->find_live_session("s1");
  ASSERT_TRUE(session);
  EXPECT_TRUE(notifier->show_session_notification(*session, "T", "third", "waiting"));
  // A clock that went back counts as no time at all.
  now -= seconds(600);
  EXPECT_FALSE(notifier->show_session_notification(*session, "T", "third", "waiting"));
  EXPECT_EQ(shell->toasts.size(), 4u);
}

// Unlike an asked notification, a waiting one gives no toast while the window has focus, but it
// still returns true and emits its event.
TEST_F(NotifierTest, WaitingWhileFocusedRaisesTheEventWithoutToast) {
  shell->focused = true;
  auto session = notifier->find_live_session("s1");
  EXPECT_TRUE(notifier->show_session_notification(*session, "T", "waits", "waiting"));
  EXPECT_EQ(shell->emitted.at(0).payload.at("at_mac"), true);
  EXPECT_TRUE(shell->toasts.empty());
  // A status event to `waiting` notifies on a thread of its own.
  shell->focused = false;
  notifier->on_session_event(session::event::StatusChanged{"s1", session::Status::waiting, session::Mode::terminal});
  // The toast comes from another thread, so the test waits for it before reading the list.
  EXPECT_TRUE(shell->wait_for([&] { return shell->toasts.size() == 1; }));
  EXPECT_EQ(shell->toasts.at(0),
            (std::pair<std::string, std::string>{"Fix the parser needs you", "Claude is waiting for your answer."}));
}

}  // namespace
}  // namespace qb::desktop
