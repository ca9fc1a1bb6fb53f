// Claude Code through the whole runtime, with the fake `claude` found through the settings: chat
// mode (the transcript loaded, the exact lines written to it, its items, permissions answered by
// the user and by a scripted grader, notes delivered once, interrupt, the exit notice), terminal
// mode (menus read off the screen and answered with arrows) and automatic titles.
#include <regex>
#include <thread>

#include "fakes/fake_agent.hpp"
#include "platform/text/text.hpp"
#include "session/agents/claude/stream.hpp"
#include "session/live/observation_notes.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/interrupt_close.hpp"
#include "session/runtime/lifecycle.hpp"
#include "session/runtime/permission_answers.hpp"
#include "session/runtime/questions.hpp"
#include "session/runtime/runtime_fixture.hpp"
#include "testing/own_tasks.hpp"
#include "testing/poll.hpp"

namespace qb::session::runtime::test {
namespace {
namespace fs = std::filesystem;
using qb::testing::FakeAgent;

// Grades Bash requests with a denial and leaves the rest to the user; remembers what it saw.
class ScriptedGrading : public live::Grading {
 public:
  // Records the request before deciding, so `graded` also holds the requests it leaves to the
  // user. With the requests of the end-to-end test, p1 (Bash) gets a denial here and p2 (Edit)
  // gets nullopt, which keeps p2 open until the test answers it.
  std::optional<live::AutomaticAnswer> permission_notice(const live::PermissionSource& source,
                                                   const ChatItem::Permission& request) override {
    std::lock_guard lock(mutex);
    graded.push_back(source.session_id + " " + request.request_id);
    if (request.tool_name == "Bash") return live::AutomaticAnswer{Decision::deny, "Denied Bash: not in this folder."};
    return std::nullopt;
  }
  // The end-to-end test expects just p2 in `answered`: a denial that came from permission_notice
  // is not reported back here, an answer from the user is.
  void record_permission_answer(const std::string& session_id, const std::string& request_id,
                                Decision decision) override {
    std::lock_guard lock(mutex);
    answered.push_back(session_id + " " + request_id + " " + std::string(words_of(decision)));
  }
  void forget_permission_request(const std::string&, const std::string&) override {}
  // Any decision other than deny reads as "allow". It is static so that shown() can word a
  // decision without a grader at hand.
  static std::string_view words_of(Decision d) { return d == Decision::deny ? "deny" : "allow"; }

  // Guards both vectors, since the runtime calls the grader while a test may be reading. A test
  // that looks at them has to take it as well.
  std::mutex mutex;
  std::vector<std::string> graded, answered;
};

// A test builds its fake, calls use(), and then creates sessions; a session made before use()
// would belong to the manager that use() shuts down. In chat mode the first session in a folder
// stops at the trust question until the test answers it.
class ClaudeSessions : public RuntimeTest {
 protected:
  ClaudeSessions() {
    // Keeps Claude's configuration inside the test's temp folder, so the transcripts found are
    // those written by write_transcript and not the ones of whoever runs the tests.
    config = temp / "claude-config";
    fs::create_directories(config / "projects" / "-work");
    env.set("CLAUDE_CONFIG_DIR", config.string());
    // nullopt removes the variable, so a value from the shell that runs the tests does not reach
    // the runtime or the fake.
    env.set("CLAUDE_CODE_EFFORT_LEVEL", std::nullopt);
  }

  // Reloads the runtime with the grader, the fake as `claude` and the mode.
  void use(FakeAgent& fake, Mode mode) {
    // The fake's variables go into this process's environment before the load, so that whatever
    // the new runtime starts inherits them. Each entry must carry a value, because it is
    // dereferenced unchecked.
    for (const auto& [name, value] : fake.env()) env.set(name, *value);
    // The old runtime is shut down before its manager is replaced. The grader goes in through the
    // load options, which is why a reload is needed at all, and the settings are changed last
    // because they have to land in the new manager.
    shutdown_sessions(manager);
    LoadOptions options;
    options.grading = grading;
    manager = load(std::move(options));
    change_settings([&](model::Settings& s) {
      s.claude_path = fake.program().string();
      s.mode = mode;
    });
  }
  // The returned info is a snapshot from the moment of creation. Its id stays good, but a later
  // status, title or prompt has to be asked for through session_info.
  SessionInfo create_agent() {
    CreateArgs args;
    args.folder = work.string();
    args.agent = true;
    return create_session(manager, args);
  }
  // The text is the whole content of the file, so a test that wants a grown transcript passes the
  // old text again with more behind it, as in `line + line`. The file name is the session id.
  void write_transcript(const std::string& id, const std::string& text) {
    qb::testing::write_file(config / "projects" / "-work" / (id + ".jsonl"), text);
  }
  // Returns a copy made under the registry lock. Callers can walk it at leisure while the runtime
  // goes on adding items to the real log; a reference would outlive the lock.
  std::vector<ChatItem> chat_log(const std::string& id) {
    auto lock = lock_registry(manager);
    return require_session(manager->registry, id).chat_log;
  }
  // The kinds of the chat log, with each item's main text: "user:fix it", "done:17", ...
  std::vector<std::string> shown(const std::string& id) {
    std::vector<std::string> out;
    for (const ChatItem& item : chat_log(id)) {
      // The kinds are told apart at compile time, so each branch reads just the fields its own
      // kind has. The last branch takes whatever is left and needs `tool_name` and `decision`, so
      // a new kind without them stops the build here.
      std::string text = std::visit(
          [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, ChatItem::User> || std::is_same_v<K, ChatItem::Text> ||
                          std::is_same_v<K, ChatItem::Notice>) {
              return k.text;
            } else if constexpr (std::is_same_v<K, ChatItem::ToolUse>) {
              return k.name;
            } else if constexpr (std::is_same_v<K, ChatItem::ToolResult>) {
              return k.content;
            } else if constexpr (std::is_same_v<K, ChatItem::Done>) {
              // A result without a token count shows as "done:0". With kResult it is "done:17".
              return std::to_string(k.input_tokens.value_or(0));
            } else {
              // A request still open shows as "permission:Edit", an answered one as
              // "permission:Edit allow".
              return k.tool_name + (k.decision ? " " + std::string(ScriptedGrading::words_of(*k.decision)) : "");
            }
          },
          item.kind);
      out.push_back(std::string(chat_item_kind(item)) + ":" + text);
    }
    return out;
  }
  // The lines the fake read on its standard input.
  std::vector<std::string> lines_read(const FakeAgent& fake) {
    std::vector<std::string> out;
    // An input event without a "line" field gives an empty string instead of throwing; terminal
    // mode logs "bytes" in its place.
    for (const auto& e : fake.events("input")) out.push_back(e.value("line", ""));
    return out;
  }
  // Asks the event log itself, so it belongs outside the predicates given to events.wait, which
  // run under the log's lock.
  size_t count_events(const std::string& id, const std::string& type) {
    size_t n = 0;
    for (const std::string& t : events.types(id)) n += t == type;
    return n;
  }

  fs::path config;
  // Shared with each runtime that use() loads, so its records carry on across reloads and the test
  // can still read them while the runtime holds it.
  std::shared_ptr<ScriptedGrading> grading = std::make_shared<ScriptedGrading>();
};

// The three input counts add up to the number the chat log shows: 10 + 5 + 2 = 17. The 7 output
// tokens are not part of it. It is a std::string so that the scenario literals can be joined to it
// with +.
const std::string kResult =
    R"({"type":"result","subtype":"success","usage":{"input_tokens":10,"cache_creation_input_tokens":5,)"
    R"("cache_read_input_tokens":2,"output_tokens":7}})";

// The fake's script paces the test: each `read` holds it until a line of that type arrives. Both
// permission requests go out before the first response is read, so p1 and p2 are open together.
// The first result ends the turn with the tools, the second the turn that carries the note, and
// the third is followed by the error text and exit code 2.
TEST_F(ClaudeSessions, ChatModeEndToEnd) {
  FakeAgent fake(
      "[chat]\n"
      "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"{session_id}\"}\n"
      "read user\n"
      "emit {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"On it.\"},"
      "{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Bash\",\"input\":{\"command\":\"make\"}}]}}\n"
      "emit {\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t1\","
      "\"content\":\"make: *** No rule\\nStop.\",\"is_error\":true}]}}\n"
      "emit {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t2\",\"name\":\"Bash\","
      "\"input\":{\"command\":\"make -j4\"}}]}}\n"
      "emit {\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t2\","
      "\"content\":\"built\"}]}}\n"
      "emit {\"type\":\"control_request\",\"request_id\":\"p1\",\"request\":{\"subtype\":\"can_use_tool\","
      "\"tool_name\":\"Bash\",\"input\":{\"command\":\"rm -rf /tmp/x\"}}}\n"
      "emit {\"type\":\"control_request\",\"request_id\":\"p2\",\"request\":{\"subtype\":\"can_use_tool\","
      "\"tool_name\":\"Edit\",\"input\":{\"file_path\":\"a.txt\"}}}\n"
      "read control_response\n"
      "read control_response\n"
      "emit " + kResult + "\n"
      "read user\n"
      "emit " + kResult + "\n"
      "read user\n"
      "emit " + kResult + "\n"
      "stderr something broke\n"
      "exit 2\n");
  use(fake, Mode::chat);
  const SessionInfo info = create_agent();
  // The folder is not trusted yet: the question comes first, and the earlier conversation is
  // there by the time it is answered.
  ASSERT_TRUE(session_info(manager, info.id)->prompt);
  write_transcript(info.id,
                   "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"earlier request\"}}\n"
                   "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"earlier answer\"}]}}\n");
  // "1" picks the first option, which accepts the folder and lets the start go ahead. The
  // transcript had to be written before this, or the log would have nothing to load.
  answer_question(manager, info.id, "1");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  EXPECT_EQ(shown(info.id), (std::vector<std::string>{"user:earlier request", "text:earlier answer"}));
  ASSERT_TRUE(fake.wait_for("start"));
  const auto argv = fake.events("start")[0]["argv"].get<std::vector<std::string>>();
  const auto resume = std::find(argv.begin(), argv.end(), "--resume");
  // Stops the test when the flag is missing, since `resume + 1` below would then step past the end
  // of argv.
  ASSERT_NE(resume, argv.end());
  EXPECT_EQ(*(resume + 1), info.id);

  // The blanks and the line feed around the text are there to be trimmed: both the chat log and
  // the line sent to Claude are expected to hold just "fix the build".
  send_prompt(manager, info.id, "  fix the build \n");
  // Bash is denied by the grader at once; Edit waits for the user.
  ASSERT_TRUE(events.wait_for_status(info.id, Status::waiting));
  answer_permission(manager, info.id, "p2", Decision::allow);
  // Three lines are due by now: the user message, the denial of p1 and the approval of p2. The
  // fake sends its result after reading both responses.
  ASSERT_TRUE(fake.wait_for("input", 3));
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));

  // The turn's one note: `make` failed, then `make -j4` worked.
  const std::vector<std::string> notes = live::failed_then_worked_notes(chat_log(info.id));
  // An assertion rather than an expectation, because notes[0] is read next.
  ASSERT_EQ(notes.size(), 1u);
  const std::string note = notes[0];
  EXPECT_NE(note.find("make -j4"), std::string::npos) << note;
  // The order matters as much as the items. The denial and its notice stand before the Edit
  // request, which came in later, and the note about the commands is added after the turn's
  // "done". The first two items come from the transcript and stay in front.
  const std::vector<std::string> first_turn = {
      "user:earlier request", "text:earlier answer", "user:fix the build", "text:On it.", "tool_use:Bash",
      "tool_result:make: *** No rule\nStop.", "tool_use:Bash", "tool_result:built", "permission:Bash deny",
      "notice:Denied Bash: not in this folder.", "permission:Edit allow", "done:17",
      "notice:" + live::observation_notice_text({note})};
  EXPECT_EQ(shown(info.id), first_turn);
  {
    // The block lets go of the grader's mutex before the next prompt, so the runtime is not held
    // up if it calls the grader.
    std::lock_guard lock(grading->mutex);
    EXPECT_EQ(grading->graded, (std::vector<std::string>{info.id + " p1", info.id + " p2"}));
    EXPECT_EQ(grading->answered, (std::vector<std::string>{info.id + " p2 allow"}));
  }

  // The notes go out in front of the next message only.
  send_prompt(manager, info.id, "next");
  ASSERT_TRUE(fake.wait_for("input", 4));
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  // The fake leaves its script after this turn, so the status to wait for is exited and not ready.
  send_prompt(manager, info.id, "and then");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::exited));

  // Each line as the protocol writes it, without its final line feed.
  auto line = [](std::string text) {
    // Expects a text that ends in a line feed, as the protocol functions write it; the fake logs
    // its input without one.
    text.pop_back();
    return text;
  };
  // The lines are compared as text, so the order of the JSON keys counts too: "message" before
  // "type", "content" before "role". The denial comes before the approval because the grader
  // answered first. The fourth line has the note, a blank line and then "next"; the fifth is plain
  // again, as the note has been used up.
  const std::vector<std::string> expected_lines = {
      R"({"message":{"content":"fix the build","role":"user"},"type":"user"})",
      line(agents::claude::permission_response_line("p1", Decision::deny, Json{{"command", "rm -rf /tmp/x"}}, {})),
      line(agents::claude::permission_response_line("p2", Decision::allow, Json{{"file_path", "a.txt"}}, {})),
      line(agents::claude::user_message_line(live::pending_notes_text({note}) + "\n\nnext")),
      R"({"message":{"content":"and then","role":"user"},"type":"user"})"};
  EXPECT_EQ(lines_read(fake), expected_lines);
  // std::get throws if the last item is not a notice, which fails the test as well. The notice
  // joins the exit code and the error output with a blank line.
  EXPECT_EQ(std::get<ChatItem::Notice>(chat_log(info.id).back().kind).text,
            "Claude exited with code 2.\n\nsomething broke");
  EXPECT_EQ(session_info(manager, info.id)->status, Status::exited);
}

TEST_F(ClaudeSessions, InterruptAsksClaudeToStopTheTurn) {
  // The script waits for a control_request in the middle of the turn and sends its result after
  // that, so the turn cannot end before the interrupt has arrived.
  FakeAgent fake(
      "[chat]\n"
      "read user\n"
      "emit {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Working\"}]}}\n"
      "read control_request\n"
      "emit " + kResult + "\n");
  use(fake, Mode::chat);
  const SessionInfo info = create_agent();
  answer_question(manager, info.id, "1");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  send_prompt(manager, info.id, "go");
  // The event log's waits run under its lock: they look at the events only.
  ASSERT_TRUE(events.wait([&](const std::vector<SessionEvent>& raised) {
    // The two chat events are the user's "go" and the assistant's "Working". Waiting for both
    // makes sure the interrupt is sent during a running turn.
    return std::count_if(raised.begin(), raised.end(), [](const SessionEvent& e) { return std::holds_alternative<event::Chat>(e); }) == 2;
  }));
  interrupt_session(manager, info.id);
  ASSERT_TRUE(fake.wait_for("input", 2));
  const std::string line = lines_read(fake)[1];
  // The id is a random version 4 UUID, different in each run, so it is matched by shape: a 4 opens
  // the third group and 8, 9, a or b the fourth. regex_match has to cover the whole line, so extra
  // fields would fail it.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\{"request":\{"subtype":"interrupt"\},"request_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-)"
                       R"([89ab][0-9a-f]{3}-[0-9a-f]{12}","type":"control_request"\})")))
      << line;
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
}

TEST_F(ClaudeSessions, TerminalMenusAreReadOncePerChangeAndAnsweredWithArrows) {
  FakeAgent fake(
      "[tui]\n"
      "menu numbered\n"
      "question Do you want to make this edit to a.txt?\n"
      "option Yes\n"
      "option Yes, allow all edits during this session\n"
      "option No, and tell Claude what to do differently\n"
      "footer Esc to cancel\n"
      "end\n"
      "mark answered\n");
  use(fake, Mode::terminal);
  const SessionInfo info = create_agent();
  // A second tab that serves as a clock: watcher_looked(marker.id) tells that the watcher has been
  // round again, which is how the test can show that something was not raised.
  const SessionInfo marker = open_shell();
  ASSERT_TRUE(events.wait_for_status(marker.id, Status::ready));
  ASSERT_TRUE(events.wait_for_status(info.id, Status::waiting));
  const std::optional<ScreenQuestion> prompt = session_info(manager, info.id)->prompt;
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->question, "Do you want to make this edit to a.txt?");
  ASSERT_EQ(prompt->options.size(), 3u);
  // The keys count from 1 as on the screen, while the fake reports the chosen option from 0, so
  // key "3" comes back as option 2.
  EXPECT_EQ(prompt->options[2].key, "3");
  // Several watcher ticks on the same screen raise the question once.
  ASSERT_TRUE(watcher_looked(marker.id));
  ASSERT_TRUE(watcher_looked(marker.id));
  EXPECT_EQ(count_events(info.id, "prompt"), 1u);

  answer_question(manager, info.id, "3");
  ASSERT_TRUE(fake.wait_for("chosen"));
  EXPECT_EQ(fake.events("chosen")[0]["option"], 2);
  // Two arrows down, then CR about 60 ms after the last one.
  std::vector<nlohmann::json> inputs = fake.events("input");
  std::string bytes;
  int64_t arrows_ms = -1, cr_ms = -1;
  // The arrows may reach the fake in one read or in two. `bytes` joins all the reads, so the split
  // does not matter, and `arrows_ms` ends up as the time of the last read without a CR.
  for (const auto& e : inputs) {
    std::string b = e["bytes"].get<std::string>();
    if (b.find('\r') != std::string::npos) cr_ms = e["ms"].get<int64_t>();
    else arrows_ms = e["ms"].get<int64_t>();
    bytes += b;
  }
  // ESC [ B is the down arrow. The menu starts on its first option, so two of them reach the third
  // and CR takes it.
  EXPECT_EQ(bytes, "\x1b[B\x1b[B\r");
  // Measured where the fake reads, so a late read of the arrows shortens the gap a little; a CR
  // sent with the arrows would show none.
  EXPECT_GE(cr_ms - arrows_ms, 30);
  EXPECT_LT(cr_ms - arrows_ms, 1000);
  // The question leaves with the menu.
  ASSERT_TRUE(events.wait([&](const std::vector<SessionEvent>& raised) {
    return std::any_of(raised.begin(), raised.end(), [](const SessionEvent& e) {
      auto* p = std::get_if<event::Prompt>(&e);
      // A Prompt event without a prompt says that the question is gone.
      return p && !p->prompt;
    });
  }));
  // One event brought the question and one took it away.
  EXPECT_EQ(count_events(info.id, "prompt"), 2u);
}

TEST_F(ClaudeSessions, TitlesFromThePromptThenTheModelAndNeverOverAManualOne) {
  FakeAgent fake(
      "[chat]\n"
      "read user\n"
      "emit " + kResult + "\n"
      "[title]\n"
      "print Login bug fix\n");
  use(fake, Mode::chat);
  const SessionInfo info = create_agent();
  answer_question(manager, info.id, "1");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  // Gives the first title without a model: "please" is dropped, the text ends with the first
  // sentence and the first letter is raised, which leaves "Fix the login bug". The fake's title
  // section then supplies the second one.
  send_prompt(manager, info.id, "please fix the login bug. It fails on empty passwords");
  // Takes the events as an argument, so that it can run inside a wait, under the log's lock, as
  // well as on events.all() afterwards.
  auto titles_in = [&](const std::vector<SessionEvent>& raised) {
    std::vector<std::string> out;
    for (const SessionEvent& e : raised) {
      if (auto* t = std::get_if<event::Title>(&e); t && t->id == info.id) {
        out.push_back(t->title + " " + std::string(qb::word(t->title_source)));
      }
    }
    return out;
  };
  ASSERT_TRUE(events.wait([&](const std::vector<SessionEvent>& raised) { return titles_in(raised).size() == 2; }));
  EXPECT_EQ(titles_in(events.all()), (std::vector<std::string>{"Fix the login bug prompt", "Login bug fix generated"}));
  // The title came from one run of its own (the runs log their starts in any order).
  auto title_runs = [&] {
    size_t n = 0;
    for (const auto& e : fake.events("start")) n += e["mode"] == "title";
    return n;
  };
  // The titles can be seen before the run's start has been logged, so this polls for the first one
  // before the count is checked.
  EXPECT_TRUE(qb::testing::poll_until([&] { return title_runs() > 0; }, 30s));
  EXPECT_EQ(title_runs(), 1u) << fake.events("start").size() << " runs";

  // A title set by hand stays.
  FakeAgent second("[chat]\nread user\nemit " + kResult + "\n[title]\nprint Other title\n");
  // The trust given to the folder earlier outlives the reload, so the next session gets ready
  // without a question to answer.
  use(second, Mode::chat);
  const SessionInfo manual = create_agent();
  {
    // The title is written straight into the registry under its lock. The block ends before the
    // wait below, because the runtime needs the same lock to bring the session to ready.
    auto lock = lock_registry(manager);
    live::LiveSession& s = require_session(manager->registry, manual.id);
    s.info.title = "Mine";
    s.info.title_source = TitleSource::manual;
  }
  ASSERT_TRUE(events.wait_for_status(manual.id, Status::ready));
  // A title run's thread would be started before the prompt call returns; one that ended by the
  // look has logged its start.
  const auto threads = qb::testing::own_threads();
  send_prompt(manager, manual.id, "rename everything");
  EXPECT_EQ(qb::testing::own_threads(), threads);
  ASSERT_TRUE(events.wait_for_status(manual.id, Status::ready));
  // The one start is the chat run itself; a title run would have logged a second.
  EXPECT_EQ(second.events("start").size(), 1u);
  EXPECT_EQ(session_info(manager, manual.id)->title, "Mine");
}


TEST_F(ClaudeSessions, AFreshRuntimeResumesTheSavedConversation) {
  FakeAgent fake("[chat]\nread user\nemit " + kResult + "\n");
  use(fake, Mode::chat);
  const SessionInfo info = create_agent();
  answer_question(manager, info.id, "1");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  send_prompt(manager, info.id, "please add a README");
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  // Also fixes the order of the starts: chat run 0, title run 1, and so the resumed run is number
  // 2 further down.
  ASSERT_TRUE(fake.wait_for("start", 2));  // the title run
  write_transcript(info.id, "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"please add a README\"}}\n");
  shutdown_sessions(manager);
  // Lets go of the old runtime before the load, so what the new one knows has come from the saved
  // files.
  manager = live::SessionManager(nullptr);

  // The fresh runtime lists it stopped, under its id and title, and its start resumes Claude's
  // conversation with the transcript in the chat log.
  manager = load();
  const std::optional<SessionInfo> loaded = session_info(manager, info.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->status, Status::stopped);
  // This fake has no title section to print from, so the title made from the prompt stays, with
  // its source.
  EXPECT_EQ(loaded->title, "Add a README");
  EXPECT_EQ(loaded->title_source, TitleSource::prompt);
  change_settings([&](model::Settings& s) { EXPECT_EQ(s.claude_path, fake.program().string()); });
  open_session(manager, info.id);
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  ASSERT_TRUE(fake.wait_for("start", 3));
  const auto argv = fake.events("start")[2]["argv"].get<std::vector<std::string>>();
  const auto resume = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(resume, argv.end());
  EXPECT_EQ(*(resume + 1), info.id);
  // The log is built from the transcript, so the "done" item of the earlier live turn is not in
  // it.
  EXPECT_EQ(shown(info.id), (std::vector<std::string>{"user:please add a README"}));
}


TEST_F(ClaudeSessions, TheWatcherReloadsATerminalSessionsChatWhenItsTranscriptGrows) {
  FakeAgent fake("[tui]\nprintln ready\n");
  use(fake, Mode::terminal);
  const SessionInfo info = create_agent();
  const SessionInfo marker = open_shell();
  ASSERT_TRUE(events.wait_for_status(marker.id, Status::ready));
  ASSERT_TRUE(events.wait_for_text(info.id, "ready"));
  const std::string line = "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hello\"}}\n";
  write_transcript(info.id, line);
  // The first size found is the starting point and raises nothing; a reset comes when a later look
  // finds another size. Without this wait both writes could fall between two looks and the growth
  // would go unseen.
  ASSERT_TRUE(watcher_looked(marker.id));  // found by the watcher, at its first size
  EXPECT_EQ(count_events(info.id, "chat_reset"), 0u);
  write_transcript(info.id, line + line);
  ASSERT_TRUE(events.wait([&](const std::vector<SessionEvent>& raised) {
    return std::any_of(raised.begin(), raised.end(), [&](const SessionEvent& e) {
      auto* reset = std::get_if<event::ChatReset>(&e);
      return reset && reset->id == info.id;
    });
  }));
}

}  // namespace
}  // namespace qb::session::runtime::test
