// The Sessions page in the real desktop app under a virtual display, driven through its window by
// WebKit's WebDriver, with the fake `claude` as the agent: a terminal session drawn by xterm under
// the app's content-security policy and typed into, its question answered, and a chat session
// with a prompt and a permission answered.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/session_page_fixtures.hpp"
#include "fakes/fake_agent.hpp"
#include "session/agents/claude/stream.hpp"
#include "testing/poll.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

const char* const kAgentScenario =
    "[tui]\n"
    "println \\e[32mgreen text\\e[0m \\e[38;2;10;200;30mtrue colour\\e[0m <b>not bold</b>\n"
    "expect hi 120000\n"  // typed once the page shows the terminal, which under load takes a while
    "menu numbered\n"
    "question Do you want to make this edit to a.txt?\n"
    "option Yes\n"
    "option No, and tell Claude what to do differently\n"
    "end\n"
    "println done with the menu\n"
    "[chat]\n"
    "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"{session_id}\"}\n"
    "read user\n"
    "emit {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"On it <b>now</b>.\"}]}}\n"
    "emit {\"type\":\"control_request\",\"request_id\":\"p1\",\"request\":{\"subtype\":\"can_use_tool\","
    "\"tool_name\":\"Edit\",\"input\":{\"file_path\":\"a.txt\"}}}\n"
    "read control_response\n"
    "emit {\"type\":\"result\",\"subtype\":\"success\",\"result\":\"Edited.\",\"usage\":{\"input_tokens\":10,"
    "\"output_tokens\":7}}\n";

class AppSessions : public ui_testing::SessionsAppUi {
 protected:
  void SetUp() override {
    AppWindowUi::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directories(dir / "work");
    testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
  }

  // The app with the fake agent's environment.
  UiDriver& start_app() {
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : agent.env()) env[name] = *value;
    return AppWindowUi::start_app(env, "1400x900");
  }

  Json terminal_rows() {
    return ui->run("return [...document.querySelectorAll('#session-detail .xterm-rows > div')]"
                   ".map(r => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()).filter(r => r);");
  }

  // (Screenshots come from the virtual display: WebDriver's own can stall in WebKit.)
  testing::FakeAgent agent{kAgentScenario};
};

TEST_F(AppSessions, TerminalAndChatSessionsRunTheAgent) {
  UiDriver& app = start_app();
  // The page's module and the terminal's style sheet come over the app scheme when the page is
  // first shown, not with the first page.
  const std::string module_links = "return [...document.querySelectorAll('link[href^=\"/assets/sessions-\"]')]"
                                   ".map(l => [l.rel, l.href.endsWith('.css') ? 'css' : 'js']);";
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));
  EXPECT_EQ(app.run(module_links), Json::array());
  ASSERT_TRUE(open_sessions_page(agent.program(), "terminal"));
  EXPECT_EQ(app.run(module_links),
            Json::array({Json::array({"modulepreload", "js"}), Json::array({"stylesheet", "css"})}));

  // A terminal session: the agent's output drawn with its colours, under the app's policy.
  const std::string terminal = create_from_page("agent:", dir / "work");
  ASSERT_TRUE(app.wait_until("document.querySelector('#session-detail').dataset.terminal === 'ready'"));
  ASSERT_TRUE(app.wait_until("document.querySelector('.xterm-rows')?.textContent.includes('green text')"))
      << terminal_rows().dump();
  EXPECT_EQ(terminal_rows()[0], "green text true colour <b>not bold</b>");
  Json colours = app.run(
      "const spans = [...document.querySelectorAll('.xterm-rows > div')[0].querySelectorAll('span')];"
      "const colour = (t) => getComputedStyle(spans.find(s => s.textContent.includes(t))).color;"
      "return [colour('green'), colour('true'), colour('not bold')];");
  EXPECT_EQ(colours[1], "rgb(10, 200, 30)");
  EXPECT_NE(colours[0], colours[2]) << colours.dump();
  EXPECT_EQ(app.run("return document.querySelectorAll('#page b').length;"), 0);
  screenshot("app-sessions-terminal.png");

  // Keystrokes reach the program; its menu comes back as a question and is answered.
  // (Typed again while no question shows: events redraw parts of the page under load, and keys
  // sent into a part being replaced are lost; the agent looks for "hi" anywhere in its input.)
  bool asked = false;
  for (int attempt = 0; attempt < 4 && !asked; ++attempt) {
    app.click("#session-detail .xterm-screen");
    app.type("#session-detail .xterm-helper-textarea", "hi");
    asked = app.wait_until("document.querySelector('.screen-question .question')", std::chrono::seconds(15));
  }
  ASSERT_TRUE(asked) << terminal_rows().dump();
  EXPECT_EQ(app.text(".screen-question .question"), "Do you want to make this edit to a.txt?");
  app.click(".screen-question button[data-key='2']");
  ASSERT_TRUE(agent.wait_for("chosen"));
  EXPECT_EQ(agent.events("chosen")[0]["option"], 1);
  ASSERT_TRUE(app.wait_until("document.querySelector('.xterm-rows').textContent.includes('done with the menu')"))
      << terminal_rows().dump();

  // Closed from the list, once asked.
  // (Clicked again while it stays: the list is redrawn on every status change, and a click can
  // land on a button that is being replaced.)
  bool closed = false;
  for (int attempt = 0; attempt < 4 && !closed; ++attempt) {
    app.click(".session[data-id='" + terminal + "'] button.close");
    if (app.wait_until("document.querySelector('dialog.confirm-dialog[open]')", std::chrono::seconds(5)))
      app.click("dialog.confirm-dialog button.confirm");
    closed = app.wait_until("!document.querySelector(\".session[data-id='" + terminal + "']\")", std::chrono::seconds(10));
  }
  ASSERT_TRUE(closed);

  // A chat session: the folder's trust question, a prompt, the agent's reply and a permission.
  use_agent(agent.program(), "chat");
  const std::string chat = create_from_page("agent:", dir / "work");
  ASSERT_TRUE(app.wait_until("document.querySelector('.screen-question button')", std::chrono::seconds(30)))
      << app.run("return document.querySelector('#page').innerText;");
  app.click(".screen-question button[data-key='1']");
  ASSERT_TRUE(app.wait_until("document.querySelector('.session[aria-current=true]')?.dataset.status === 'ready'",
                             std::chrono::seconds(30)));
  app.type(".prompt-form textarea", "Edit <i>a.txt</i>");
  app.click(".prompt-form button[type=submit]");
  ASSERT_TRUE(app.wait_until("document.querySelector('.chat-item.permission button[data-decision=allow]')",
                             std::chrono::seconds(30)))
      << app.run("return document.querySelector('#session-detail').innerText;");
  app.click(".chat-item.permission button[data-decision=allow]");
  ASSERT_TRUE(app.wait_until("document.querySelector('.chat-item.done')", std::chrono::seconds(30)))
      << app.run("return document.querySelector('#session-detail').innerText;");
  EXPECT_EQ(app.run("return [...document.querySelectorAll('.chat-item')].map(i => i.dataset.kind + ': ' + i.textContent);"),
            Json({"user: You: Edit <i>a.txt</i>", "text: On it <b>now</b>.",
                  "permission: Edit  {\"file_path\":\"a.txt\"} · allow", "done: Edited. · 10 in, 7 out"}));
  EXPECT_EQ(app.run("return document.querySelectorAll('#page b, #page i').length;"), 0);
  // What the agent read: the prompt as typed, then the permission's answer.
  std::vector<std::string> lines;
  EXPECT_TRUE(testing::poll_until([&] {
                lines.clear();
                for (const auto& e : agent.events("input"))
                  if (e.contains("line")) lines.push_back(e["line"].get<std::string>());
                return lines.size() >= 2;
              }));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"message":{"content":"Edit <i>a.txt</i>","role":"user"},"type":"user"})");
  EXPECT_EQ(lines[1] + "\n",
            session::agents::claude::permission_response_line("p1", session::Decision::allow, Json{{"file_path", "a.txt"}}, {}));
  screenshot("app-sessions-chat.png");
}

}  // namespace
}  // namespace qb::desktop
