// What the Sessions page's tests share: the page in headless chromium with the recording double
// (the session calls it made, read back), and the real app with session commands run through the
// page's own message handler, as the app answers them.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/ui_fixtures.hpp"

namespace qb::desktop::ui_testing {

class SessionsPageUi : public ChromiumUi {
 protected:
  // The session commands called since `from`, as "name args".
  std::vector<std::string> calls_since(size_t from) {
    std::vector<std::string> seen;
    Json calls = ui->run("return window.__calls;");
    for (size_t i = from; i < calls.size(); ++i)
      if (calls[i]["cmd"] == "session")
        seen.push_back(calls[i]["args"]["name"].get<std::string>() + " " + calls[i]["args"]["args"].dump());
    return seen;
  }
  size_t calls_now() { return ui->run("return window.__calls.length;").get<size_t>(); }

  // Waits until `count` calls of session command `name` were made.
  bool wait_for_calls(const std::string& name, size_t count) {
    return ui->wait_until("window.__calls.filter(c => c.args.name === '" + name + "').length === " + std::to_string(count));
  }

  // The texts of the elements that `css` selects.
  Json texts(const std::string& css) {
    return ui->run("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent);", Json::array({css}));
  }

  void set_value(const std::string& css, const std::string& value) {
    ui->run("document.querySelector(arguments[0]).value = arguments[1];", Json::array({css, value}));
  }
};

class SessionsAppUi : public AppWindowUi {
 protected:
  // A session command run by the page's own message handler, as the app answers it.
  Json session_command(const std::string& name, const Json& args) {
    ui->run("window.__reply = undefined; window.webkit.messageHandlers.qb.postMessage({key: window.__QB_INVOKE_KEY__, "
            "cmd: 'session', args: {name: arguments[0], args: arguments[1]}})"
            ".then((value) => { window.__reply = {value}; }, (e) => { window.__reply = {error: String(e)}; });",
            Json::array({name, args}));
    EXPECT_TRUE(ui->wait_until("window.__reply !== undefined"));
    Json reply = ui->run("return window.__reply;");
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
    return reply["value"];
  }

  // The session settings pointed at the agent `program`, in `mode` ("terminal" or "chat").
  void use_agent(const std::filesystem::path& program, const std::string& mode) {
    Json settings = session_command("list", Json::object())["settings"];
    settings["claude_path"] = program.string();
    settings["mode"] = mode;
    session_command("set_settings", {{"settings", settings}});
  }

  // In the app just started: waits for its first page, points the session settings at the agent
  // `program` in `mode` and opens the Sessions page; false when a page does not load in time.
  bool open_sessions_page(const std::filesystem::path& program, const std::string& mode) {
    if (!ui->wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60))) return false;
    use_agent(program, mode);
    ui->click("#nav-sessions");
    return ui->wait_until("document.querySelector('#page').dataset.page === 'sessions' && "
                          "document.querySelector('#page').dataset.loaded === '1'");
  }

  // Starts a session of `kind` ("agent:", "worktree:", …) in `cwd` through the page's form; its
  // id, or "" (with a failure) when none shows within 30 s.
  std::string create_from_page(const std::string& kind, const std::filesystem::path& cwd) {
    ui->run("document.querySelector('#create-session select').value = arguments[0];"
            "document.querySelector('#create-session input[name=cwd]').value = '';",
            Json::array({kind}));
    ui->type("#create-session input[name=cwd]", cwd.string());
    ui->click("#create-session button[type=submit]");
    // The id is kept as it is seen: the detail may be drawn again, for a moment without one.
    EXPECT_TRUE(ui->wait_until("(window.__created = document.querySelector('#session-detail')?.dataset.id)"))
        << page_text();
    return ui->run("return window.__created ?? '';").get<std::string>();
  }

  std::string page_text() { return ui->run("return document.querySelector('#page').innerText;").get<std::string>(); }

  // A git repository in `folder` with one committed file `name` holding `text`, for worktree
  // sessions.
  static void commit_repository(const std::filesystem::path& folder, const std::string& name, const std::string& text) {
    std::filesystem::create_directories(folder);
    testing::write_file(folder / name, text);
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                          {"add", name},
                                          {"-c", "user.name=Test", "-c", "user.email=test@example.com", "commit", "-q", "-m", "start"}}) {
      args.insert(args.begin(), {"git", "-C", folder.string()});
      testing::ProcessResult git = testing::run_process(args);
      ASSERT_EQ(git.status, 0) << git.err;
    }
  }
};

}  // namespace qb::desktop::ui_testing
