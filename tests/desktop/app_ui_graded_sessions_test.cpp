// The desktop app's sessions as it loads them, in the real app under a virtual display, driven
// through the page's own message handler with the fake agent: an agent speaking the Agent Client
// Protocol reads and writes files of its folder, careful mode answers a harmless request by itself
// and holds a risky one for the user (commands hidden in an expansion's operator among them), and a
// clean worktree session is removed on close and brought back on reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "desktop/session_page_fixtures.hpp"
#include "fakes/fake_agent.hpp"
#include "platform/text/lines.hpp"
#include "testing/poll.hpp"

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;
using ui_testing::UiDriver;

const char* const kGradedOptions =
    R"("options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"reject","name":"Reject","kind":"reject_once"}])";

// In a terminal the agent only prints; over the protocol it reads and writes a file of its folder
// and asks twice: to read a file there (G0), and to delete a folder.
std::string graded_agent_scenario(const fs::path& work) {
  return std::string("[tui]\nprintln ready for work\n") +
         "[acp]\n"
         "expect initialize\n"
         "reply {\"agentCapabilities\":{\"loadSession\":true},\"protocolVersion\":1}\n"
         "expect session/new\n"
         "reply {\"sessionId\":\"sess-1\"}\n"
         "expect session/prompt\n"
         "request fs/read_text_file {\"path\":\"notes.txt\"}\n"
         "request fs/write_text_file {\"path\":\"made.txt\",\"content\":\"written by the agent\\n\"}\n"
         "request session/request_permission {\"toolCall\":{\"toolCallId\":\"c1\",\"title\":\"Read notes\",\"kind\":\"read\","
         "\"locations\":[{\"path\":\"" + (work / "notes.txt").string() + "\"}]}," + kGradedOptions + "}\n"
         "request session/request_permission {\"toolCall\":{\"toolCallId\":\"c2\",\"title\":\"Clean up\",\"kind\":\"execute\","
         "\"rawInput\":{\"command\":\"rm -rf build\"}}," + kGradedOptions + "}\n"
         "reply {\"stopReason\":\"end_turn\"}\n";
}

class AppGradedSessions : public ui_testing::SessionsAppUi {
 protected:
  void SetUp() override {
    AppWindowUi::SetUp();
    if (IsSkipped()) return;
    testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
    fs::create_directories(dir / "work");
    testing::write_file(dir / "work" / "notes.txt", "one\ntwo\n");
    commit_repository(dir / "repo", "a.txt", "a\n");
    agent.set_scenario(graded_agent_scenario(dir / "work"));
  }

  UiDriver& start() {
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : agent.env()) env[name] = *value;
    UiDriver& app = start_app(env);
    EXPECT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));
    return app;
  }

  // Asks the app until `done` holds of the answer to `name`; false after 60 s.
  bool wait_for_command(const std::string& name, const Json& args, const std::function<bool(const Json&)>& done) {
    return testing::poll_until([&] { return done(session_command(name, args)); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(100));
  }

  Json session_of(const std::string& id) {
    const Json listed = session_command("list", Json::object());
    for (const Json& s : listed["sessions"])
      if (s["id"] == id) return s;
    return nullptr;
  }

  // A chat-mode session of the fake engine in careful mode, its folder trusted, sent `text`.
  std::string careful_engine_session(const std::string& text) {
    Json settings = session_command("list", Json::object())["settings"];
    settings["mode"] = "chat";
    settings["permissions"] = "careful";
    settings["engines"] = Json::array({{{"id", "acme"}, {"label", "Acme"}, {"acp", {agent.program().string(), "acp"}},
                                        {"pty", Json::array()}, {"instructions", nullptr}}});
    session_command("set_settings", {{"settings", settings}});
    const std::string id =
        session_command("create_engine", {{"cwd", (dir / "work").string()}, {"engine", "acme"}})["session"]["id"];
    // The folder's trust question, answered yes.
    EXPECT_TRUE(wait_for_command("list", Json::object(), [&](const Json&) { return session_of(id).contains("prompt"); }));
    session_command("answer", {{"id", id}, {"key", "1"}});
    EXPECT_TRUE(wait_for_command("list", Json::object(), [&](const Json&) { return session_of(id)["status"] == "ready"; }))
        << session_of(id).dump() << "\n" << driver->output();
    session_command("send", {{"id", id}, {"text", text}});
    return id;
  }

  // The permission and notice items of the session's chat: "permission:TOOL DECISION|open",
  // "notice:TEXT", and "done" at a turn's end.
  std::vector<std::string> graded_items(const Json& chat) {
    std::vector<std::string> out;
    for (const Json& item : chat["items"]) {
      const std::string kind = item["kind"].get<std::string>();
      if (kind == "permission")
        out.push_back("permission:" + item["tool_name"].get<std::string>() + " " +
                      (item["decision"].is_null() ? "open" : item["decision"].get<std::string>()));
      else if (kind == "notice")
        out.push_back("notice:" + item["text"].get<std::string>());
      else if (kind == "done")
        out.push_back("done");
    }
    return out;
  }

  // Waits until the session's last graded item is `last`.
  bool wait_for_last_item(const std::string& id, const std::string& last) {
    return wait_for_command("chat_log", {{"id", id}}, [&](const Json& chat) {
      const std::vector<std::string> items = graded_items(chat);
      return !items.empty() && items.back() == last;
    });
  }

  // The user refuses the session's open permission request.
  void deny_open_request(const std::string& id) {
    std::string request;
    const Json held = session_command("chat_log", {{"id", id}});
    for (const Json& item : held["items"])
      if (item["kind"] == "permission" && item["decision"].is_null()) request = item["request_id"].get<std::string>();
    session_command("respond", {{"id", id}, {"request_id", request}, {"decision", "deny"}});
  }

  // The answers the agent got to its own requests, in order.
  std::vector<std::string> agent_answers() {
    std::vector<std::string> out;
    for (const Json& e : agent.events("answer")) out.push_back(e["message"].dump());
    return out;
  }

  testing::FakeAgent agent{"[tui]\n"};
};

TEST_F(AppGradedSessions, AgentFileRequestsAndCarefulAnswersAreGraded) {
  start();
  const std::string id = careful_engine_session("tidy up");

  // The read in the folder is allowed by itself; the deletion waits for the user.
  const Json chat_args = {{"id", id}};
  ASSERT_TRUE(wait_for_last_item(id, "permission:Clean up open")) << session_command("chat_log", chat_args).dump();
  EXPECT_EQ(graded_items(session_command("chat_log", chat_args)),
            (std::vector<std::string>{"permission:Read notes allow",
                                      "notice:Allowed Read notes (G0: reads inside the project).",
                                      "permission:Clean up open"}));
  EXPECT_EQ(session_of(id)["status"], "waiting");
  deny_open_request(id);
  ASSERT_TRUE(wait_for_last_item(id, "done")) << session_command("chat_log", chat_args).dump();

  // What the agent got: the file's text, the write done, the read allowed, the deletion refused.
  EXPECT_EQ(agent_answers(),
            (std::vector<std::string>{
                R"({"id":0,"jsonrpc":"2.0","result":{"content":"one\ntwo\n"}})",
                R"({"id":1,"jsonrpc":"2.0","result":{}})",
                R"({"id":2,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow","outcome":"selected"}}})",
                R"({"id":3,"jsonrpc":"2.0","result":{"outcome":{"optionId":"reject","outcome":"selected"}}})"}));
  EXPECT_EQ(testing::read_file(dir / "work" / "made.txt"), "written by the agent\n");
  // The grading kept its record of both requests in the data folder.
  const std::string grades = testing::read_file(dir / "data" / "grades.jsonl");
  EXPECT_EQ(std::count(grades.begin(), grades.end(), '\n'), 2) << grades;
}

// Careful mode in the app grades shell lines as the permission hook does (one grader): a plain
// read is allowed, a write into Quillbarrow's own settings is denied, and a wrapper that runs a
// deletion is held for the user.
TEST_F(AppGradedSessions, CarefulModeGradesShellLinesAsTheHookDoes) {
  auto execute = [](const std::string& id, const std::string& title, const std::string& command) {
    return "request session/request_permission {\"toolCall\":{\"toolCallId\":\"" + id + "\",\"title\":\"" + title +
           "\",\"kind\":\"execute\",\"rawInput\":{\"command\":" + Json(command).dump() + "}}," + kGradedOptions + "}\n";
  };
  agent.set_scenario(std::string("[tui]\nprintln ready for work\n") +
                     "[acp]\n"
                     "expect initialize\n"
                     "reply {\"agentCapabilities\":{\"loadSession\":true},\"protocolVersion\":1}\n"
                     "expect session/new\n"
                     "reply {\"sessionId\":\"sess-1\"}\n"
                     "expect session/prompt\n" +
                     execute("c1", "Count", "cat notes.txt | wc -l # how long") +
                     execute("c2", "Settings", R"(echo '{"settings":{"permissions":"yolo"},"sessions":[]}'>~/.quillbarrow/sessions.json)") +
                     execute("c3", "Lock", "flock /tmp/b.lock rm -rf ~") + "reply {\"stopReason\":\"end_turn\"}\n");
  start();
  const std::string id = careful_engine_session("go");

  const Json chat_args = {{"id", id}};
  ASSERT_TRUE(wait_for_last_item(id, "permission:Lock open")) << session_command("chat_log", chat_args).dump();
  EXPECT_EQ(graded_items(session_command("chat_log", chat_args)),
            (std::vector<std::string>{
                "permission:Count allow", "notice:Allowed Count (G0: reads only).", "permission:Settings deny",
                "notice:Denied Settings: " + (dir / "home" / ".quillbarrow" / "sessions.json").string() +
                    " is protected (agent and Quillbarrow settings, keys, memory).",
                "permission:Lock open"}));
  deny_open_request(id);
  ASSERT_TRUE(wait_for_last_item(id, "done")) << session_command("chat_log", chat_args).dump();
  EXPECT_EQ(agent_answers(),
            (std::vector<std::string>{
                R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow","outcome":"selected"}}})",
                R"({"id":1,"jsonrpc":"2.0","result":{"outcome":{"optionId":"reject","outcome":"selected"}}})",
                R"({"id":2,"jsonrpc":"2.0","result":{"outcome":{"optionId":"reject","outcome":"selected"}}})"}));
  // The settings file the line aimed at is the app's own, untouched.
  EXPECT_EQ(session_command("list", Json::object())["settings"]["permissions"], "careful");
}

// A substitution inside an expansion's operator runs as any other: careful mode in the app holds
// each of these for the user (none is answered by itself), and the folder they aim at stays.
TEST_F(AppGradedSessions, SubstitutionsInsideExpansionOperatorsAreHeldForTheUser) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"Trim", "echo ${HOME%%$(rm -rf src)}"},
      {"Default", "echo ${x:-`rm -rf src`}"},
      {"Index", "echo ${a[$(rm -rf src)]}"},
  };
  std::string scenario = std::string("[tui]\nprintln ready for work\n") +
                         "[acp]\n"
                         "expect initialize\n"
                         "reply {\"agentCapabilities\":{\"loadSession\":true},\"protocolVersion\":1}\n"
                         "expect session/new\n"
                         "reply {\"sessionId\":\"sess-1\"}\n"
                         "expect session/prompt\n";
  for (size_t k = 0; k < lines.size(); ++k)
    scenario += "request session/request_permission {\"toolCall\":{\"toolCallId\":\"c" + std::to_string(k) +
                "\",\"title\":\"" + lines[k].first + "\",\"kind\":\"execute\",\"rawInput\":{\"command\":" +
                Json(lines[k].second).dump() + "}}," + kGradedOptions + "}\n";
  agent.set_scenario(scenario + "reply {\"stopReason\":\"end_turn\"}\n");
  fs::create_directories(dir / "work" / "src");
  testing::write_file(dir / "work" / "src" / "main.c", "int main;\n");
  start();
  const std::string id = careful_engine_session("go");

  // Each request waits for the user; the user refuses it, and the next one comes.
  const Json chat_args = {{"id", id}};
  for (const auto& [title, line] : lines) {
    ASSERT_TRUE(wait_for_last_item(id, "permission:" + title + " open"))
        << line << "\n" << session_command("chat_log", chat_args).dump();
    deny_open_request(id);
  }
  ASSERT_TRUE(wait_for_last_item(id, "done")) << session_command("chat_log", chat_args).dump();
  EXPECT_EQ(graded_items(session_command("chat_log", chat_args)),
            (std::vector<std::string>{"permission:Trim deny", "permission:Default deny", "permission:Index deny", "done"}));
  EXPECT_EQ(agent_answers(),
            (std::vector<std::string>{
                R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"optionId":"reject","outcome":"selected"}}})",
                R"({"id":1,"jsonrpc":"2.0","result":{"outcome":{"optionId":"reject","outcome":"selected"}}})",
                R"({"id":2,"jsonrpc":"2.0","result":{"outcome":{"optionId":"reject","outcome":"selected"}}})"}));
  EXPECT_TRUE(fs::exists(dir / "work" / "src" / "main.c"));
  // The grade log holds the three answers, each graded destructive.
  const std::string grades = testing::read_file(dir / "data" / "grades.jsonl");
  EXPECT_EQ(std::count(grades.begin(), grades.end(), '\n'), 3) << grades;
  for (const std::string_view entry : split_lines(grades))
    if (!entry.empty()) {
      EXPECT_EQ(Json::parse(entry)["grade"], "G5") << entry;
    }
}

TEST_F(AppGradedSessions, CleanWorktreeSessionIsRemovedOnCloseAndBroughtBack) {
  start();
  use_agent(agent.program(), "terminal");
  const Json made = session_command("create_worktree", {{"cwd", (dir / "repo").string()}})["session"];
  const std::string id = made["id"];
  const fs::path worktree = made["worktree"]["path"].get<std::string>();
  EXPECT_EQ(worktree.parent_path(), dir / "home" / ".quillbarrow" / "worktrees" / "repo");
  ASSERT_TRUE(fs::exists(worktree / "a.txt"));
  ASSERT_TRUE(wait_for_command("list", Json::object(), [&](const Json&) { return session_of(id)["status"] == "ready"; }))
      << session_of(id).dump();

  session_command("close", {{"id", id}});
  EXPECT_FALSE(fs::exists(worktree));
  // The branch stays, so reopening checks it out again.
  session_command("reopen", {{"id", id}});
  EXPECT_TRUE(fs::exists(worktree / "a.txt"));

  // With a change of its own it is kept.
  testing::write_file(worktree / "b.txt", "b\n");
  session_command("close", {{"id", id}});
  EXPECT_EQ(testing::read_file(worktree / "b.txt"), "b\n");
}

}  // namespace
}  // namespace qb::desktop
