// Applying Claude's output lines to a chat session: the order of what is recorded, the notes a
// turn end leaves, and the status that follows.
#include "session/agents/claude/chat_session.hpp"

#include <gtest/gtest.h>

#include "session/info_events.hpp"

namespace qb::session::agents::claude {
namespace {

// Feeds output lines straight to the parser and the apply step, without a process or threads, and
// collects the results in plain vectors. The log, notes and status carry over from line to line,
// because a turn's end and an open permission are judged by what came before. Written answers land
// in `sent`, and the grading callback can be swapped between lines.
struct Session {
  std::vector<ChatItem> log;
  std::vector<std::string> notes;
  std::vector<std::string> sent;
  Status status = Status::busy;
  std::function<std::optional<live::AutomaticAnswer>(const ChatItem::Permission&)> grade;

  void apply(std::string_view line) {
    ChatLineTarget target{log, notes, status, [this](ChatItem item) { log.push_back(std::move(item)); }, grade,
                          [this](std::string text) { sent.push_back(std::move(text)); }};
    // A line that returns no status leaves the old one standing.
    if (std::optional<Status> next = apply_chat_line(parse_chat_line(line), target)) status = *next;
  }
  std::vector<std::string> items() const {
    std::vector<std::string> out;
    for (const ChatItem& item : log) out.push_back(write_chat_item(item));
    return out;
  }
};

TEST(ChatSession, ATurnEndLeavesNotesAfterItsDoneItem) {
  Session s;
  s.log.push_back(ChatItem{ChatItem::User{"build"}});
  // The turn calls two tools: the first fails with three lines of output and the second, a similar
  // command, succeeds. That pair is what the end of the turn turns into a note.
  s.apply(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"Bash","input":{"command":"make"}},{"type":"tool_use","id":"b","name":"Bash","input":{"command":"make -j4"}}]}})");
  s.apply(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","content":"e1\ne2\ne3","is_error":true},{"type":"tool_result","tool_use_id":"b","content":"ok"}]}})");
  EXPECT_EQ(s.status, Status::busy);
  s.apply(R"({"type":"result","is_error":false})");
  EXPECT_EQ(s.status, Status::ready);
  // One user message, two calls, two results, the done item and the notice make seven, so the done
  // item is at index 5 and the notice comes after it.
  ASSERT_EQ(s.log.size(), 7u);
  EXPECT_EQ(s.items()[5], R"({"kind":"done","is_error":false,"result":null,"input_tokens":null,"output_tokens":null,"duration_ms":null,"denied":[]})");
  // Of the three error lines only the last two, e2 and e3, are quoted. The notice has a lead-in
  // that the stored note lacks.
  EXPECT_EQ(s.items()[6], R"({"kind":"notice","text":"Quillbarrow noticed: `make` failed (e2 / e3); then `make -j4` worked"})");
  EXPECT_EQ(s.notes, std::vector<std::string>{"`make` failed (e2 / e3); then `make -j4` worked"});
  EXPECT_TRUE(s.sent.empty());
}

TEST(ChatSession, PermissionRequestsAnsweredOrLeftToTheUser) {
  // The input keys arrive as b, a and leave sorted as a, b, in both the answer and the log. The
  // request has no tool call id, which is logged as null.
  const std::string request =
      R"({"type":"control_request","request_id":"R","request":{"subtype":"can_use_tool","tool_name":"Edit","input":{"b":1,"a":2}}})";
  Session s;
  s.grade = [](const ChatItem::Permission& p) -> std::optional<live::AutomaticAnswer> {
    if (p.tool_name == "Edit") return live::AutomaticAnswer{Decision::allow, "Allowed Edit (G1: in the project)."};
    return std::nullopt;
  };
  s.apply(request);
  EXPECT_EQ(s.sent, std::vector<std::string>{
                        R"({"response":{"request_id":"R","response":{"behavior":"allow","updatedInput":{"a":2,"b":1}},"subtype":"success"},"type":"control_response"})"
                        "\n"});
  EXPECT_EQ(s.items(), (std::vector<std::string>{
                           R"({"kind":"permission","request_id":"R","tool_use_id":null,"tool_name":"Edit","description":null,"input":{"a":2,"b":1},"suggestions":[],"decision":"allow"})",
                           R"({"kind":"notice","text":"Allowed Edit (G1: in the project)."})"}));
  EXPECT_EQ(s.status, Status::busy);  // nothing is left open

  // One the grading leaves to the user waits; a later graded one keeps it waiting.
  s.grade = {};
  s.apply(R"({"type":"control_request","request_id":"U","request":{"subtype":"can_use_tool","tool_name":"Bash"}})");
  EXPECT_EQ(s.status, Status::waiting);
  EXPECT_EQ(s.sent.size(), 1u);
  // The status is set back by hand, so the waiting state expected below can't be left over from
  // before; it has to come from the unanswered Bash request in the log.
  s.status = Status::busy;
  s.grade = [](const ChatItem::Permission&) { return live::AutomaticAnswer{Decision::deny, "Denied."}; };
  s.apply(request);
  EXPECT_EQ(s.status, Status::waiting);
  // The second graded request is answered at once even though another one is still open.
  EXPECT_EQ(s.sent.size(), 2u);
}

}  // namespace
}  // namespace qb::session::agents::claude
