// The Sessions page in headless chromium, served by `qb serve --static`, with the app's message
// handler replaced by a double that records every call and answers the session commands from a
// script; session events are dispatched on the window the way the app sends them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/ui_fixtures.hpp"
#include "platform/text/base64.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

constexpr const char* kHostileText = ui_testing::kHostileMarkup;

Json session_info(const std::string& id, const std::string& title, const std::string& mode, bool agent) {
  return {{"id", id},   {"title", title},  {"title_source", "manual"}, {"cwd", "/w/" + id},
          {"mode", mode}, {"status", "ready"}, {"agent", agent},          {"shell", !agent}};
}

class SessionsPage : public ui_testing::ChromiumUi {
 protected:
  // The page's address on `qb serve --static`, in a browser whose pages get the double.
  UiDriver& open(const Json& replies) {
    std::string url = serve(dir / "data");
    browser("1280,900");
    swap_bridge(replies);
    ui->go(url + "/#sessions");
    EXPECT_TRUE(ui->wait_until("document.querySelector('#page').dataset.loaded === '1'"));
    return *ui;
  }

  // A "session" app event as the app dispatches it.
  void send_event(const Json& payload) { app_event("session", payload); }

  // The session commands called since `from`, as "name args".
  std::vector<std::string> session_calls(size_t from = 0) {
    std::vector<std::string> seen;
    Json calls = ui->run("return window.__calls;");
    for (size_t i = from; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i]["key"], "key-1234");
      if (calls[i]["cmd"] == "session")
        seen.push_back(calls[i]["args"]["name"].get<std::string>() + " " + calls[i]["args"]["args"].dump());
    }
    return seen;
  }
  size_t call_count() { return ui->run("return window.__calls.length;").get<size_t>(); }

  // The terminal's rows as xterm drew them, trailing blanks cut.
  Json terminal_rows() {
    return ui->run("return [...document.querySelectorAll('#session-detail .xterm-rows > div')]"
                   ".map(r => r.textContent.replace(/\\u00a0/g, ' ').trimEnd());");
  }

  void expect_nothing_ran() {
    EXPECT_EQ(ui->run("return [document.querySelectorAll('#page img, #page b').length, window.__pwned === undefined];"),
              Json({0, true}));
  }

};

TEST_F(SessionsPage, ListsCreatesAndDrivesAChatSession) {
  Json permission = {{"kind", "permission"}, {"request_id", "req-7"}, {"tool_use_id", nullptr}, {"tool_name", "Bash"},
                     {"description", kHostileText}, {"input", {{"command", "rm -rf build"}}},
                     {"suggestions", Json::array()}, {"decision", nullptr}};
  Json listed = {
      {"sessions", {session_info("t1", "Shell one", "terminal", false), session_info("c1", kHostileText, "chat", true)}},
      {"settings", {{"theme", "system"}, {"custom_commands", Json::array({{{"id", "cmd-1"}, {"label", "Dev server"}, {"command", "npm run dev"}}})}}},
      {"active", "c1"}};
  Json with_new = listed;
  with_new["sessions"].push_back(session_info("k1", "Kiro session", "chat", true));
  Json replies = {
      {"session:list", {{"sequence", {listed, with_new}}}},
      {"session:engines",
       {{"engines",
         {{{"id", "claude"}, {"label", "Claude Code"}, {"installed", true}},
          {{"id", "kiro"}, {"label", "Kiro"}, {"installed", true}},
          {{"id", "antigravity"}, {"label", "Antigravity"}, {"installed", false}}}}}},
      {"session:agents", {{"agents", Json::array({{{"name", "reviewer"}, {"description", "Reviews"}, {"source", "user"}}})}}},
      {"session:chat_log",
       {{"items", {{{"kind", "user"}, {"text", kHostileText}}, {{"kind", "text"}, {"text", kHostileText}}, permission}},
        {"truncated", false}}},
      {"session:files",
       {{"files", Json::array({{{"path", "/w/c1/a.txt"}, {"display", kHostileText}, {"read", true}, {"edited", true},
                                {"written", false}, {"referred", false}, {"exists", true}, {"git", nullptr}}})}}},
      {"session:create_engine", {{"session", session_info("k1", "Kiro session", "chat", true)}}},
      {"session:respond", Json::object()},
      {"session:send", Json::object()},
      {"session:set_active", Json::object()}};
  UiDriver& b = open(replies);
  // The whole navigation list is checked once, in web_ui_test.cpp.
  EXPECT_EQ(b.run("const titles = [...document.querySelectorAll('#nav a')].map(a => a.textContent); "
                  "return ['Sessions'].every(t => titles.includes(t));"),
            true);
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('#session-detail .chat-item').length === 3"));

  // The list, the chosen session's chat and files: outside text as written, nothing run.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('.session')].map(s => [s.dataset.id, "
                  "s.querySelector('.title').textContent, s.querySelector('.status').textContent, s.querySelector('.kind').textContent]);"),
            Json({{"t1", "Shell one", "Ready", "shell"}, {"c1", kHostileText, "Ready", "agent"}}));
  EXPECT_EQ(b.text("#session-detail .session-title"), kHostileText);
  EXPECT_EQ(b.run("return [...document.querySelectorAll('.chat-item')].map(i => i.dataset.kind + ': ' + i.textContent);"),
            Json({std::string("user: You: ") + kHostileText, std::string("text: ") + kHostileText,
                  std::string("permission: Bash ") + kHostileText +
                      " {\"command\":\"rm -rf build\"}AllowAllow for this sessionDeny"}));
  EXPECT_EQ(b.run("return document.querySelector('.session-files .file').textContent;"),
            std::string(kHostileText) + " read, edited");
  // What can be started: the default agent, installed engines, agents, custom commands, a shell, a worktree.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('#create-session option')].map(o => o.value + '=' + o.textContent);"),
            Json({"agent:=Agent (default)", "engine:kiro=Kiro", "claude_agent:reviewer=Agent: reviewer",
                  "command:cmd-1=Command: Dev server", "shell:=Shell", "worktree:=Agent in a new worktree"}));
  expect_nothing_ran();
  screenshot("sessions-chat.png");

  // A permission answered, a prompt sent.
  size_t before = call_count();
  b.click(".chat-item.permission button[data-decision=allow_session]");
  b.type(".prompt-form textarea", std::string("Explain ") + kHostileText);
  b.click(".prompt-form button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('.prompt-form textarea').value === ''"));

  // Events: a new chat item, the permission's decision, a new title; drawn in order.
  Json answered = permission;
  answered["decision"] = "allow_session";
  send_event({{"type", "chat"}, {"id", "c1"}, {"seq", 3}, {"item", {{"kind", "text"}, {"text", "first"}}}});
  send_event({{"type", "chat_update"}, {"id", "c1"}, {"seq", 3}, {"item", {{"kind", "text"}, {"text", "second"}}}});
  send_event({{"type", "chat_update"}, {"id", "c1"}, {"seq", 2}, {"item", answered}});
  send_event({{"type", "chat"}, {"id", "other"}, {"seq", 4}, {"item", {{"kind", "text"}, {"text", "not this one"}}}});
  send_event({{"type", "title"}, {"id", "c1"}, {"title", "Renamed <i>x</i>"}, {"title_source", "generated"}});
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.chat-item').length === 4"));
  EXPECT_EQ(b.run("return [...document.querySelectorAll('.chat-item')].slice(2).map(i => i.textContent);"),
            Json({"Bash " + std::string(kHostileText) + " {\"command\":\"rm -rf build\"} · allow_session", "second"}));
  EXPECT_EQ(b.text("#session-detail .session-title"), "Renamed <i>x</i>");
  EXPECT_EQ(b.text(".session[data-id=c1] .title"), "Renamed <i>x</i>");

  // An agent that has exited takes no prompt: Restart stands in the prompt box's place, until
  // it runs again.
  send_event({{"type", "status"}, {"id", "c1"}, {"status", "exited"}, {"mode", "chat"}});
  ASSERT_TRUE(b.wait_until("document.querySelector('#session-detail .ended')"));
  EXPECT_EQ(b.run("return [document.querySelector('#session-detail .prompt-form'), document.querySelector('#session-detail .ended').textContent, "
                  "document.querySelector('.session[data-id=c1] .status').textContent];"),
            Json({nullptr, "This session has exited.Restart", "Exited"}));
  b.click("#session-detail .ended button.restart");
  ASSERT_TRUE(b.wait_until("window.__calls.some(c => c.args.name === 'restart')"));
  send_event({{"type", "status"}, {"id", "c1"}, {"status", "ready"}, {"mode", "chat"}});
  ASSERT_TRUE(b.wait_until("document.querySelector('#session-detail .prompt-form textarea')"));

  // Closing asks first, naming what goes and what stays; Cancel changes nothing.
  b.click(".session[data-id=t1] button.close");
  ASSERT_TRUE(b.wait_until("document.querySelector('dialog.confirm-dialog[open]')"));
  EXPECT_EQ(ui_testing::dialog_words(b),
            Json({"Close this session?", "Goes: “Shell one”: its program (shell) is ended, and its tab leaves this list.",
                  "Stays: Its folder /w/t1 and every file in it, and the session in History below, where it can be opened again.",
                  "Cancel", "Close session"}));
  b.click("dialog.confirm-dialog button.cancel");
  ASSERT_TRUE(b.wait_until("!document.querySelector('dialog.confirm-dialog')"));
  EXPECT_EQ(b.run("return window.__calls.some(c => c.args.name === 'close');"), false);

  // A new session of an engine, in a folder; it becomes the chosen one.
  b.run("document.querySelector('#create-session select').value = 'engine:kiro';");
  b.type("#create-session input[name=cwd]", "  /w/proj ");
  b.click("#create-session button[type=submit]");
  ASSERT_TRUE(b.wait_until("window.__calls.some(c => c.args.name === 'files' && c.args.args.id === 'k1')"));
  EXPECT_EQ(b.text(".session[aria-current=true] .title"), "Kiro session");
  EXPECT_EQ(session_calls(before),
            (std::vector<std::string>{
                "respond {\"decision\":\"allow_session\",\"id\":\"c1\",\"request_id\":\"req-7\"}",
                "send " + Json{{"id", "c1"}, {"text", std::string("Explain ") + kHostileText}}.dump(),
                "restart {\"id\":\"c1\"}",
                "create_engine {\"cwd\":\"/w/proj\",\"engine\":\"kiro\"}",
                "list {}",
                "set_active {\"id\":\"k1\"}",
                "chat_log {\"id\":\"k1\"}",
                "files {\"id\":\"k1\"}",
            }));
  expect_nothing_ran();
}

TEST_F(SessionsPage, DrawsTheTerminalFromItsOutputAndSendsKeystrokes) {
  const std::string retained = "retained line\r\n";
  Json question = {{"question", kHostileText}, {"detail", "Bash: make"},
                   {"options", {{{"key", "1"}, {"label", "Yes"}}, {{"key", "3"}, {"label", "No <u>never</u>"}}}},
                   {"selected", 0}};
  Json listed = {{"sessions", Json::array({session_info("t1", kHostileText, "terminal", true)})},
                 {"settings", {{"theme", "system"}}},
                 {"active", nullptr}};
  UiDriver& b = open({{"session:list", listed},
                      {"session:pty_snapshot", {{"data", base64_encode(retained)}, {"offset", 1000}}},
                      {"session:files", {{"files", Json::array()}}},
                      {"session:engines", {{"engines", Json::array()}}},
                      {"session:agents", {{"agents", Json::array()}}}});
  ASSERT_TRUE(b.wait_until("document.querySelector('#session-detail').dataset.terminal === 'ready'"));
  auto pty = [&](uint64_t offset, const std::string& bytes) {
    send_event({{"type", "pty"}, {"id", "t1"}, {"offset", offset}, {"data", base64_encode(bytes)}});
  };
  // A chunk the retained output already holds in part, colours and a cursor move, markup as
  // output, and another session's output.
  const std::string first = "ned line\r\nNEW \x1b[31mred\x1b[0m \x1b[38;2;1;2;3mtrue\x1b[0m\r\n";
  pty(990, first);
  pty(990 + first.size(), std::string(kHostileText) + "\r\nab\x1b[1Dc\r\n");
  send_event({{"type", "pty"}, {"id", "other"}, {"offset", 0}, {"data", base64_encode("elsewhere\r\n")}});
  // Bidirectional controls from the program are not applied: an override (its bytes cut
  // between two chunks here), an isolate and a mark are dropped; every other character stays.
  const std::string second = std::string(kHostileText) + "\r\nab\x1b[1Dc\r\n";
  const std::string bidi_head = "plain \xe2\x80";
  const std::string bidi_tail = "\xae" "evil\xe2\x80\xac \xe2\x81\xa7" "x\xe2\x81\xa9 \xe2\x80\x8f" "mark \xe2\x80\x94 dash\r\n";
  pty(990 + first.size() + second.size(), bidi_head);
  pty(990 + first.size() + second.size() + bidi_head.size(), bidi_tail);
  ASSERT_TRUE(b.wait_until("[...document.querySelectorAll('.xterm-rows > div')].some(r => r.textContent.startsWith('ac'))"))
      << terminal_rows().dump();
  ASSERT_TRUE(b.wait_until("[...document.querySelectorAll('.xterm-rows > div')].some(r => r.textContent.includes('dash'))"))
      << terminal_rows().dump();
  Json rows = terminal_rows();
  EXPECT_EQ(Json(std::vector<Json>(rows.begin(), rows.begin() + 6)),
            Json({"retained line", "NEW red true", kHostileText, "ac", "plain evil x mark \xe2\x80\x94 dash", ""}));
  // The colours reached the drawn cells: the palette by class, the true colour inline.
  EXPECT_EQ(b.run("const spans = [...document.querySelectorAll('.xterm-rows > div')[1].querySelectorAll('span')];"
                  "return spans.filter(s => /red|true/.test(s.textContent)).map(s => getComputedStyle(s).color);"),
            Json({"rgb(204, 0, 0)", "rgb(1, 2, 3)"}));
  EXPECT_EQ(b.text("#session-detail .session-title"), kHostileText);
  expect_nothing_ran();

  // Keystrokes go to the program as raw input, one write each.
  size_t before = call_count();
  b.click("#session-detail .xterm");
  b.type("#session-detail .xterm-helper-textarea", "ls\n");
  ASSERT_TRUE(b.wait_until("window.__calls.filter(c => c.args.name === 'write').length === 3"));

  // The agent's question on screen, answered by its key.
  send_event({{"type", "prompt"}, {"id", "t1"}, {"prompt", question}});
  ASSERT_TRUE(b.wait_until("document.querySelector('.screen-question .question')"));
  EXPECT_EQ(b.run("return [...document.querySelectorAll('.screen-question p, .screen-question button')].map(e => e.textContent);"),
            Json({kHostileText, "Bash: make", "Yes", "No <u>never</u>"}));
  b.click(".screen-question button[data-key='3']");
  ASSERT_TRUE(b.wait_until("window.__calls.some(c => c.args.name === 'answer')"));
  send_event({{"type", "prompt"}, {"id", "t1"}, {"prompt", nullptr}});
  ASSERT_TRUE(b.wait_until("document.querySelector('.screen-question').textContent === ''"));
  screenshot("sessions-terminal.png");

  // A new process starts the screen over; its offsets start again at 0.
  send_event({{"type", "pty_reset"}, {"id", "t1"}});
  pty(0, "fresh start\r\n");
  pty(13, "second\r\n");
  // Both writes drawn (xterm draws on a later animation frame than it takes the bytes in).
  ASSERT_TRUE(b.wait_until("document.querySelector('.xterm-rows > div').textContent.startsWith('fresh') && "
                           "document.querySelectorAll('.xterm-rows > div')[1].textContent.startsWith('second')"));
  rows = terminal_rows();
  EXPECT_EQ(Json(std::vector<Json>(rows.begin(), rows.begin() + 3)), Json({"fresh start", "second", ""}));
  // The offset xterm has taken in, for timing the drawing.
  EXPECT_EQ(b.run("return document.querySelector('#session-detail .terminal').dataset.drawn;"), "21");
  EXPECT_EQ(session_calls(before), (std::vector<std::string>{
                                       "write {\"data\":\"l\",\"id\":\"t1\"}",
                                       "write {\"data\":\"s\",\"id\":\"t1\"}",
                                       "write {\"data\":\"\\r\",\"id\":\"t1\"}",
                                       "answer {\"id\":\"t1\",\"key\":\"3\"}",
                                   }));
  EXPECT_EQ(session_calls(0).front(), "list {}");
  expect_nothing_ran();
}

}  // namespace
}  // namespace qb::desktop
