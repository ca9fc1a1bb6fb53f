// Chat tabs whose agent speaks the Agent Client Protocol, against the fake agent run as
// `opencode acp`: the exact handshake, resuming after a restart, prompt blocks, updates as chat
// items, permission answers (the user's, the grading's, an interrupt's), file requests checked
// by the grading, turn ends, exits, and agents that misbehave.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "fakes/fake_agent.hpp"
#include "platform/error.hpp"
#include "session/live/observation_notes.hpp"
#include "session/runtime/acp_start.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/interrupt_close.hpp"
#include "session/runtime/lifecycle.hpp"
#include "session/runtime/permission_answers.hpp"
#include "session/runtime/questions.hpp"
#include "session/runtime/runtime_fixture.hpp"
#include "testing/errors.hpp"
#include "testing/poll.hpp"

namespace qb::session::runtime::test {
namespace {
namespace fs = std::filesystem;
using qb::testing::FakeAgent;

// Denies Bash, allows "Read notes", leaves the rest to the user. Files: a relative path is taken
// in the session folder; anything under "protected/" is refused; a ".sh" file grades G4.
class AcpGrader : public live::Grading {
 public:
  // The entry is made before the decision, so requests left to the user are listed too. An empty
  // result means the user has to answer. The lock is needed because the runtime's threads call
  // this while a test may be reading the lists.
  std::optional<live::AutomaticAnswer> permission_notice(const live::PermissionSource& source,
                                                   const ChatItem::Permission& request) override {
    std::lock_guard lock(mutex);
    graded.push_back(source.session_id + " " + request.request_id);
    if (request.tool_name == "Bash") return live::AutomaticAnswer{Decision::deny, "Denied Bash: not in this folder."};
    if (request.tool_name == "Read notes") return live::AutomaticAnswer{Decision::allow, "Allowed read (G0: reads a file)."};
    return std::nullopt;
  }
  // Just allow is told apart here; a denial or a session-wide permission is noted as "other". An
  // entry reads like "ID 0 allow".
  void record_permission_answer(const std::string& session_id, const std::string& request_id,
                                Decision decision) override {
    std::lock_guard lock(mutex);
    answered.push_back(session_id + " " + request_id + (decision == Decision::allow ? " allow" : " other"));
  }
  // Called for a request that ends without an answer from the user or the grading, such as one
  // still open at an interrupt.
  void forget_permission_request(const std::string& session_id, const std::string& request_id) override {
    std::lock_guard lock(mutex);
    forgotten.push_back(session_id + " " + request_id);
  }
  // The refusal and the grade are set independently: "protected/key" in folder /w becomes
  // "/w/protected/key", which is refused although its grade is 1. What grade 4 leads to depends on
  // the permission mode of the settings, so "run.sh" may be written in one mode and refused in
  // another. No list is touched, so no lock is taken.
  live::FileVerdict check_file_access(live::FileAccess, const std::string& path, const std::string& folder,
                                const std::string&) override {
    live::FileVerdict verdict;
    verdict.path = fs::path(path).is_absolute() ? path : (fs::path(folder) / path).string();
    if (verdict.path.find("/protected/") != std::string::npos) {
      verdict.refusal = verdict.path + " is protected (agent and Quillbarrow settings, keys, memory)";
    }
    verdict.grade = verdict.path.ends_with(".sh") ? 4 : 1;
    verdict.reason = verdict.grade == 4 ? "writes " + verdict.path + " outside the project" : "edits a file in the project";
    return verdict;
  }

  // Guards the three lists below. A test that reads them takes it as well.
  std::mutex mutex;
  std::vector<std::string> graded, answered, forgotten;
};

// The two requests use up ids 1 and 2, so the first prompt of a new session has id 3. It ends with
// a line break, so tests can append their own steps directly.
const std::string kHandshake =
    "[acp]\n"
    "expect initialize\n"
    "reply {\"agentCapabilities\":{\"loadSession\":true},\"protocolVersion\":1}\n"
    "expect session/new\n"
    "reply {\"sessionId\":\"sess-1\"}\n";

// allow_always stands first on purpose of the check: a plain allow must pick the option by its
// kind and answer "allow", not simply take the first one offered.
const std::string kOptions =
    R"("options":[{"optionId":"allow-always","name":"Always","kind":"allow_always"},)"
    R"({"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"reject","name":"Reject","kind":"reject_once"}])";

// A test writes the agent's side as a scenario, calls use() and create_acme(), sends prompts and
// then compares three records: the chat log as text from shown(), the lines the fake got from
// received(), and the replies to the fake's own requests from answers(). The session runs on other
// threads, so a test has to wait for a status or a finished turn before it compares.
class AcpSessions : public RuntimeTest {
 protected:
  // Reloads the runtime with the grader (none: the default) and the fake as the engine "acme".
  void use(FakeAgent& fake, std::shared_ptr<live::Grading> with = nullptr) {
    // The fake finds its scenario and its log through these variables, so they must be set before
    // an agent is started.
    for (const auto& [name, value] : fake.env()) env.set(name, *value);
    // The old manager has to be shut down before a new one loads the same saved sessions. Calling
    // use() a second time in a test thus acts as a restart of the program.
    shutdown_sessions(manager);
    LoadOptions options;
    options.grading = with;
    manager = load(std::move(options));
    trust_folder(manager, work);
    // The list of engines is replaced, so "acme" is engines[0]. Tests that need other arguments
    // overwrite its acp command after use().
    change_settings([&](model::Settings& s) {
      s.mode = Mode::chat;
      s.engines = {model::Engine{"acme", "Acme", {fake.program().string(), "acp"}, {}, std::nullopt}};
    });
  }
  // Returns while the handshake is still running, so callers wait for ready, or for exited when
  // the start is meant to fail.
  SessionInfo create_acme() {
    CreateArgs args;
    args.folder = work.string();
    args.agent = true;
    args.engine = "acme";
    return create_session(manager, args);
  }
  // A session of `fake` that has answered one prompt (the fake's script ends the turn).
  SessionInfo after_one_prompt(FakeAgent& fake, const std::string& prompt) {
    // The checks in here are EXPECT and not ASSERT, because ASSERT returns without a value and
    // cannot be used in a function that returns one.
    use(fake, grader);
    SessionInfo info = create_acme();
    EXPECT_TRUE(events.wait_for_status(info.id, Status::ready));
    send_prompt(manager, info.id, prompt);
    EXPECT_TRUE(wait_for_done(info.id));
    return info;
  }
  // Takes the registry lock for the time of the copy, so a test can look at the result without
  // holding up the session. A caller must not hold that lock already.
  live::LiveSession copy_of(const std::string& id) {
    auto lock = lock_registry(manager);
    live::LiveSession& s = require_session(manager->registry, id);
    live::LiveSession out(s.info);
    out.chat_log = s.chat_log;
    out.engine_session = s.engine_session;
    // Just the two texts are taken over. The child and the connection stay empty, so a copy cannot
    // keep an agent or its connection alive. A process of another kind is not copied at all and
    // looks like none.
    if (auto* agent = std::get_if<AgentProcess>(&s.process)) {
      AgentProcess copy;
      copy.agent_session_id = agent->agent_session_id;
      copy.first_turn_text = agent->first_turn_text;
      out.process = copy;
    }
    return out;
  }
  // The chat log, one line per item: "user:TEXT", "tool_use:NAME INPUT", "done:ERROR|RESULT|IN|OUT".
  std::vector<std::string> shown(const std::string& id) {
    // A finished turn with 1200 input tokens and no other figures reads "done:ok|-|1200|-", and a
    // permission reads "permission:NAME ID DECISION INPUT".
    std::vector<std::string> out;
    for (const ChatItem& item : copy_of(id).chat_log) {
      std::string text = std::visit(
          [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, ChatItem::User> || std::is_same_v<K, ChatItem::Text> ||
                          std::is_same_v<K, ChatItem::Notice>) {
              return k.text;
            } else if constexpr (std::is_same_v<K, ChatItem::ToolUse>) {
              return k.name + " " + k.input.dump();
            } else if constexpr (std::is_same_v<K, ChatItem::ToolResult>) {
              return k.content + (k.is_error ? " (error)" : "");
            } else if constexpr (std::is_same_v<K, ChatItem::Done>) {
              // A missing count is shown as "-", so it cannot be mistaken for a real 0.
              auto n = [](const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
              return std::string(k.is_error ? "error" : "ok") + "|" + k.result.value_or("-") + "|" +
                     n(k.input_tokens) + "|" + n(k.output_tokens);
            } else {
              // This last branch is for permissions. A new kind of item without these fields would
              // fail to compile here and needs a branch of its own.
              std::string d = !k.decision ? "open" : *k.decision == Decision::allow ? "allow" : *k.decision == Decision::deny ? "deny" : "session";
              return k.tool_name + " " + k.request_id + " " + d + " " + k.input.dump();
            }
          },
          item.kind);
      out.push_back(std::string(chat_item_kind(item)) + ":" + text);
    }
    return out;
  }
  // The lines the fake received, in order.
  static std::vector<std::string> received(const FakeAgent& fake) {
    // The log is read afresh at each call and covers each run of the fake since the log was last
    // removed.
    std::vector<std::string> out;
    for (const auto& e : fake.events("received")) out.push_back(e.value("line", ""));
    return out;
  }
  // The answers the fake got to its own requests, as compact JSON, in order.
  static std::vector<std::string> answers(const FakeAgent& fake) {
    // dump() writes the keys in alphabetical order, which is why the expected texts have "error"
    // before "id" and "id" before "result".
    std::vector<std::string> out;
    for (const auto& e : fake.events("answer")) out.push_back(e["message"].dump());
    return out;
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    return qb::testing::poll_until(done, limit);
  }
  // Counts over the whole log, so the second turn of a tab is waited for with 2. A Done item alone
  // is not enough: the tab must also be ready again before the next prompt can go out.
  bool wait_for_done(const std::string& id, size_t count = 1, std::chrono::milliseconds limit = 15s) {
    return wait_until([&] {
      size_t n = 0;
      for (const ChatItem& item : copy_of(id).chat_log) n += std::holds_alternative<ChatItem::Done>(item.kind);
      return n >= count && copy_of(id).info.status == Status::ready;
    }, limit);
  }
  size_t count_events(const std::string& id, const std::string& type) {
    size_t n = 0;
    for (const std::string& t : events.types(id)) n += t == type;
    return n;
  }
  // The last start counts, since a tab may have started its agent several times. 0 means no start
  // was logged yet.
  static pid_t agent_pid(const FakeAgent& fake) {
    auto starts = fake.events("start");
    return starts.empty() ? 0 : static_cast<pid_t>(starts.back().value("pid", 0));
  }
  // Stricter than an ended process: a zombie still answers kill, so ESRCH shows that it was reaped
  // too. A pid of 0 has to be ruled out, because kill would then address the test's own process
  // group.
  static bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

  // Made anew for each test, but kept across several use() calls in one test, so its lists cover
  // the time before and after a restart.
  std::shared_ptr<AcpGrader> grader = std::make_shared<AcpGrader>();
};

TEST_F(AcpSessions, HandshakeAndPromptsCarryExactMessages) {
  FakeAgent fake(kHandshake +
                     "expect session/prompt\n"
                     "reply {\"stopReason\":\"end_turn\",\"usage\":{\"inputTokens\":1200,\"outputTokens\":-1}}\n"
                     "expect session/prompt\n"
                     "reply {\"stopReason\":\"end_turn\"}\n",
                 "opencode");
  use(fake, grader);
  // Counts how often the hook runs. It is asked for the first prompt and not for the second, and
  // it gets the text already trimmed.
  int hook_calls = 0;
  live::AgentContext context;
  context.instructions = "Use the memory.";
  context.mcp_servers = {live::McpServer{"quillbarrow", "qb", {"memory", "mcp"}}};
  context.prompt_hook = [&](const std::string& folder, const std::string& message) -> std::optional<std::string> {
    ++hook_calls;
    EXPECT_EQ(folder, work.string());
    EXPECT_EQ(message, "fix the build");
    return "Prior work: none.";
  };
  // Both this context and the registry's own instructions have to be in place before the tab is
  // created, since the start joins them, with a blank line between, into the text for the first
  // turn.
  set_agent_context(manager, context);
  {
    auto lock = lock_registry(manager);
    manager->registry.instructions_text = "Be brief.";
  }

  SessionInfo info = create_acme();
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  EXPECT_EQ(fake.events("start").at(0)["argv"], Json::array({"acp"}));
  EXPECT_EQ(fake.events("start").at(0)["agent"], "opencode");
  live::LiveSession started = copy_of(info.id);
  EXPECT_EQ(started.engine_session, "sess-1");
  EXPECT_EQ(std::get<AgentProcess>(started.process).first_turn_text, "Be brief.\n\nUse the memory.");
  // Saved too: sessions.json is written once the change has let go of the registry.
  Json saved;
  EXPECT_TRUE(qb::testing::poll_until([&] {
    saved = Json::parse(qb::testing::read_file(data / "sessions.json"));
    // The file may have been written before the agent gave its id, so the poll waits for the field
    // and not for the file.
    return saved["sessions"][0].contains("engine_session");
  }));
  EXPECT_EQ(saved["sessions"][0]["engine_session"], "sess-1");

  {
    auto lock = lock_registry(manager);
    // Set after the handshake and under the lock. The notes go out with the next prompt and are
    // then used up: the second prompt carries nothing but its own text.
    require_session(manager->registry, info.id).pending_notes = {"`make` failed; then `make -j4` worked"};
  }
  send_prompt(manager, info.id, "  fix the build \n");
  ASSERT_TRUE(wait_for_done(info.id));
  send_prompt(manager, info.id, "and test");
  ASSERT_TRUE(wait_for_done(info.id, 2));
  EXPECT_EQ(hook_calls, 1);

  // Each source has a block of its own, in this order: instructions, the hook's text, the pending
  // notes, and the user's message last.
  const Json first_prompt = {{"id", 3},
                             {"jsonrpc", "2.0"},
                             {"method", "session/prompt"},
                             {"params",
                              {{"prompt",
                                {{{"text", "Be brief.\n\nUse the memory."}, {"type", "text"}},
                                 {{"text", "Prior work: none."}, {"type", "text"}},
                                 {{"text", live::pending_notes_text({"`make` failed; then `make -j4` worked"})}, {"type", "text"}},
                                 {{"text", "fix the build"}, {"type", "text"}}}},
                               {"sessionId", "sess-1"}}}};
  // The whole list is compared, so an extra message would fail as well. The MCP server's
  // environment also carries the id of the engine, here "acme".
  EXPECT_EQ(received(fake),
            (std::vector<std::string>{
                R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":true,)"
                R"("writeTextFile":true},"terminal":false},"clientInfo":{"name":"quillbarrow","version":"0.1.0"},"protocolVersion":1}})",
                R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" + work.string() +
                    R"(","mcpServers":[{"args":["memory","mcp"],"command":"qb","env":[{"name":"QB_AGENT_ENGINE","value":"acme"}],)"
                    R"("name":"quillbarrow"}]}})",
                first_prompt.dump(),
                R"({"id":4,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"and test","type":"text"}],"sessionId":"sess-1"}})"}));
  // The chat shows the trimmed message and none of the blocks put before it. The outputTokens of
  // -1 is no valid count and ends up as missing.
  EXPECT_EQ(shown(info.id), (std::vector<std::string>{"user:fix the build", "done:ok|-|1200|-", "user:and test",
                                                      "done:ok|-|-|-"}));
}

// Antigravity reads the instructions from the agent file of its plug-in, written before the start,
// so its first turn does not repeat them.
TEST_F(AcpSessions, AntigravityTakesTheInstructionsFromItsInstalledAgentFile) {
  FakeAgent fake(kHandshake, "agy");
  use(fake);
  // Must come before the session is created, so the agent file lands in the temporary folder and
  // not in the user's own configuration.
  env.set("AGY_CONFIG_DIR", (temp / "agy").string());
  change_settings([&](model::Settings& s) {
    // It is the engine's id that brings in the plug-in; the program behind it is still the fake.
    // create_acme() asks for "acme", so this test fills in its own arguments.
    s.engines = {model::Engine{"antigravity", "Antigravity", {fake.program().string(), "acp"}, {}, std::nullopt}};
  });
  live::AgentContext context;
  context.instructions = "Use the memory.";
  context.mcp_servers = {live::McpServer{"quillbarrow", "qb", {"memory", "mcp"}}};
  set_agent_context(manager, context);

  CreateArgs args;
  args.folder = work.string();
  args.agent = true;
  args.engine = "antigravity";
  SessionInfo info = create_session(manager, args);
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  EXPECT_TRUE(fs::exists(temp / "agy/plugins/quillbarrow/agents/quillbarrow.md"));
  live::LiveSession started = copy_of(info.id);
  EXPECT_EQ(started.engine_session, "sess-1");
  // Instructions were given, yet no first-turn text is set, because the agent file already holds
  // them.
  EXPECT_FALSE(std::get<AgentProcess>(started.process).first_turn_text);
}

TEST_F(AcpSessions, SavedIdIsOfferedToLoadAfterARestartAndAFailedLoadFallsBackToNew) {
  FakeAgent fake(kHandshake, "kiro-cli");
  use(fake, grader);
  {
    // The text lives in the registry of one manager. It is lost with the restart below and has to
    // be set again there.
    auto lock = lock_registry(manager);
    manager->registry.instructions_text = "Be brief.";
  }
  SessionInfo info = create_acme();
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));

  // The program restarts: the tab comes back stopped, with the agent's id from sessions.json.
  shutdown_sessions(manager);
  use(fake, grader);
  {
    auto lock = lock_registry(manager);
    manager->registry.instructions_text = "Be brief.";
  }
  // The new manager can know this id just from the saved file, as no agent has been started since.
  EXPECT_EQ(copy_of(info.id).engine_session, "sess-1");
  // With the old log gone, the received lines and their number belong to the next start alone. The
  // same is done before each further start.
  fs::remove(fake.log_path());
  fake.set_scenario(
      "[acp]\n"
      "expect initialize\n"
      "reply {\"agentCapabilities\":{\"loadSession\":true},\"protocolVersion\":1}\n"
      "expect session/load\n"
      "reply-error -32002 Resource not found: sess-1\n"
      "expect session/new\n"
      "reply {\"sessionId\":\"sess-2\"}\n");
  open_session(manager, info.id);
  // The id is what tells the two outcomes apart: "sess-1" was there from the beginning, and
  // "sess-2" can come just from the session/new after the failed load.
  ASSERT_TRUE(wait_until([&] { return copy_of(info.id).engine_session == "sess-2"; })) << ::testing::PrintToString(shown(info.id)) << ::testing::PrintToString(received(fake)) << ::testing::PrintToString(copy_of(info.id).info.status);
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  std::vector<std::string> lines = received(fake);
  ASSERT_EQ(lines.size(), 3u);
  // The saved id is offered first. The refused load uses up id 2, so session/new follows with id 3
  // on the same connection. mcpServers is empty because this manager was given no context.
  EXPECT_EQ(lines[1], R"({"id":2,"jsonrpc":"2.0","method":"session/load","params":{"cwd":")" + work.string() +
                          R"(","mcpServers":[],"sessionId":"sess-1"}})");
  EXPECT_EQ(lines[2], R"({"id":3,"jsonrpc":"2.0","method":"session/new","params":{"cwd":")" + work.string() +
                          R"(","mcpServers":[]}})");
  // The new session knows nothing of the earlier conversation, so the instructions have to go out
  // again.
  EXPECT_EQ(std::get<AgentProcess>(copy_of(info.id).process).first_turn_text, "Be brief.");

  // A load that works resumes the conversation: no new session, no first-turn instructions.
  fs::remove(fake.log_path());
  fake.set_scenario(
      "[acp]\n"
      "expect initialize\n"
      "reply {\"agentCapabilities\":{\"loadSession\":true},\"protocolVersion\":1}\n"
      "expect session/load\n"
      "update {\"sessionUpdate\":\"user_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"earlier \"}}\n"
      "update {\"sessionUpdate\":\"user_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"question\"}}\n"
      "reply {}\n"
      "expect session/prompt\n"
      "reply {\"stopReason\":\"end_turn\"}\n");
  // The tab still has a running agent here. Opening it again replaces that agent with one that
  // follows the new scenario.
  open_session(manager, info.id);
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  // The resumed conversation has had its instructions already.
  EXPECT_FALSE(std::get<AgentProcess>(copy_of(info.id).process).first_turn_text);
  send_prompt(manager, info.id, "go on");
  ASSERT_TRUE(wait_for_done(info.id));
  lines = received(fake);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"go on","type":"text"}],"sessionId":"sess-2"}})");
  // The two replayed chunks form one message, "earlier " + "question". The log starts with what
  // the agent replays, so nothing from before the restart is left in it.
  EXPECT_EQ(shown(info.id), (std::vector<std::string>{"user:earlier question", "user:go on", "done:ok|-|-|-"}));

  // loadSession given as a text is no promise: straight to a new session.
  fs::remove(fake.log_path());
  fake.set_scenario(
      "[acp]\n"
      "expect initialize\n"
      "reply {\"agentCapabilities\":{\"loadSession\":\"true\"},\"protocolVersion\":1}\n"
      "expect session/new\n"
      "reply {\"sessionId\":\"sess-3\"}\n");
  open_session(manager, info.id);
  ASSERT_TRUE(wait_until([&] { return copy_of(info.id).engine_session == "sess-3"; }));
  // Just initialize and session/new: a session/load in between would make it 3.
  EXPECT_EQ(received(fake).size(), 2u);
}

TEST_F(AcpSessions, UpdatesAreMergedIntoChatItems) {
  // Each update stands for one rule. Neighbouring text chunks join and a plan ends that text, so
  // "Listing." starts a new item. A tool call that has completed ignores a second announcement of
  // the same id. An update for the unknown "c2" creates the call by itself. Thoughts and unknown
  // notifications leave no trace.
  FakeAgent fake(kHandshake +
                     "expect session/prompt\n"
                     "update {\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"Let me \"}}\n"
                     "update {\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"look.\"}}\n"
                     "update {\"sessionUpdate\":\"plan\",\"entries\":[{\"content\":\"list\",\"priority\":\"high\",\"status\":\"completed\"},"
                     "{\"content\":\"grep\",\"priority\":\"low\",\"status\":\"pending\"}]}\n"
                     "update {\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"Listing.\"}}\n"
                     "update {\"sessionUpdate\":\"tool_call\",\"toolCallId\":\"c1\",\"title\":\"Run\",\"kind\":\"execute\",\"status\":\"pending\"}\n"
                     "update {\"sessionUpdate\":\"tool_call_update\",\"toolCallId\":\"c1\",\"rawInput\":{\"command\":\"ls\"},\"status\":\"in_progress\"}\n"
                     "update {\"sessionUpdate\":\"tool_call_update\",\"toolCallId\":\"c1\",\"status\":\"completed\","
                     "\"content\":[{\"type\":\"content\",\"content\":{\"type\":\"text\",\"text\":\"a.txt\"}}]}\n"
                     "update {\"sessionUpdate\":\"tool_call\",\"toolCallId\":\"c1\",\"title\":\"Run again\",\"status\":\"pending\"}\n"
                     "update {\"sessionUpdate\":\"tool_call_update\",\"toolCallId\":\"c2\",\"title\":\"Grep\",\"kind\":\"search\",\"status\":\"failed\"}\n"
                     "update {\"sessionUpdate\":\"agent_thought_chunk\",\"content\":{\"type\":\"text\",\"text\":\"hmm\"}}\n"
                     "update {\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"Done.\"}}\n"
                     "emit {\"jsonrpc\":\"2.0\",\"method\":\"session/notice\",\"params\":{}}\n"
                     "reply {\"stopReason\":\"end_turn\"}\n",
                 "agy");
  SessionInfo info = after_one_prompt(fake, "list files");
  // Completed plan entries get "[x]" and the others "[ ]". The kind of a tool goes into its input
  // as "_kind", next to the raw input that came with a later update. "c2" failed without any
  // content, hence the empty result marked as an error.
  EXPECT_EQ(shown(info.id), (std::vector<std::string>{
                                "user:list files", "text:Let me look.", "text:Plan:\n- [x] list\n- [ ] grep",
                                "text:Listing.", R"(tool_use:Run {"_kind":"execute","command":"ls"})", "tool_result:a.txt",
                                R"(tool_use:Grep {"_kind":"search"})", "tool_result: (error)", "text:Done.",
                                "done:ok|-|-|-"}));
  // One chat_update for the second chunk, one for the raw input merged into "Run".
  EXPECT_EQ(count_events(info.id, "chat_update"), 2u);
  // One event for each of the ten items above, while changes to an existing item are counted as
  // chat_update.
  EXPECT_EQ(count_events(info.id, "chat"), 10u);
}

TEST_F(AcpSessions, PermissionsAreAnsweredByTheUserTheGradingOrAnInterrupt) {
  // The first request waits for the user, the second is named Bash and is denied by the grader,
  // and the third is sent without waiting for its answer. That leaves the fake free to take the
  // session/cancel while the request is still open.
  FakeAgent fake(kHandshake +
                     "expect session/prompt\n"
                     "update {\"sessionUpdate\":\"tool_call\",\"toolCallId\":\"c1\",\"title\":\"Edit a.txt\",\"kind\":\"edit\","
                     "\"status\":\"pending\",\"rawInput\":{\"path\":\"a.txt\"}}\n"
                     "request session/request_permission {\"toolCall\":{\"toolCallId\":\"c1\",\"title\":\"Edit a.txt\","
                     "\"kind\":\"edit\",\"status\":\"pending\"}," + kOptions + "}\n"
                     "request session/request_permission {\"toolCall\":{\"toolCallId\":\"c2\",\"title\":\"Bash\",\"kind\":\"execute\","
                     "\"rawInput\":{\"command\":\"rm -rf /\"}}," + kOptions + "}\n"
                     "request-nowait session/request_permission {\"toolCall\":{\"toolCallId\":\"c3\",\"title\":\"Edit b.txt\","
                     "\"kind\":\"edit\"}," + kOptions + "}\n"
                     "expect session/cancel\n"
                     "await\n"
                     "reply {\"stopReason\":\"cancelled\"}\n",
                 "grok");
  // grok's protocol server is `grok agent stdio`.
  use(fake, grader);
  // use() gives the arguments of opencode, so they are replaced before the tab is created.
  change_settings([&](model::Settings& s) { s.engines[0].acp = {fake.program().string(), "agent", "stdio"}; });
  SessionInfo info = create_acme();
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  send_prompt(manager, info.id, "edit");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::waiting));
  // The request is named by the agent's own JSON id, written as text.
  answer_permission(manager, info.id, "0", Decision::allow);
  // Six items are the prompt, the tool call, the user's permission, the Bash permission with its
  // notice, and the third permission. Waiting for the status alone could still see it as the first
  // request left it.
  ASSERT_TRUE(wait_until([&] { return copy_of(info.id).chat_log.size() == 6; }));
  ASSERT_TRUE(wait_until([&] { return copy_of(info.id).info.status == Status::waiting; }));
  // Does two things for the open request: it is answered as cancelled, and the agent is told to
  // end the turn.
  interrupt_session(manager, info.id);
  ASSERT_TRUE(wait_for_done(info.id));

  // A plain allow picks the allow_once option and a denial the reject_once one. The interrupted
  // request gets the outcome "cancelled", which names no option.
  EXPECT_EQ(answers(fake),
            (std::vector<std::string>{R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow","outcome":"selected"}}})",
                                      R"({"id":1,"jsonrpc":"2.0","result":{"outcome":{"optionId":"reject","outcome":"selected"}}})",
                                      R"({"id":2,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"}));
  std::vector<std::string> lines = received(fake);
  // The cancel is a notification, so it has no id and no reply is due. Its place among the lines
  // is left open.
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-1"}})"),
            lines.end());
  // The first request came without input of its own and shows the path of the earlier tool call
  // with the same id, "c1". A turn cancelled by the user ends as ok with "Stopped.", not as an
  // error.
  EXPECT_EQ(shown(info.id),
            (std::vector<std::string>{"user:edit", R"(tool_use:Edit a.txt {"_kind":"edit","path":"a.txt"})",
                                      R"(permission:Edit a.txt 0 allow {"_kind":"edit","path":"a.txt"})",
                                      R"(permission:Bash 1 deny {"_kind":"execute","command":"rm -rf /"})",
                                      "notice:Denied Bash: not in this folder.",
                                      R"(permission:Edit b.txt 2 deny {"_kind":"edit"})", "notice:Stopped.",
                                      "done:ok|Stopped.|-|-"}));
  std::lock_guard lock(grader->mutex);
  // The user's answer is reported to the grading, while its own denial of request 1 is not sent
  // back to it.
  EXPECT_EQ(grader->answered, (std::vector<std::string>{info.id + " 0 allow"}));
  // Just the request that the interrupt ended is withdrawn.
  EXPECT_EQ(grader->forgotten, (std::vector<std::string>{info.id + " 2"}));
}

TEST_F(AcpSessions, FileRequestsAreServedInTheSessionFolderAsTheGradingAllows) {
  qb::testing::write_file(work / "notes.txt", "one\ntwo\nthree");
  // Covers a read of part of a file, refusals by path, writes of both grades and a method the
  // client does not offer. After the change of mode, the second turn repeats the writes of both
  // grades.
  FakeAgent fake(kHandshake +
                     "expect session/prompt\n"
                     "request fs/read_text_file {\"path\":\"notes.txt\",\"line\":2,\"limit\":1}\n"
                     "request fs/read_text_file {\"path\":\"protected/key\"}\n"
                     "request fs/write_text_file {\"path\":\"out/new.txt\",\"content\":\"new\\n\"}\n"
                     "request fs/write_text_file {\"path\":\"run.sh\",\"content\":\"echo\"}\n"
                     "request fs/write_text_file {\"path\":\"protected/key\",\"content\":\"x\"}\n"
                     "request terminal/create {\"command\":\"ls\"}\n"
                     "emit {\"jsonrpc\":\"2.0\",\"id\":\"s7\",\"method\":\"fs/read_text_file\",\"params\":{\"sessionId\":\"sess-1\"}}\n"
                     "reply {\"stopReason\":\"end_turn\"}\n"
                     "expect session/prompt\n"
                     "request fs/write_text_file {\"path\":\"run2.sh\",\"content\":\"echo\"}\n"
                     "request fs/write_text_file {\"path\":\"ok.txt\",\"content\":\"fine\"}\n"
                     "reply {\"stopReason\":\"end_turn\"}\n",
                 "opencode");
  // The first turn runs in the default mode, where the grade 4 write of run.sh goes through.
  SessionInfo info = after_one_prompt(fake, "files");
  // From here on nobody is asked. The grade 4 write of run2.sh is refused with the grader's
  // reason, and the grade 1 write of ok.txt is done.
  change_settings([](model::Settings& s) { s.permissions = grading::Mode::autonomous; });
  send_prompt(manager, info.id, "more files");
  ASSERT_TRUE(wait_for_done(info.id, 2));

  const std::string w = work.string();
  EXPECT_EQ(answers(fake),
            (std::vector<std::string>{
                R"({"id":0,"jsonrpc":"2.0","result":{"content":"two"}})",
                R"({"error":{"code":-32603,"message":"Quillbarrow refused: )" + w +
                    R"j(/protected/key is protected (agent and Quillbarrow settings, keys, memory)"},"id":1,"jsonrpc":"2.0"})j",
                R"({"id":2,"jsonrpc":"2.0","result":{}})",
                R"({"id":3,"jsonrpc":"2.0","result":{}})",
                R"({"error":{"code":-32603,"message":"Quillbarrow refused: )" + w +
                    R"j(/protected/key is protected (agent and Quillbarrow settings, keys, memory)"},"id":4,"jsonrpc":"2.0"})j",
                R"({"error":{"code":-32601,"message":"terminal/create is not supported"},"id":5,"jsonrpc":"2.0"})",
                // A request with a string id is answered with that id (a read without a path).
                R"({"error":{"code":-32603,"message":"no path"},"id":"s7","jsonrpc":"2.0"})",
                R"({"error":{"code":-32603,"message":"Quillbarrow refused: writes )" + w +
                    R"(/run2.sh outside the project"},"id":6,"jsonrpc":"2.0"})",
                R"({"id":7,"jsonrpc":"2.0","result":{}})"}));
  // The folder "out" did not exist before, so the write has to create it.
  EXPECT_EQ(qb::testing::read_file(work / "out" / "new.txt"), "new\n");
  EXPECT_EQ(qb::testing::read_file(work / "run.sh"), "echo");
  EXPECT_EQ(qb::testing::read_file(work / "ok.txt"), "fine");
  EXPECT_FALSE(fs::exists(work / "run2.sh"));
  // A refused write must not leave its parent folder behind either.
  EXPECT_FALSE(fs::exists(work / "protected"));
  // One event for each write that was carried out: new.txt, run.sh and ok.txt. Reads and refusals
  // send none.
  EXPECT_EQ(count_events(info.id, "files"), 3u);
}

// An agent's read of a FIFO nobody writes to, a device or a folder is answered with an error at
// once, and the requests after it are served as usual: nothing blocks the session's handler.
TEST_F(AcpSessions, FileReadsOfAnythingButARegularFileAreRefusedAtOnce) {
  qb::testing::write_file(work / "notes.txt", "one\ntwo\nthree");
  // A plain open of a FIFO for reading blocks until somebody opens it for writing, and here nobody
  // does.
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  fs::create_directories(work / "sub");
  // The limit of one line would not help with /dev/zero, which has no line breaks and no end. The
  // last request shows that the handler still works after three refusals.
  FakeAgent fake(kHandshake +
                     "expect session/prompt\n"
                     "request fs/read_text_file {\"path\":\"pipe\"}\n"
                     "request fs/read_text_file {\"path\":\"/dev/zero\",\"limit\":1}\n"
                     "request fs/read_text_file {\"path\":\"sub\"}\n"
                     "request fs/read_text_file {\"path\":\"notes.txt\",\"line\":3}\n"
                     "reply {\"stopReason\":\"end_turn\"}\n",
                 "opencode");
  SessionInfo info = after_one_prompt(fake, "files");
  const std::string w = work.string();
  EXPECT_EQ(answers(fake),
            (std::vector<std::string>{
                R"({"error":{"code":-32603,"message":"reading )" + w + R"(/pipe: not a regular file"},"id":0,"jsonrpc":"2.0"})",
                R"({"error":{"code":-32603,"message":"reading /dev/zero: not a regular file"},"id":1,"jsonrpc":"2.0"})",
                R"({"error":{"code":-32603,"message":"reading )" + w + R"(/sub: not a regular file"},"id":2,"jsonrpc":"2.0"})",
                R"({"id":3,"jsonrpc":"2.0","result":{"content":"three"}})"}));
}

TEST_F(AcpSessions, WithoutAGraderFileAccessIsNotAvailableYet) {
  FakeAgent fake(kHandshake +
                     "expect session/prompt\n"
                     "request fs/read_text_file {\"path\":\"notes.txt\"}\n"
                     "request fs/write_text_file {\"path\":\"a.txt\",\"content\":\"x\"}\n"
                     "reply {\"stopReason\":\"end_turn\"}\n",
                 "opencode");
  // No grader is passed, so the default grading decides, and it refuses reads and writes alike.
  use(fake);
  SessionInfo info = create_acme();
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  send_prompt(manager, info.id, "files");
  ASSERT_TRUE(wait_for_done(info.id));
  const std::string refused =
      R"({"code":-32603,"message":"Quillbarrow refused: file access by agents is not available yet"})";
  EXPECT_EQ(answers(fake), (std::vector<std::string>{R"({"error":)" + refused + R"(,"id":0,"jsonrpc":"2.0"})",
                                                     R"({"error":)" + refused + R"(,"id":1,"jsonrpc":"2.0"})"}));
  // The refusal must come before the file is created.
  EXPECT_FALSE(fs::exists(work / "a.txt"));
}

TEST_F(AcpSessions, TurnsEndWithTheirStopReasonAndAnExitNamesTheEngine) {
  // Four turns end with a reply and leave the agent running. In the fifth it exits while the
  // prompt is still open.
  FakeAgent fake(kHandshake +
                     "expect session/prompt\nreply {\"stopReason\":\"max_tokens\"}\n"
                     "expect session/prompt\nreply {\"stopReason\":\"refusal\"}\n"
                     "expect session/prompt\nreply-error -32603 Internal error\n"
                     "expect session/prompt\nreply {\"stopReason\":\"max_turn_requests\",\"usage\":{\"inputTokens\":5,\"outputTokens\":6}}\n"
                     "expect session/prompt\nstderr boom\nexit 1\n",
                 "npx");
  use(fake, grader);
  change_settings([&](model::Settings& s) { s.engines[0].acp = {fake.program().string(), "-y", "@zed-industries/codex-acp"}; });
  SessionInfo info = create_acme();
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  // The turn number is also the number of Done items so far, so each round waits for its own turn
  // to end.
  for (size_t turn = 1; turn <= 4; ++turn) {
    send_prompt(manager, info.id, "go " + std::to_string(turn));
    ASSERT_TRUE(wait_for_done(info.id, turn)) << turn;
  }
  send_prompt(manager, info.id, "go 5");
  // The tab does not become ready again after this turn, so wait_for_done() would run into its
  // limit.
  ASSERT_TRUE(events.wait_for_status(info.id, Status::exited));
  // Stop reasons are shown with spaces for underscores, and token counts are kept even when the
  // turn ends in an error. At the exit the open turn is closed first. The notice follows with the
  // exit code and what the agent wrote to stderr.
  EXPECT_EQ(shown(info.id),
            (std::vector<std::string>{"user:go 1", "done:error|Stopped: max tokens|-|-", "user:go 2",
                                      "done:error|Stopped: refusal|-|-", "user:go 3", "done:error|Internal error|-|-",
                                      "user:go 4", "done:error|Stopped: max turn requests|5|6", "user:go 5",
                                      "done:error|the agent exited|-|-", "notice:Acme exited with code 1.\n\nboom"}));
  // A tab whose agent has exited holds no process any more, so there is nothing left to stop.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(copy_of(info.id).process));
}

TEST_F(AcpSessions, FailedStartsAreShownInTheTab) {
  // An empty scenario goes with a program that does not exist. In the other cases the fake is
  // started and goes wrong at one step of the handshake.
  struct Case {
    std::string scenario;
    std::optional<std::string> program;  // instead of the fake
    std::string notice;
  };
  // "reply {}" to initialize is accepted, as the cases with it get as far as session/new. The id
  // "../../x" is text but is refused for its form. Most scenarios finish with "hang", so the agent
  // would live on if the failed start did not end it.
  const std::vector<Case> cases = {
      {"", "/nonexistent/bin/grok", "Could not start the agent: Acme is not installed (/nonexistent/bin/grok not found)"},
      {"[acp]\nexpect initialize\nreply-error -32000 Authentication required\nhang\n", std::nullopt,
       "Could not start Acme: initialize: Authentication required"},
      {"[acp]\nexpect initialize\nreply {}\nexpect session/new\nreply {\"modes\":{}}\nhang\n", std::nullopt,
       "Could not start Acme: the agent gave no session id"},
      {"[acp]\nexpect initialize\nreply {}\nexpect session/new\nreply {\"sessionId\":\"../../x\"}\nhang\n", std::nullopt,
       "Could not start Acme: the agent gave an unusable session id"},
      {"[acp]\nexpect initialize\nclose-stdout\nhang\n", std::nullopt,
       "Could not start Acme: initialize: the agent exited"},
  };
  for (const Case& c : cases) {
    FakeAgent fake(c.scenario.empty() ? "[acp]\n" : c.scenario, "opencode");
    use(fake, grader);
    // Replaces the program after use(), which had set the fake.
    if (c.program) change_settings([&](model::Settings& s) { s.engines[0].acp = {*c.program, "agent", "stdio"}; });
    const auto started = std::chrono::steady_clock::now();
    SessionInfo info = create_acme();
    ASSERT_TRUE(events.wait_for_status(info.id, Status::exited)) << c.notice;
    // A failed start must show up by itself, without running into a long timeout on the hanging
    // agent.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(shown(info.id).back(), "notice:" + c.notice);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(copy_of(info.id).process));
    // A program that was not found has left no process to look for.
    if (!c.program) {
      ASSERT_TRUE(fake.wait_for("start"));
      EXPECT_TRUE(wait_until([&] { return process_gone(agent_pid(fake)); })) << c.notice;
    }
  }
}

TEST_F(AcpSessions, LostHandOversKillTheNewAgent) {
  // The fake never answers, so its tab stays in the handshake and keeps the current generation
  // during the whole test.
  FakeAgent fake("[acp]\nhang\n", "opencode");
  use(fake, grader);
  SessionInfo info = create_acme();
  ASSERT_TRUE(fake.wait_for("start"));
  uint64_t generation = 0;
  {
    auto lock = lock_registry(manager);
    generation = require_session(manager->registry, info.id).generation;
  }
  // A start that lost the race against a newer one, and one for a tab that is gone: each new
  // agent notes its pid if it gets that far, and is gone (killed and reaped) once the start returns,
  // so what it wrote is there by then.
  const fs::path pid_file = work / "pid";
  // `exec` turns the shell into sleep under the same pid, so the number written by `echo $$` stays
  // the right one.
  const AcpCommand command{"/bin/sh", {"-c", "echo $$ > " + pid_file.string() + "; exec sleep 30"}, {}, "Acme"};
  auto check_gone = [&] {
    if (!fs::exists(pid_file)) return;  // killed before it could write
    const std::string text = qb::testing::read_file(pid_file);
    // The shell creates the file before it writes the number, so a kill between the two leaves it
    // empty. The braces keep the macro's own if and else apart from this one.
    if (!text.empty()) { EXPECT_TRUE(process_gone(std::stoi(text))); }
    fs::remove(pid_file);
  };
  // One generation back is what a start holds when a newer one has taken its place. It must end
  // its own agent and return without an error.
  start_acp_engine(manager, info.id, generation - 1, work, command);
  check_gone();
  // Here the tab cannot be found, so the error reaches the caller, but the new agent must be gone
  // just the same.
  EXPECT_EQ(qb::testing::error_chain_of([&] { start_acp_engine(manager, "no-such-tab", 1, work, command); }),
            "no session no-such-tab");
  check_gone();
  // The agent that owns the tab is untouched: it is still registered, and its process is alive.
  EXPECT_TRUE(std::holds_alternative<AgentProcess>(copy_of(info.id).process));
  EXPECT_FALSE(process_gone(agent_pid(fake)));
}

// The peak memory of this process so far, in KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // "VmHWM:" has six characters. stol skips the blanks after it and stops before the unit, so
    // "VmHWM:   1234 kB" gives 1234.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  // Without that line in the file, the result is 0.
  return 0;
}

TEST_F(AcpSessions, GarbageInvalidTextAndHugeLinesAreSkipped) {
  // 209715200 bytes are 200 MiB, and no line break comes before the "raw \n" after them, so they
  // form a single line. The valid update behind it shows that reading picks up again at the next
  // line.
  FakeAgent fake(kHandshake +
                     "expect session/prompt\n"
                     "raw not json at all\\n\n"
                     "raw \\xff\\xfe{\"jsonrpc\":\"2.0\",\"method\":\"session/update\"}\\n\n"
                     "raw [1,2]\\n\\n\n"
                     "flood 209715200\n"
                     "raw \\n\n"
                     "update {\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"still here\"}}\n"
                     "reply {\"stopReason\":\"end_turn\"}\n",
                 "opencode");
  use(fake, grader);
  SessionInfo info = create_acme();
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  // The peak never falls, so it is taken after the start, and the difference covers just this
  // turn.
  const long before = peak_rss_kib();
  send_prompt(manager, info.id, "talk");
  // 200 MiB go through the pipe first: on a loaded machine that alone can take many seconds.
  ASSERT_TRUE(wait_for_done(info.id, 1, 90s));
  EXPECT_EQ(shown(info.id), (std::vector<std::string>{"user:talk", "text:still here", "done:ok|-|-|-"}));
  // 150 * 1024 KiB are 150 MiB, less than the 200 MiB line. Keeping the whole line in memory would
  // break the limit. The fake's own memory does not count, as it is another process.
  EXPECT_LT(peak_rss_kib() - before, 150 * 1024);
}

TEST_F(AcpSessions, SilentOrEndlessAgentsEndWithTheirTab) {
  // It takes the handshake's first request and never answers.
  FakeAgent fake("[acp]\nexpect initialize\nhang\n", "opencode");
  use(fake, grader);
  SessionInfo info = create_acme();
  // Once the first request has arrived, the session is surely in the middle of its handshake.
  ASSERT_TRUE(fake.wait_for("received"));
  EXPECT_EQ(copy_of(info.id).info.status, Status::starting);
  // A prompt is turned down while the tab is starting; it is not kept for later.
  EXPECT_THROW(send_prompt(manager, info.id, "hello?"), Error);
  const auto started = std::chrono::steady_clock::now();
  close_session(manager, info.id);
  // Closing must not wait for the reply to initialize, which never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Checked without polling: the agent has to be killed and reaped by the time close_session
  // returns.
  EXPECT_TRUE(process_gone(agent_pid(fake)));
}

TEST_F(AcpSessions, APromptAfterTheOutputEndedFailsAtOnce) {
  FakeAgent fake(kHandshake + "close-stdout\nhang\n", "opencode");
  use(fake, grader);
  SessionInfo info = create_acme();
  // The output closes right after the handshake, so the test waits for the saved id, which stays,
  // and not for a status that may pass.
  ASSERT_TRUE(wait_until([&] { return copy_of(info.id).engine_session.has_value(); }));
  // The output is closed while the agent still reads: nothing could ever answer.
  // (A prompt sent before the reader saw the end is failed by it instead: its turn ends with the
  // same text.)
  ASSERT_TRUE(wait_until(
      [&] { return qb::testing::error_chain_of([&] { send_prompt(manager, info.id, "anyone?"); }) == "the agent exited"; },
      5s));
  // A failed prompt must not leave the tab waiting for a turn that cannot end.
  EXPECT_NE(copy_of(info.id).info.status, Status::busy);
}

}  // namespace
}  // namespace qb::session::runtime::test

namespace qb::session::runtime::test {
namespace {

TEST_F(AcpSessions, KiroPermissionsTakeTheirInputFromItsMeta) {
  // The tool call has neither a kind nor a raw input, so both have to come from the "_meta" part.
  // Its title is "Reading notes" and not the grader's "Read notes", so the question goes to the
  // user.
  FakeAgent fake(kHandshake +
                     "expect session/prompt\n"
                     "request session/request_permission {\"toolCall\":{\"toolCallId\":\"k1\",\"title\":\"Reading notes\"},"
                     "\"_meta\":{\"kiro\":{\"toolId\":\"fs_read\",\"consent\":{\"resource\":\"docs/notes.md\","
                     "\"workspaceRoot\":\"/w\"}}}," + kOptions + "}\n"
                     "reply {\"stopReason\":\"end_turn\"}\n",
                 "kiro-cli");
  use(fake, grader);
  SessionInfo info = create_acme();
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  send_prompt(manager, info.id, "read");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::waiting));
  answer_permission(manager, info.id, "0", Decision::deny);
  ASSERT_TRUE(wait_for_done(info.id));
  EXPECT_EQ(answers(fake), (std::vector<std::string>{
                               R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"optionId":"reject","outcome":"selected"}}})"}));
  // "fs_read" becomes the kind "read", and the path is the workspace root joined with the
  // resource: "/w" and "docs/notes.md". Index 1 is the item right after the prompt, as no tool
  // call was announced.
  EXPECT_EQ(shown(info.id)[1], R"(permission:Reading notes 0 deny {"_kind":"read","path":"/w/docs/notes.md"})");
}

// The official SDK's agent checks every message our client sends (see acp_sdk_agent.mjs).
class AcpSdkAgent : public AcpSessions {
 protected:
  // The request id of the first open permission item.
  std::string open_request(const std::string& id) {
    // An empty text means that nothing is open, which lets a test poll for the next request.
    for (const ChatItem& item : copy_of(id).chat_log) {
      auto* p = std::get_if<ChatItem::Permission>(&item.kind);
      if (p && !p->decision) return p->request_id;
    }
    return "";
  }
};

TEST_F(AcpSdkAgent, AcceptsEveryMessageOfOurs) {
  const fs::path log = temp / "sdk.jsonl";
  env.set("QB_NODE_MODULES", qb::testing::node_modules().string());
  env.set("ACP_SDK_LOG", log.string());
  qb::testing::write_file(work / "notes.txt", "one\ntwo\nthree");
  // use() needs a fake for its environment, but the engine list is replaced below, so this one is
  // not started.
  FakeAgent unused("[acp]\n", "opencode");
  use(unused, grader);
  const std::string script = (qb::testing::source_dir() / "tests" / "fakes" / "acp_sdk_agent.mjs").string();
  change_settings([&](model::Settings& s) { s.engines = {model::Engine{"sdk", "SDK agent", {"node", script}, {}, std::nullopt}}; });
  live::AgentContext context;
  context.instructions = "Use the memory.";
  context.mcp_servers = {live::McpServer{"quillbarrow", "qb", {"memory", "mcp"}}};
  set_agent_context(manager, context);

  CreateArgs args;
  args.folder = work.string();
  args.agent = true;
  args.engine = "sdk";
  SessionInfo info = create_session(manager, args);
  // Starting node and loading the SDK can take a while, hence the longer limit. On failure the
  // chat log is printed, since a failed start leaves its reason there.
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready, 30s)) << ::testing::PrintToString(shown(info.id));
  send_prompt(manager, info.id, "edit the file");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::waiting));
  // This agent chooses its own request ids, so the id is read from the chat and not written down
  // here.
  answer_permission(manager, info.id, open_request(info.id), Decision::allow);
  ASSERT_TRUE(wait_for_done(info.id));
  // The text shows both directions at work: "two" was read from notes.txt through the client, and
  // the file was written through it.
  EXPECT_EQ(qb::testing::read_file(work / "out" / "sdk.txt"), "saw two\n");

  send_prompt(manager, info.id, "once more");
  // The first permission has been decided, so an open one can just be that of the second turn.
  ASSERT_TRUE(wait_until([&] { return !open_request(info.id).empty(); }));
  interrupt_session(manager, info.id);
  ASSERT_TRUE(wait_for_done(info.id, 2));
  EXPECT_EQ(shown(info.id).back(), "done:ok|Stopped.|-|-");

  // Started again, the tab resumes the SDK agent's session.
  open_session(manager, info.id);
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready, 30s));
  // The log is rebuilt from what the agent replays; the two turns above are gone from it.
  EXPECT_EQ(shown(info.id), (std::vector<std::string>{"user:earlier question"}));

  std::vector<std::string> handled;
  // The log was not removed in between, so it holds the events of both runs of the agent, one JSON
  // object per line.
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const Json event = Json::parse(line);
    const std::string kind = event["event"];
    if (kind == "request" || kind == "notification") handled.push_back(event["method"]);
    if (kind == "answer") {
      // The agent's own check of each answer it got from the client. The line is printed on
      // failure to show which one was wrong.
      EXPECT_TRUE(event["valid"].get<bool>()) << line;
      handled.push_back("answer " + event["method"].get<std::string>());
    }
    EXPECT_NE(kind, "failed") << line;
  }
  // The second run goes from initialize straight to session/load, so the tab was resumed and no
  // new session was made. The interrupted permission also got a valid answer, after the cancel.
  EXPECT_EQ(handled, (std::vector<std::string>{"initialize", "session/new", "session/prompt",
                                               "answer session/request_permission", "answer fs/read_text_file",
                                               "answer fs/write_text_file", "session/prompt", "session/cancel",
                                               "answer session/request_permission", "initialize", "session/load"}));
}

}  // namespace
}  // namespace qb::session::runtime::test
