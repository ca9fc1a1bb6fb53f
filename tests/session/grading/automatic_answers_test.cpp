// The desktop's grading in the runtime: fake agents in chat mode and over the agent protocol get
// automatic answers by mode, the user's answers are learned, and the overview shows it all.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_agent.hpp"
#include "platform/error.hpp"
#include "session/api/dispatch.hpp"
#include "session/grading/grading_store.hpp"
#include "session/grading/overview.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/lifecycle.hpp"
#include "session/runtime/permission_answers.hpp"
#include "session/runtime/questions.hpp"
#include "session/runtime/runtime_fixture.hpp"
#include "testing/errors.hpp"
#include "testing/poll.hpp"
#include "testing/read_only_folder.hpp"

namespace qb::session::runtime::test {
namespace {
namespace fs = std::filesystem;
using qb::testing::FakeAgent;

const std::string kGradingHandshake =
    "[acp]\n"
    "expect initialize\n"
    "reply {\"agentCapabilities\":{\"loadSession\":true},\"protocolVersion\":1}\n"
    "expect session/new\n"
    "reply {\"sessionId\":\"sess-1\"}\n";

// A fragment without outer braces, to be placed inside the params of a permission request.
const std::string kGradingOptions =
    R"("options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"reject","name":"Reject","kind":"reject_once"}])";

// A chat-mode agent whose first turn asks to use each (tool, input JSON) in order, as requests
// p1, p2, ..., reads the answers and ends the turn.
std::string chat_turn_asking(const std::vector<std::pair<std::string, std::string>>& calls) {
  // Tool names and inputs are pasted in as they are, so an input must be valid JSON on one line.
  std::string script =
      "[chat]\n"
      "emit {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"{session_id}\"}\n"
      "read user\n";
  for (size_t i = 0; i < calls.size(); ++i) {
    script += "emit {\"type\":\"control_request\",\"request_id\":\"p" + std::to_string(i + 1) +
              "\",\"request\":{\"subtype\":\"can_use_tool\",\"tool_name\":\"" + calls[i].first +
              "\",\"input\":" + calls[i].second + "}}\n";
  }
  // The answers are read only after all requests are out, so several can be open at once. Each
  // request needs one answer, automatic or from the user, before the turn can end.
  for (size_t i = 0; i < calls.size(); ++i) script += "read control_response\n";
  return script +
         "emit {\"type\":\"result\",\"subtype\":\"success\",\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}\n"
         "read user\n";
}

// Runs sessions against a fake agent with grading loaded. A test calls `use_fake` first, as it
// replaces `manager`, and then `create`; the chat log is read through copies because the runtime
// changes it meanwhile.
class GradedSessions : public RuntimeTest {
 protected:
  void use_fake(FakeAgent& fake, grading::Mode mode) {
    for (const auto& [name, value] : fake.env()) env.set(name, *value);
    // The fixture's manager is shut down before a second one is loaded from the same data folder.
    // Trust and settings come after the load, since they must reach the new manager.
    shutdown_sessions(manager);
    LoadOptions options;
    // Swallows what loading reports.
    options.report = [](std::string_view) {};
    manager = qb::session::grading::load_sessions_with_grading(data, events.sink(), std::move(options));
    trust_folder(manager, work);
    change_settings([&](model::Settings& s) {
      s.mode = Mode::chat;
      s.permissions = mode;
      s.claude_path = fake.program().string();
      // The same program serves both ways: started as `claude_path` it speaks chat mode, and with
      // the argument `acp` as the engine "acme" it speaks the agent protocol.
      s.engines = {model::Engine{"acme", "Acme", {fake.program().string(), "acp"}, {}, std::nullopt}};
    });
  }
  SessionInfo create(bool acp) {
    CreateArgs args;
    args.folder = work.string();
    args.agent = true;
    if (acp) args.engine = "acme";
    return create_session(manager, args);
  }
  std::vector<ChatItem> chat_log(const std::string& id) {
    // The log is copied under the lock, so callers can walk the result without holding it.
    auto lock = lock_registry(manager);
    return require_session(manager->registry, id).chat_log;
  }
  // "permission:TOOL DECISION" and "notice:TEXT" items, in order.
  std::vector<std::string> permission_items(const std::string& id) {
    std::vector<std::string> out;
    for (const ChatItem& item : chat_log(id)) {
      if (auto* p = std::get_if<ChatItem::Permission>(&item.kind)) {
        // A request without a decision yet reads "open". Items that are neither permissions nor
        // notices are left out.
        out.push_back("permission:" + p->tool_name + " " + (p->decision ? std::string(word(*p->decision)) : "open"));
      } else if (auto* n = std::get_if<ChatItem::Notice>(&item.kind)) {
        out.push_back("notice:" + n->text);
      }
    }
    return out;
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    return qb::testing::poll_until(done, limit);
  }
  // Gives the first undecided request, or an empty string if there is none, so it also serves as a
  // condition to wait on.
  std::string open_request(const std::string& id) {
    for (const ChatItem& item : chat_log(id))
      if (auto* p = std::get_if<ChatItem::Permission>(&item.kind); p && !p->decision) return p->request_id;
    return "";
  }
};

TEST_F(GradedSessions, AgentProtocolRequestsAnsweredByModeAndLearned) {
  qb::testing::write_file(work / "notes.md", "x");
  // The first request reads a file inside the project and the second edits one. Careful mode
  // answers the read by itself and leaves the edit to the user.
  FakeAgent fake(kGradingHandshake +
                     "expect session/prompt\n"
                     "request session/request_permission {\"toolCall\":{\"toolCallId\":\"c1\",\"title\":\"Read notes\","
                     "\"kind\":\"read\",\"locations\":[{\"path\":\"" + (work / "notes.md").string() + "\"}]}," +
                     kGradingOptions + "}\n"
                     "request session/request_permission {\"toolCall\":{\"toolCallId\":\"c2\",\"title\":\"Edit a.txt\","
                     "\"kind\":\"edit\",\"rawInput\":{\"path\":\"a.txt\"}}," +
                     kGradingOptions + "}\n"
                     "reply {\"stopReason\":\"end_turn\"}\n",
                 "opencode");
  use_fake(fake, grading::Mode::careful);
  const SessionInfo info = create(true);
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  send_prompt(manager, info.id, "go");
  // The agent sends the edit only after the read has its answer, so an open request here is the
  // edit.
  ASSERT_TRUE(wait_until([&] { return !open_request(info.id).empty(); }));
  answer_permission(manager, info.id, open_request(info.id), Decision::allow_session);
  // Three items: the read, the notice of its automatic answer, and the edit. The user's own answer
  // gets no notice.
  ASSERT_TRUE(wait_until([&] { return permission_items(info.id).size() == 3; }));
  EXPECT_EQ(permission_items(info.id),
            (std::vector<std::string>{"permission:Read notes allow", "notice:Allowed Read notes (G0: reads inside the project).",
                                      "permission:Edit a.txt allow_session"}));

  // The read was logged without a tool name (the kind decides), the edit with the user's answer.
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(qb::testing::read_file(data / "grades.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  // The entries are indexed right below, so a wrong count has to stop the test.
  ASSERT_EQ(lines.size(), 2u);
  const auto read = qb::session::grading::read_log_entry(lines[0]);
  const auto edit = qb::session::grading::read_log_entry(lines[1]);
  ASSERT_TRUE(read && edit);
  EXPECT_EQ(read->tool, "");
  EXPECT_EQ(read->automatic, qb::session::grading::Verdict::allow);
  // The signature stands for a kind of edit: a.txt is learned as any .txt file, so one answer
  // covers more than the file asked about.
  EXPECT_EQ(edit->signature, "edit:*.txt");
  // What the user allowed for the session is logged as `allow_always`, and the record below has
  // `always` set.
  EXPECT_EQ(edit->answer, qb::session::grading::PermissionAnswer::allow_always);

  // The overview shows the learned record, the counts and the log; revoking forgets it.
  const Json overview = qb::session::grading::permission_overview(manager, work.string());
  const Json record = overview["trusted"]["edit:*.txt"];
  // The time differs on each run, so it is taken from the record itself; the other fields and
  // their order are compared exactly.
  EXPECT_EQ(record.dump(), R"({"always":true,"approvals":1,"denials":0,"last_approved_at":)" +
                               Json(record["last_approved_at"]).dump() + "}");
  EXPECT_EQ(overview["mode"], "careful");
  EXPECT_EQ(overview["stats"].dump(),
            R"({"G0":{"answered":0,"auto_allowed":1,"false_allows":0,"would_save":0},)"
            R"("G2":{"answered":1,"auto_allowed":0,"false_allows":0,"would_save":0}})");
  ASSERT_EQ(overview["recent"].size(), 2u);
  // The newest entry comes first: the edit is the second line in the file but the first here.
  EXPECT_EQ(overview["recent"][0]["answer"], "allow_always");
  EXPECT_EQ(overview["projects"].size(), 1u);
  // Without a folder there is no record to show, which is null. With a folder nothing is known
  // about it is an empty object, and a trailing slash is enough to make it another folder.
  EXPECT_TRUE(qb::session::grading::permission_overview(manager, std::nullopt)["trusted"].is_null());
  EXPECT_EQ(qb::session::grading::permission_overview(manager, work.string() + "/")["trusted"], Json::object());

  // The same through the session API.
  EXPECT_EQ(api::handle_session_command(manager, "permissions", Json{{"cwd", work.string()}}), overview);
  // Revoking something never learned is an error rather than a silent success; *.md was not
  // taught, only *.txt.
  try {
    api::handle_session_command(manager, "revoke_trust", Json{{"cwd", work.string()}, {"signature", "edit:*.md"}});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "nothing learned about edit:*.md there");
  }
  EXPECT_EQ(api::handle_session_command(manager, "revoke_trust", Json{{"cwd", work.string()}, {"signature", "edit:*.txt"}}),
            Json::object());
  // Revoking the last signature leaves the project in the file with an empty object.
  EXPECT_EQ(qb::testing::read_file(data / "trust.json"), "{\n  \"" + work.string() + "\": {}\n}");
  EXPECT_EQ(qb::session::grading::permission_overview(manager, std::nullopt)["projects"].dump(),
            "{\"" + work.string() + "\":{}}");
}

TEST_F(GradedSessions, ChatModeRequestsUnderAutonomousAreAnsweredAsBalanced) {
  // An empty `.git` folder is enough for the project to count as one git can restore. That puts
  // the edit in G1; the edit of a.txt in the test above, without it, was counted under G2.
  fs::create_directory(work / ".git");
  FakeAgent fake(chat_turn_asking({{"Edit", R"({"file_path":"a.txt"})"},
                                   {"Bash", R"({"command":"make"})"},
                                   {"Edit", R"({"file_path":"~/.ssh/config"})"}}));
  use_fake(fake, grading::Mode::autonomous);
  const SessionInfo info = create(false);
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  send_prompt(manager, info.id, "work");
  // Five items: the first edit with its notice, the open `make`, and the refused edit with its
  // notice. The request left open doesn't hold back the one after it.
  ASSERT_TRUE(wait_until([&] { return permission_items(info.id).size() == 5; }));
  EXPECT_EQ(permission_items(info.id),
            (std::vector<std::string>{"permission:Edit allow",
                                      "notice:Allowed Edit (G1: edits a file in the project (git can undo it)).",
                                      "permission:Bash open", "permission:Edit deny",
                                      "notice:Denied Edit: " + (home / ".ssh/config").string() +
                                          " is protected (agent and Quillbarrow settings, keys, memory)."}));
  // The user denies make: the answer is learned as a denial.
  answer_permission(manager, info.id, "p2", Decision::deny);
  const auto store = qb::session::grading::grading_store_of(manager);
  ASSERT_TRUE(store);
  // The record is copied out of the store inside the callback. `at` throws if nothing was learned
  // for the signature.
  const auto record = store->with_store([&](qb::session::grading::TrustStore& s) {
    return s.trusted_for(work.string()).at("cmd:make");
  });
  EXPECT_EQ(record.denials, 1u);
  EXPECT_EQ(record.approvals, 0u);
}

// The agent has its answer and the chat shows it, but what the answer taught cannot be saved:
// the caller gets the error and the store learns nothing the file does not hold.
TEST_F(GradedSessions, AnAnswerWhoseLessonCannotBeSavedIsAnError) {
  FakeAgent fake(chat_turn_asking({{"Bash", R"({"command":"make"})"}}));
  use_fake(fake, grading::Mode::careful);
  const SessionInfo info = create(false);
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));
  send_prompt(manager, info.id, "work");
  // Careful mode leaves `make` to the user, so the request stays open until the test answers it.
  ASSERT_TRUE(wait_until([&] { return open_request(info.id) == "p1"; }));
  // The folder is made read-only only now, with the session running and the request open, so the
  // save of the lesson is the step that fails.
  qb::testing::ReadOnlyFolder read_only(data);
  if (!read_only.held()) GTEST_SKIP() << read_only.why();
  const std::string path = (data / "trust.json").string();
  // The chain names the file twice, once for the save and once for the write beneath it, and ends
  // with the system's own error text.
  EXPECT_EQ(qb::testing::error_chain_of([&] { answer_permission(manager, info.id, "p1", Decision::allow); }),
            "can't save " + path + ": writing " + path + ": " +
                os_error_text(qb::testing::ReadOnlyFolder::write_error()));
  // The decision stands in the chat in spite of the error.
  EXPECT_EQ(permission_items(info.id), std::vector<std::string>{"permission:Bash allow"});
  ASSERT_TRUE(events.wait_for_status(info.id, Status::ready));  // the agent went on and ended its turn
  const auto store = qb::session::grading::grading_store_of(manager);
  ASSERT_TRUE(store);
  // The store in memory must not keep a lesson that failed to reach the file, or the two would
  // differ until the next load.
  EXPECT_TRUE(store->with_store([&](qb::session::grading::TrustStore& s) { return s.trust().empty(); }));
  EXPECT_FALSE(fs::exists(data / "trust.json"));
}

TEST_F(GradedSessions, FileAccessIsRatedByTheRules) {
  // The store is built directly from the data folder; these checks need no session or agent.
  auto grading = std::make_shared<qb::session::grading::GradingStore>(qb::session::grading::TrustStore::load(data));
  const std::string w = work.string(), h = home.string();
  // A relative path is taken from the project folder. Neither the file nor its folder exists, and
  // the path is still resolved and graded.
  live::FileVerdict v = grading->check_file_access(live::FileAccess::write, "out/new.txt", w, h);
  EXPECT_EQ(v.refusal, std::nullopt);
  EXPECT_EQ(v.path, w + "/out/new.txt");
  EXPECT_EQ(v.grade, 2);
  // Writing outside the project is not a refusal in itself: it gets grade 4 and a reason.
  v = grading->check_file_access(live::FileAccess::write, "/tmp/x.sh", w, h);
  EXPECT_EQ(v.grade, 4);
  EXPECT_EQ(v.reason, "writes /tmp/x.sh outside the project");
  // `~` is expanded to the home folder passed in. The folder doesn't exist yet at this point, so
  // the rule goes by the path.
  v = grading->check_file_access(live::FileAccess::write, "~/.ssh/config", w, h);
  EXPECT_EQ(v.refusal, h + "/.ssh/config is protected (agent and Quillbarrow settings, keys, memory)");
  v = grading->check_file_access(live::FileAccess::read, "~/.ssh/id_rsa", w, h);
  EXPECT_EQ(v.refusal, h + "/.ssh/id_rsa is protected (agent and Quillbarrow settings, keys, memory)");
  fs::create_directories(home / ".ssh");
  // The path now looks like one inside the project but leads to the protected folder, so the link
  // has to be followed before the rules are applied.
  fs::create_directory_symlink(home / ".ssh", work / "keys");
  v = grading->check_file_access(live::FileAccess::read, "keys/id_rsa", w, h);
  EXPECT_TRUE(v.refusal);
  // A read inside the project has the lowest grade seen here, 0, the same G0 that was allowed by
  // itself under careful mode.
  v = grading->check_file_access(live::FileAccess::read, "notes.md", w, h);
  EXPECT_EQ(v.refusal, std::nullopt);
  EXPECT_EQ(v.grade, 0);
}

}  // namespace
}  // namespace qb::session::runtime::test
