// The agent server: its two files (agents.json, tasks.json), the status derived from a live
// session's chat log, and outside agents with keys of their own on loopback endpoints that pair
// with a one-time code, are refused before that, and submit, follow, continue and close tasks run
// by the fake Claude in chat mode.
#include "remote/agent/agent_server.hpp"

#include "fakes/fake_agent.hpp"
#include "platform/fs/files.hpp"
#include "remote/server/session_fixture.hpp"
#include "session/api/lifecycle_commands.hpp"
#include "session/runtime/input.hpp"
#include "testing/async_errors.hpp"
#include "testing/errors.hpp"

namespace qb::remote::agent {
namespace {

using qb::testing::error_of;
using server::testing::SessionServerTest;
using session::ChatItem;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Checks the task queue functions directly on a temporary folder, then a whole agent server over
// loopback connections. The fixture starts the session server, builds the agent server over the
// same manager and adds a router for its protocol, so a request goes from an agent's stream
// through that router to the shared sessions and back as a reply. Tests put state in behind the
// protocol, such as a chat tab in the registry or a code from the inner server's pending codes,
// and then look at replies and at the two files. start_agents has to run before anything uses
// `agents`, which is null until then.
AgentTask agent_task(std::string id, std::string owner, uint64_t turn = 0) {
  return AgentTask{std::move(id), std::move(owner), "s1", "T", "2026-12-17T10:00:00+00:00", turn, std::nullopt};
}

// The limit counts per owner, not per file: A records 501 tasks and loses a0, while B's single
// older task survives at the front, so 1 + 500 = 501 remain.
TEST(AgentTaskQueue, KeepsTheNewest500OfAnAgentAndLeavesOthersInPlace) {
  qb::testing::TempDir dir;
  std::mutex lock;
  // No file has been written yet, and that reads as an empty queue rather than an error.
  EXPECT_TRUE(load_tasks(dir.path()).empty());
  record_task(dir.path(), lock, "B", agent_task("b0", "B"));
  for (int i = 0; i < 501; ++i) record_task(dir.path(), lock, "A", agent_task("a" + std::to_string(i), "A"));
  auto tasks = load_tasks(dir.path());
  ASSERT_EQ(tasks.size(), 501u);
  EXPECT_EQ(tasks.front().id, "b0");
  EXPECT_EQ(tasks[1].id, "a1");
  EXPECT_EQ(tasks.back().id, "a500");
}

// Lenient means that key order is free, an unknown key is ignored, a missing `turn` is 0 and a
// null `continues` is the same as none. A missing required field or a repeated one throws, so the
// caller gets no partial list.
TEST(AgentTaskQueue, ReadsLenientlyAndFailsWholeOnABadEntry) {
  const std::string good =
      R"([{"title":"T","id":"x","owner":"A","session":"s","created_at":"c","continues":null,"extra":1}])";
  auto tasks = read_tasks_text(good);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].turn, 0u);
  EXPECT_EQ(tasks[0].continues, std::nullopt);
  // Writing puts the keys back in a fixed order, drops the unknown `extra`, always writes `turn`
  // and leaves out `continues` when it is unset.
  EXPECT_EQ(write_tasks(tasks),
            "[\n  {\n    \"id\": \"x\",\n    \"owner\": \"A\",\n    \"session\": \"s\",\n    \"title\": \"T\",\n"
            "    \"created_at\": \"c\",\n    \"turn\": 0\n  }\n]");
  EXPECT_EQ(write_tasks({}), "[]");
  // The second string is a part the message must contain. For the empty text it is empty too,
  // which every message contains, so that case only asks for some error.
  const std::pair<std::string, std::string> bad[] = {
      {R"([{"id":"x","owner":"A","title":"T","created_at":"c"}])", "missing field `session`"},
      {R"([{"id":"x","owner":"A","session":"s","title":"T","title":"U","created_at":"c"}])", "duplicate field `title`"},
      {"", ""},
  };
  for (const auto& [text, part] : bad) {
    // `text` is a structured binding, so the capture gives the lambda an ordinary reference of its
    // own instead of relying on binding capture.
    std::string error = error_of([&, &text = text] { read_tasks_text(text); });
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_NE(error.find(part), std::string::npos) << error;
  }
}

// The view is what an agent gets to see: owner, session and turn stay out of it.
TEST(AgentTaskQueue, TheViewShowsContinuesOnlyWhenSet) {
  AgentTask t = agent_task("x", "A");
  EXPECT_EQ(task_view(t, "done"), (Json{{"created_at", t.created_at}, {"status", "done"}, {"task", "x"}, {"title", "T"}}));
  t.continues = "w";
  // Compared as dumped text, so this also pins the key order that goes over the wire.
  EXPECT_EQ(task_view(t, "done").dump(),
            R"({"continues":"w","created_at":"2026-12-17T10:00:00+00:00","status":"done","task":"x","title":"T"})");
}

class AgentServerTest : public SessionServerTest {
 protected:
  void start_agents() {
    start();
    // Needs start() first, and shares the manager and the inner server with the session server: a
    // code issued by `inner` can therefore be claimed by an agent, and tabs the agent opens show
    // up in the manager.
    agents = agent_server_new(manager, inner, temp / "data" / "agents", pool.get_executor());
    std::shared_ptr<const AgentServer> served = agents;
    // The handler holds its own shared pointer, so the agent server lives as long as the router
    // may still hand it a connection.
    p2p::Router::Handler handler = [served](p2p::Connection conn) -> asio::awaitable<void> {
      co_await serve_agent_connection(served, std::move(conn));
    };
    more_routers.push_back(p2p::Router::builder(agent_end).accept(kAgentAlpn, handler).spawn());
  }

  // A chat tab in the agent's work folder with this log and status, as the runtime lists it.
  std::string chat_tab(std::vector<ChatItem> log, session::Status status) {
    session::SessionInfo info;
    // A counter keeps the ids unique within a test, so a task finds exactly its own tab.
    info.id = "tab-" + std::to_string(++tabs);
    info.cwd = (agents->work() / info.id).string();
    info.mode = session::Mode::chat;
    info.agent = true;
    info.status = status;
    session::live::LiveSession live(info);
    live.chat_log = std::move(log);
    // The registry is shared with the running server, so the tab goes in under its lock, which is
    // held until the return. The log is filled in before that, so nobody sees a half-built tab.
    auto lock = session::live::lock_registry(manager);
    manager->registry.sessions.push_back(std::move(live));
    return info.id;
  }

  // Connects without pairing; each test pairs for itself. Calls without a key give distinct peers,
  // which the tests count on when a second agent must be a stranger to the first one's code and
  // tasks.
  asio::awaitable<std::unique_ptr<server::testing::Phone>> agent(std::optional<p2p::SecretKey> key = std::nullopt) {
    auto a = std::make_unique<server::testing::Phone>();
    a->end = p2p::testing::loopback_endpoint(io.get_executor(), {}, std::move(key));
    a->conn = co_await a->end.connect(agent_end.addr(), kAgentAlpn);
    a->stream = co_await a->conn.open_bi();
    co_return a;
  }

  std::shared_ptr<AgentServer> agents;
  // An endpoint apart from the session server's own, made from the base class's `io`, which is
  // constructed before the members here.
  p2p::Endpoint agent_end = p2p::testing::loopback_endpoint(io.get_executor(), {}, std::nullopt);
  int tabs = 0;
};

// Request arguments, made outside coroutines (g++ 12 cannot take nested braced JSON there).
Json task_arg(const std::string& id) { return Json{{"task", id}}; }
Json token_arg(const std::string& code) { return Json{{"token", code}}; }
Json name_value(const std::string& name) { return Json{{"name", name}}; }
Json no_tasks() { return Json{{"tasks", Json::array()}}; }
// Closing one task closes the chat it shares with its continuation, so the reply lists both, in
// the order they were submitted.
Json closed_value(const std::string& task, const std::string& next) {
  return Json{{"closed", Json::array({task, next})}, {"status", "closed"}, {"task", task}};
}

ChatItem user_item(std::string text) { return ChatItem{ChatItem::User{std::move(text)}}; }
ChatItem text_item(std::string text) { return ChatItem{ChatItem::Text{std::move(text)}}; }
ChatItem notice_item(std::string text) { return ChatItem{ChatItem::Notice{std::move(text)}}; }
ChatItem done_item(bool error, std::optional<std::string> result) {
  ChatItem::Done d;
  d.is_error = error;
  d.result = std::move(result);
  return ChatItem{d};
}

// A task's turn is the number of user messages before its own, counted from 0. Its status comes
// from the log from that message up to the next user message, and from the session's status when
// the log alone doesn't settle it.
TEST_F(AgentServerTest, StatusIsDerivedFromTheSessionAndItsChatFromTheTasksTurn) {
  start_agents();
  using session::Status;
  struct Case {
    const char* what;
    std::vector<ChatItem> log;
    Status status;
    uint64_t turn;
    std::string want;  // status, then "|" and the result when there is one
  };
  // In "a later turn" the task has turn 1, so its part starts at "q": the done item of turn 0
  // doesn't count and the task is still running. In "texts then done" the texts are trimmed and
  // joined with a blank line, and they win over the result "r"; in the next case there are no
  // texts, so the done item's "ok" is used. A stopped session with texts counts as done, an exited
  // one without them as failed.
  const Case cases[] = {
      {"prompt not yet there", {}, Status::ready, 0, "running"},
      {"texts then done", {user_item("p"), text_item("a"), text_item(" b "), done_item(false, "r")}, Status::ready, 0,
       "done|a\n\nb"},
      {"done with an error and no texts", {user_item("p"), done_item(true, "ok")}, Status::busy, 0, "failed|ok"},
      {"the next user message ends it", {user_item("p"), text_item("a"), user_item("q")}, Status::busy, 0, "done|a"},
      {"a later turn", {user_item("p"), done_item(false, "1"), user_item("q"), text_item("two")}, Status::busy, 1,
       "running"},
      {"waiting", {user_item("p"), text_item("a")}, Status::waiting, 0, "waiting"},
      {"exited with a notice before", {notice_item("x"), user_item("p")}, Status::exited, 0, "failed|x"},
      {"exited without a notice", {user_item("p")}, Status::exited, 0, "failed|Claude stopped before finishing"},
      {"stopped after texts", {user_item("p"), text_item("a")}, Status::stopped, 0, "done|a"},
  };
  for (const auto& c : cases) {
    AgentTask task = agent_task("t", "A", c.turn);
    // Replaces the placeholder session of agent_task; without it the lookup would find no tab and
    // every case would read as closed.
    task.session = chat_tab(c.log, c.status);
    Json view = task_status_view(*agents, task);
    std::string got = view["status"];
    // Only some statuses carry a result, so it is added only when the view has one; "running" and
    // "waiting" must come out bare.
    if (view.contains("result")) got += "|" + view["result"].get<std::string>();
    EXPECT_EQ(got, c.want) << c.what;
  }
  // A session that is no longer listed makes the task closed, with no result.
  AgentTask gone = agent_task("t", "A");
  gone.session = "no-such-tab";
  EXPECT_EQ(task_status_view(*agents, gone), task_view(gone, "closed"));
}

TEST_F(AgentServerTest, UnpairedPeersMayOnlyPairAndArePairedOnceWithTheirCode) {
  start_agents();
  // One code serves the whole test, so each refusal below also shows whether it used the code up.
  const std::string code = inner->pending.issue();
  const Json wrong = {{"token", "nope"}};
  const Json pair_blank = {{"token", code}, {"name", "   "}};
  const Json pair_named = {{"token", code}, {"name", std::string(100, 'n')}};
  run([&]() -> asio::awaitable<void> {
    // Refused and disconnected at the first request that is not pair.
    auto stranger = co_await agent();
    EXPECT_EQ((co_await stranger->call("pair", wrong))["error"], "the code was already used or has expired");
    Json refused = co_await stranger->call("tasks");
    EXPECT_EQ(refused["error"], "not paired: pair this agent with a code from Settings → Phone");
    p2p::CloseInfo closed = co_await stranger->conn.closed();
    // The connection itself is closed, not just the request refused, with a code and reason the
    // agent can read. A failed pair before it left the connection open.
    EXPECT_EQ(closed.code, 2u);
    EXPECT_EQ(closed.reason, "not paired");
    co_await stranger->end.close();

    // A paired device's key is not an agent's; the code stays free.
    auto phone = co_await agent();
    // Turns the connected peer's key into a device's key, so the next pair fails because of the
    // key although its code is good.
    add_device(phone->id(), "phone");
    EXPECT_EQ((co_await phone->call("pair", pair_blank))["error"],
              "this key already belongs to a paired device; an agent needs its own");
    co_await phone->close();

    auto a = co_await agent();
    Json r = co_await a->call("pair", pair_blank);
    // A name of only spaces counts as no name, and the server answers with the one it chose
    // instead.
    EXPECT_EQ(r["value"], name_value("desk"));
    // The same agent may repeat it; it is recorded once, with the later name, at the end.
    EXPECT_EQ((co_await a->call("pair", pair_named))["ok"], true);
    EXPECT_EQ((co_await a->call("tasks"))["value"], no_tasks());
    // Method names are matched with their case, and the error repeats the name as it was sent.
    EXPECT_EQ((co_await a->call("Tasks"))["error"], "`Tasks` is not available to an agent");
    auto b = co_await agent();
    // The code now belongs to the first agent, which could repeat it; for a different key it is
    // used up.
    EXPECT_EQ((co_await b->call("pair", pair_blank))["error"], "the code was already used or has expired");
    co_await b->close();

    auto recorded = read_agents(agents->agents_file());
    EXPECT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded.at(0).id, a->id());
    // The 100 characters sent are cut to 64 before they are stored.
    EXPECT_EQ(recorded.at(0).name, std::string(64, 'n'));
    co_await a->close();
  });
}

TEST_F(AgentServerTest, BadFramesEndOnlyTheirOwnConnection) {
  start_agents();
  const std::string code = inner->pending.issue();
  const Json pair = token_arg(code);
  run([&]() -> asio::awaitable<void> {
    auto good = co_await agent();
    co_await good->call("pair", pair);
    // Three ways to break the framing: a length far too large, a length of zero, and a length of 9
    // followed by only 3 bytes. The explicit size 4 is needed because the zero bytes would
    // otherwise end the string early.
    for (const std::string& bytes : {std::string("\xff\xff\xff\xff", 4), std::string("\x00\x00\x00\x00", 4),
                                    std::string("\x00\x00\x00\x09", 4) + "[1,"}) {
      auto bad = co_await agent();
      co_await bad->stream.write_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      // Ends the sending side, so the server sees that the short frame is complete as it stands
      // instead of waiting for its other 6 bytes.
      bad->stream.finish();
      EXPECT_FALSE((co_await qb::testing::awaited_error_of(bad->reply())).empty());
      co_await bad->close();
      // Asked after each bad connection in turn, so a failure points to the frame that caused it.
      EXPECT_EQ((co_await good->call("tasks"))["value"], no_tasks());
    }
    co_await good->close();
  });
}

TEST_F(AgentServerTest, AnUnreadableAgentsFileFailsPairingAndIsKept) {
  start_agents();
  qb::testing::write_file(agents->agents_file(), "not json");
  const std::string code = inner->pending.issue();
  // Called directly rather than over a connection, so the thrown error can be caught here.
  EXPECT_FALSE(error_of([&] { pair_agent(*agents, code, std::string(64, 'e'), "x", false, false); }).empty());
  // Pairing must not replace a file it can't read with a new list, since that would lose the
  // agents already in it.
  EXPECT_EQ(read_file(agents->agents_file()), "not json");
  // The code was released for another try.
  EXPECT_EQ(inner->pending.claimant(code), std::nullopt);
  // The same unreadable file makes this check answer no instead of throwing.
  EXPECT_FALSE(is_paired_agent(*agents, std::string(64, 'e')));
}

TEST_F(AgentServerTest, AnAgentSubmitsFollowsContinuesAndClosesTasks) {
  const fs::path config = temp / "claude-config";
  fs::create_directories(config);
  // Keeps the configuration folder inside the test's own temporary one; set before the server
  // starts the fake.
  env.set("CLAUDE_CONFIG_DIR", config.string());
  // The fake answers two prompts in one process, each only after reading a user message. The
  // result texts r1 and r2 differ from the assistant texts, so the test can tell which of them a
  // status reports.
  qb::testing::FakeAgent fake(
      "[chat]\n"
      "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"{session_id}\"}\n"
      "read user\n"
      "emit {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"First answer.\"}]}}\n"
      "emit {\"type\":\"result\",\"subtype\":\"success\",\"result\":\"r1\"}\n"
      "read user\n"
      "emit {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Second answer.\"}]}}\n"
      "emit {\"type\":\"result\",\"subtype\":\"success\",\"result\":\"r2\"}\n"
      "[title]\nprint A title\n");
  for (const auto& [name, value] : fake.env()) env.set(name, *value);
  start_agents();
  auto settings = session::api::settings_snapshot(manager);
  settings.claude_path = fake.program().string();
  // Automatic titles would rename the tab and break the check of its title below.
  settings.auto_titles = false;
  session::api::apply_settings(manager, settings);

  const std::string code = inner->pending.issue();
  const Json pair = {{"token", code}, {"name", "Builder"}};
  const Json submit = {{"title", std::string(130, 't')}, {"prompt", " fix it "}, {"context", "ctx"}};
  // Takes a fresh snapshot and changes only the mode, so the fake's path and the title setting
  // stay in force.
  auto to_chat = [&] {
    auto s = session::api::settings_snapshot(manager);
    s.mode = session::Mode::chat;
    session::api::apply_settings(manager, s);
  };
  run([&]() -> asio::awaitable<void> {
    auto a = co_await agent();
    co_await a->call("pair", pair);
    // Refused before anything is recorded: the queue holds just the two later tasks at the end.
    EXPECT_EQ((co_await a->call("submit", submit))["error"],
              "this computer runs Claude in Terminal mode; switch Quillbarrow to Chat mode to take tasks from agents");
    to_chat();
    Json first = co_await a->call("submit", submit);
    EXPECT_EQ(first["ok"], true) << first.dump();
    const std::string task = first["value"]["task"];
    EXPECT_EQ(task.size(), 24u);
    // A title of 130 characters is cut to 120.
    EXPECT_EQ(first["value"]["title"], std::string(120, 't'));

    const Json status_args = task_arg(task);
    Json status;
    // At most 500 tries 20 ms apart, about 10 s plus the calls; the checks after the loop then
    // fail with the last status seen.
    for (int i = 0; i < 500; ++i) {
      status = (co_await a->call("status", status_args))["value"];
      if (status["status"] == "done") break;
      co_await sleep(20ms);
    }
    EXPECT_EQ(status["status"], "done") << status.dump();
    EXPECT_EQ(status["result"], "First answer.");
    const auto tab = session::runtime::list_sessions(manager).at(0);
    // The tab's title starts with the agent's name, so the user can see who submitted the task.
    EXPECT_EQ(tab.title, "Builder: " + std::string(120, 't'));
    EXPECT_TRUE(tab.cwd.starts_with(agents->work().string()));
    // What the fake read on its input: the prompt trimmed, then the context in its own block after
    // a blank line.
    const auto read = fake.events("input");
    EXPECT_EQ(Json::parse(read.at(0)["line"].get<std::string>())["message"]["content"],
              "fix it\n\n<context>\nctx\n</context>");

    // The spaces around the id are trimmed away, and the blank title makes the new task take over
    // the title of the one it continues.
    Json more = task_arg(" " + task + " ");
    more["prompt"] = "and more";
    more["title"] = "   ";
    Json second = co_await a->call("continue", more);
    EXPECT_EQ(second["value"]["continues"], task) << second.dump();
    const std::string next = second["value"]["task"];
    for (int i = 0; i < 500; ++i) {
      const Json next_args = task_arg(next);
      status = (co_await a->call("status", next_args))["value"];
      if (status["status"] == "done") break;
      co_await sleep(20ms);
    }
    // The chat now holds both answers, but only the text of the task's own turn is reported.
    EXPECT_EQ(status["result"], "Second answer.");
    EXPECT_EQ(status["title"], std::string(120, 't'));
    auto queued = load_tasks(agents->dir);
    EXPECT_EQ(queued.size(), 2u);
    // One user message came before this one in the same chat, so its turn is 1.
    EXPECT_EQ(queued.back().turn, 1u);

    const Json close_first = task_arg(task), close_next = task_arg(next);
    Json closed = co_await a->call("close", close_first);
    EXPECT_EQ(closed["value"], closed_value(task, next));
    Json again = co_await a->call("close", close_next);
    // The first close already ended the shared chat, so closing the continuation succeeds and says
    // there was nothing left to do.
    EXPECT_EQ(again["value"]["already"], true);
    Json list = co_await a->call("tasks");
    // Closed tasks stay in the queue and in the agent's list.
    EXPECT_EQ(list["value"]["tasks"].size(), 2u);
    EXPECT_EQ(list["value"]["tasks"][0]["status"], "closed");

    // Another agent sees none of it.
    auto b = co_await agent();
    // The first code belongs to the other agent, so a second agent needs one of its own.
    const std::string code_b = inner->pending.issue();
    const Json pair_b = token_arg(code_b);
    co_await b->call("pair", pair_b);
    EXPECT_EQ((co_await b->call("status", close_first))["error"], "no task " + task);
    EXPECT_EQ((co_await b->call("close", close_first))["error"],
              "task " + task + " was not submitted by this agent; an agent can close only its own tasks");
    // Parentheses make this a JSON string; braces would make an array. Arguments that aren't an
    // object are treated like an object without `task`.
    const Json not_object("x");
    EXPECT_EQ((co_await b->call("status", not_object))["error"], "missing `task`");
    co_await b->close();
    co_await a->close();
  });
}

}  // namespace
}  // namespace qb::remote::agent
