// Claude's stream-JSON lines: what each output line gives, the lines we write back, and the
// status a line leaves behind.
#include <gtest/gtest.h>

#include "session/agents/claude/stream.hpp"
#include "session/info_events.hpp"

namespace qb::session::agents::claude {
namespace {

// Items are compared in their written form, so a failing row prints two readable JSON strings. The
// check therefore covers the parser and write_chat_item together, and the order of the items
// counts.
std::vector<std::string> written_items(const std::vector<ChatItem>& items) {
  std::vector<std::string> out;
  for (const ChatItem& item : items) out.push_back(write_chat_item(item));
  return out;
}

// Rows fill this by position. The three flags default to false, so a row that raises no signal
// stops after its items, while one that sets a later flag must spell out those before it: "false,
// true" after the items means turn_result. A new field belongs at the end, or the existing rows
// shift.
struct LineCase {
  const char* name;
  std::string line;
  std::vector<std::string> items;  // each item's text form
  bool system_init = false;
  bool turn_result = false;
  bool permission_request = false;
};

TEST(ClaudeStream, EachOutputLineGivesItsItemsAndSignals) {
  // A bad line gives nothing at all, but a bad member usually costs only itself. In the summing
  // row 3 + 10 + 200 gives input_tokens 213, and the denials 5 and {"tool_name":3} are skipped,
  // leaving Bash and Write. A count that is missing, negative, fractional or a string becomes
  // null, not 0; even a duration of 2.0 is refused. A tool_use without a string id or name is
  // dropped, whereas a tool_result without an id is kept with an empty one.
  const LineCase cases[] = {
      {"not json", "{\"type\":", {}},
      {"no type", R"({"message":{"content":[{"type":"text","text":"hi"}]}})", {}},
      {"type not a string", R"({"type":5})", {}},
      {"unknown type", R"({"type":"stream_event","event":{}})", {}},
      {"duplicate key (refused by the strict reader)", R"({"type":"result","type":"result"})", {}},
      {"system init", R"({"type":"system","subtype":"init","session_id":"s"})", {}, true},
      {"system other", R"({"type":"system","subtype":"compact_boundary"})", {}},
      {"result without usage",
       R"({"type":"result","subtype":"success","is_error":false,"result":"Done."})",
       {R"({"kind":"done","is_error":false,"result":"Done.","input_tokens":null,"output_tokens":null,"duration_ms":null,"denied":[]})"},
       false,
       true},
      {"result with only cache reads",
       R"({"type":"result","usage":{"cache_read_input_tokens":5}})",
       {R"({"kind":"done","is_error":false,"result":null,"input_tokens":5,"output_tokens":null,"duration_ms":null,"denied":[]})"},
       false,
       true},
      {"result summing the three input counts",
       R"({"type":"result","is_error":true,"duration_ms":1234,"usage":{"input_tokens":3,"cache_creation_input_tokens":10,"cache_read_input_tokens":200,"output_tokens":42},"permission_denials":[{"tool_name":"Bash","tool_use_id":"t"},5,{"tool_name":3},{"tool_name":"Write"}]})",
       {R"({"kind":"done","is_error":true,"result":null,"input_tokens":213,"output_tokens":42,"duration_ms":1234,"denied":["Bash","Write"]})"},
       false,
       true},
      {"counts that are not non-negative integers",
       R"({"type":"result","is_error":"yes","result":7,"duration_ms":2.0,"usage":{"input_tokens":-1,"output_tokens":2.5,"cache_read_input_tokens":"9"},"permission_denials":{}})",
       {R"({"kind":"done","is_error":false,"result":null,"input_tokens":null,"output_tokens":null,"duration_ms":null,"denied":[]})"},
       false,
       true},
      {"assistant blocks",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":" \n\t"},{"type":"thinking","thinking":"hm"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
       {R"({"kind":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}})"}},
      {"assistant text kept untrimmed",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"  word  "}]}})",
       {R"({"kind":"text","text":"  word  "})"}},
      {"assistant tool_use without string id or name, and without input",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":1,"name":"A"},{"type":"tool_use","id":"x"},{"type":"tool_use","id":"t2","name":"Read"},{"type":"text","text":5}]}})",
       {R"({"kind":"tool_use","id":"t2","name":"Read","input":null})"}},
      {"assistant content not an array", R"({"type":"assistant","message":{"content":"hello"}})", {}},
      {"user prompt as a plain string", R"({"type":"user","message":{"role":"user","content":"fix it"}})", {}},
      {"user text blocks give nothing, tool results do",
       R"({"type":"user","message":{"content":[{"type":"text","text":"mine"},{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"first"},{"type":"image","source":{}},{"type":"other"},{"type":"text","text":"second"}]}]}})",
       {R"({"kind":"tool_result","tool_use_id":"t1","content":"first\n[image]\nsecond","is_error":false})"}},
      {"tool results with odd members",
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":"plain","is_error":true},{"type":"tool_result","tool_use_id":"t3","content":{"a":1},"is_error":"true"}]}})",
       {R"({"kind":"tool_result","tool_use_id":"","content":"plain","is_error":true})",
        R"({"kind":"tool_result","tool_use_id":"t3","content":"","is_error":false})"}},
      {"permission request",
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"t1","description":"List files","input":{"command":"ls"},"permission_suggestions":[{"type":"addRules"},2]}})",
       {R"({"kind":"permission","request_id":"r1","tool_use_id":"t1","tool_name":"Bash","description":"List files","input":{"command":"ls"},"suggestions":[{"type":"addRules"},2],"decision":null})"},
       false,
       false,
       true},
      {"permission request with nothing but its subtype",
       R"({"type":"control_request","request_id":7,"request":{"subtype":"can_use_tool","permission_suggestions":"x"}})",
       {R"({"kind":"permission","request_id":"","tool_use_id":null,"tool_name":"a tool","description":null,"input":null,"suggestions":[],"decision":null})"},
       false,
       false,
       true},
      {"control request of another subtype", R"({"type":"control_request","request_id":"r","request":{"subtype":"hook_callback"}})", {}},
  };
  for (const LineCase& c : cases) {
    // All rows share the expectations below, so without the trace a failure would not say which
    // row it belongs to.
    SCOPED_TRACE(c.name);
    ParsedChatLine parsed = parse_chat_line(c.line);
    EXPECT_EQ(written_items(parsed.items), c.items);
    EXPECT_EQ(parsed.system_init, c.system_init);
    EXPECT_EQ(parsed.turn_result, c.turn_result);
    EXPECT_EQ(parsed.permission_request, c.permission_request);
    // The expected value is worked out from the row's other fields, so a signal alone is enough to
    // make a line count: "system init" has no items and still must not be empty.
    EXPECT_EQ(parsed.empty(), c.items.empty() && !c.system_init && !c.turn_result && !c.permission_request);
  }
}

TEST(ClaudeStream, ToolResultTextAndDenials) {
  // Content that is a plain string passes through whole, with its final newline.
  EXPECT_EQ(tool_result_text(Json("as is\n")), "as is\n");
  EXPECT_EQ(tool_result_text(Json::parse(R"([{"type":"image"},{"type":"text","text":"a"}])")), "[image]\na");
  // Text blocks without string text add neither text nor a separator; otherwise two of them would
  // leave a lone newline here.
  EXPECT_EQ(tool_result_text(Json::parse(R"([{"type":"text"},{"type":"text","text":5}])")), "");
  // A text block on its own, outside an array, is not read as content: the last value gives an
  // empty text, not "x".
  for (const char* other : {"null", "3", R"({"type":"text","text":"x"})"}) EXPECT_EQ(tool_result_text(Json::parse(other)), "") << other;
  // The function takes a vector of values, hence the conversion from the parsed array. Entries
  // that are not objects, or have no tool_name, are passed over and the rest keep their order.
  EXPECT_EQ(denied_tool_names(Json::parse(R"([{"tool_name":"A"},"B",{"name":"C"},{"tool_name":"D"}])").get<std::vector<Json>>()),
            (std::vector<std::string>{"A", "D"}));
}

TEST(ClaudeStream, LinesWeWriteAreCompactWithKeysInByteOrder) {
  // The keys are deliberately out of order at each level, so the expected text shows that sorting
  // reaches objects inside arrays too: {"y":0,"b":1} comes out as b, y. Array elements themselves
  // keep their places.
  const Json input = Json::parse(R"({"path":"/a","command":"ls","nested":{"z":1,"a":[3,{"y":0,"b":1}]}})");
  const std::vector<Json> suggestions = {Json::parse(R"({"type":"addRules","rules":[{"toolName":"Bash"}]})")};
  // A plain allow leaves the suggestions out even though they are passed in; only the input goes
  // back, as updatedInput.
  EXPECT_EQ(permission_response_line("r1", Decision::allow, input, suggestions),
            R"({"response":{"request_id":"r1","response":{"behavior":"allow","updatedInput":{"command":"ls","nested":{"a":[3,{"b":1,"y":0}],"z":1},"path":"/a"}},"subtype":"success"},"type":"control_response"})"
            "\n");
  // Allowing for the session is what adds updatedPermissions, holding the suggestions as they were
  // offered apart from key order.
  EXPECT_EQ(permission_response_line("r2", Decision::allow_session, Json::parse(R"({"b":1})"), suggestions),
            R"({"response":{"request_id":"r2","response":{"behavior":"allow","updatedInput":{"b":1},"updatedPermissions":[{"rules":[{"toolName":"Bash"}],"type":"addRules"}]},"subtype":"success"},"type":"control_response"})"
            "\n");
  // With no input and no suggestions both members are still written, as null and an empty array,
  // so the shape of the answer does not depend on what the request held.
  EXPECT_EQ(permission_response_line("r3", Decision::allow_session, nullptr, {}),
            R"({"response":{"request_id":"r3","response":{"behavior":"allow","updatedInput":null,"updatedPermissions":[]},"subtype":"success"},"type":"control_response"})"
            "\n");
  // A refusal carries only its message: neither the input nor the suggestions passed here may show
  // up in the line.
  EXPECT_EQ(permission_response_line("r4", Decision::deny, input, suggestions),
            R"({"response":{"request_id":"r4","response":{"behavior":"deny","message":"The user declined this in Quillbarrow."},"subtype":"success"},"type":"control_response"})"
            "\n");
  // The JSON form and the line form must stay in step; the line is the compact dump with one
  // newline added.
  EXPECT_EQ(permission_response_json("r4", Decision::deny, input, suggestions).dump() + "\n",
            permission_response_line("r4", Decision::deny, input, suggestions));

  // Inside the raw literal \n is a backslash and an n, so the newline in the message must be
  // written escaped. The only real newline is the last one, which keeps the message on one line of
  // the stream.
  EXPECT_EQ(user_message_line("say \"hi\"\nthen stop"),
            R"({"message":{"content":"say \"hi\"\nthen stop","role":"user"},"type":"user"})"
            "\n");
  // The byte 0xFF can never occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and the
  // rest of the message survives. The expected text is an ordinary literal because it needs those
  // byte escapes.
  EXPECT_EQ(user_message_line("bad \xff byte"), "{\"message\":{\"content\":\"bad \xEF\xBF\xBD byte\",\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(interrupt_request_line("6f1c2a3b-0000-4000-8000-000000000001"),
            R"({"request":{"subtype":"interrupt"},"request_id":"6f1c2a3b-0000-4000-8000-000000000001","type":"control_request"})"
            "\n");
}

// Builds a permission item with just enough filled in for the status rules; nullopt stands for a
// request that is still open.
ChatItem permission(std::optional<Decision> decision) {
  ChatItem::Permission p;
  p.request_id = "r";
  p.tool_name = "Bash";
  p.decision = decision;
  return ChatItem{p};
}

TEST(ClaudeStream, StatusAfterALine) {
  ParsedChatLine result = parse_chat_line(R"({"type":"result"})");
  // The end of a turn makes a working session ready, also from waiting, with no items needed to
  // decide it.
  for (Status s : {Status::busy, Status::waiting}) EXPECT_EQ(status_after_line(result, s, {}), Status::ready);
  // nullopt means "leave the status alone". A result that arrives after the session has exited or
  // stopped must not turn it back to ready.
  for (Status s : {Status::starting, Status::ready, Status::exited, Status::stopped}) {
    EXPECT_EQ(status_after_line(result, s, {}), std::nullopt) << word(s);
  }

  // The parsed line only signals that a request came in. Whether it is still open is read from the
  // items passed as the third argument, which the cases below vary while the line stays the same.
  ParsedChatLine request = parse_chat_line(R"({"type":"control_request","request":{"subtype":"can_use_tool"}})");
  EXPECT_EQ(status_after_line(request, Status::busy, {permission(std::nullopt)}), Status::waiting);
  EXPECT_EQ(status_after_line(request, Status::waiting, {permission(std::nullopt)}), Status::waiting);  // assigned again
  // Answered at once by the grading: nothing open, the status stays.
  EXPECT_EQ(status_after_line(request, Status::busy, {permission(Decision::allow)}), std::nullopt);
  // An older request still open keeps the session waiting.
  EXPECT_EQ(status_after_line(request, Status::busy, {permission(std::nullopt), permission(Decision::allow)}),
            Status::waiting);

  EXPECT_EQ(status_after_line(parse_chat_line(R"({"type":"system","subtype":"init"})"), Status::starting, {}), std::nullopt);
  // An open permission does not by itself set waiting: the line has to be a permission request, so
  // this assistant text changes nothing.
  EXPECT_EQ(status_after_line(parse_chat_line(R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]}})"),
                              Status::busy, {permission(std::nullopt)}),
            std::nullopt);
}

}  // namespace
}  // namespace qb::session::agents::claude
