// Agent updates as chat items: chunks, tool calls with results, plans, and merging updates into a
// tool call's item.
#include <gtest/gtest.h>

#include "session/agents/acp/updates.hpp"

namespace qb::session::agents::acp {
namespace {

// Wraps an update the way the functions under test expect it, beside a session id. Malformed JSON
// in a case throws here, before the code under test runs.
Json update_params(const std::string& update) { return Json{{"sessionId", "s"}, {"update", Json::parse(update)}}; }

// One line per item: "agent:TEXT", "user:TEXT", "text:TEXT", "tool_use:ID|NAME|INPUT",
// "tool_result:ID|CONTENT|ERROR".
std::vector<std::string> described(const std::vector<UpdateItem>& items) {
  std::vector<std::string> out;
  for (const UpdateItem& piece : items) {
    if (auto* a = std::get_if<AgentTextChunk>(&piece)) {
      out.push_back("agent:" + a->text);
    } else if (auto* u = std::get_if<UserTextChunk>(&piece)) {
      out.push_back("user:" + u->text);
    } else {
      // With both chunk types ruled out, std::get throws if the variant holds anything but a
      // ChatItem, so a new alternative would fail the test loudly.
      const ChatItem& item = std::get<ChatItem>(piece);
      // An item of a kind not handled here adds no line, so it would show up just as a missing
      // entry in the comparison.
      if (auto* t = std::get_if<ChatItem::Text>(&item.kind)) out.push_back("text:" + t->text);
      if (auto* t = std::get_if<ChatItem::ToolUse>(&item.kind)) {
        out.push_back("tool_use:" + t->id + "|" + t->name + "|" + t->input.dump());
      }
      if (auto* r = std::get_if<ChatItem::ToolResult>(&item.kind)) {
        out.push_back("tool_result:" + r->tool_use_id + "|" + r->content + "|" + (r->is_error ? "error" : "ok"));
      }
    }
  }
  return out;
}

TEST(AcpUpdates, EachKindGivesItsItems) {
  struct Case {
    std::string update;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello "}})", {"agent:Hello "}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA==","mimeType":"image/png"}})",
       {"agent:[image]"}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"resource_link","name":"a","uri":"file:///a b"}})",
       {"agent:[file:///a b]"}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"resource","resource":{"uri":"x","text":"body"}}})",
       {"agent:body"}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"audio","data":"AA=="}})", {}},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"fix it"}})", {"user:fix it"}},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Edit a.txt","kind":"edit","status":"pending",)"
       R"("locations":[{"path":"/w/a.txt","line":1}],"rawInput":{"path":"/w/a.txt"}})",
       {R"(tool_use:c1|Edit a.txt|{"_kind":"edit","_locations":[{"line":1,"path":"/w/a.txt"}],"path":"/w/a.txt"})"}},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c2","kind":"execute","status":"completed",)"
       R"("content":[{"type":"content","content":{"type":"text","text":"done"}},)"
       R"({"type":"diff","path":"file:///w/b.txt","newText":"y"},{"type":"terminal","terminalId":"t"},{"type":"session"}]})",
       {R"(tool_use:c2|execute|{"_kind":"execute"})", "tool_result:c2|done\nedited /w/b.txt\n[terminal]|ok"}},
      {R"({"sessionUpdate":"tool_call","status":"failed"})", {"tool_use:|tool|{}", "tool_result:||error"}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})", {}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","content":[]})",
       {"tool_result:c1||error"}},
      {R"({"sessionUpdate":"plan","entries":[{"content":"read file","priority":"high","status":"completed"},)"
       R"({"content":"edit file","priority":"medium","status":"pending"},{"content":"test","status":"in_progress"},)"
       R"({"priority":"low"}]})",
       {"text:Plan:\n- [x] read file\n- [ ] edit file\n- [~] test"}},
      {R"({"sessionUpdate":"plan","entries":[{"status":"completed"}]})", {}},
      {R"({"sessionUpdate":"Plan","entries":[{"content":"x"}]})", {}},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})", {}},
      {R"({"content":{"type":"text","text":"no kind"}})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(described(acp_update_items(update_params(c.update))), c.items) << c.update;
  }
}

TEST(AcpUpdates, MergingFillsOnlyAnInputWithoutArgumentsAndOnlyAPlaceholderName) {
  struct Case {
    Json input;
    std::string name;
    std::string update;
    bool changed;
    std::string input_after, name_after;
  };
  // An input holding just "_kind" counts as having no arguments: the new raw input joins it and
  // "_kind" stays. One real argument, such as "command":"pwd", blocks the merge, and so does an
  // empty key, which must not be mistaken for an underscore key. The name "tool" is the
  // placeholder and takes the title or the kind; that kind is not added to the input, which stays
  // "{}". An empty raw input changes nothing and reports false.
  const std::vector<Case> cases = {
      {{{"_kind", "execute"}}, "Run", R"({"sessionUpdate":"tool_call_update","toolCallId":"c","rawInput":{"command":"ls"}})",
       true, R"({"_kind":"execute","command":"ls"})", "Run"},
      {{{"_kind", "execute"}, {"command", "pwd"}}, "Run",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c","rawInput":{"command":"ls"}})", false,
       R"({"_kind":"execute","command":"pwd"})", "Run"},
      {Json::object(), "tool", R"({"sessionUpdate":"tool_call_update","toolCallId":"c","title":"Read a"})", true, "{}",
       "Read a"},
      {Json::object(), "tool", R"({"sessionUpdate":"tool_call_update","toolCallId":"c","kind":"read"})", true, "{}", "read"},
      {Json::object(), "Named", R"({"sessionUpdate":"tool_call_update","toolCallId":"c","title":"Other"})", false, "{}",
       "Named"},
      {{{"", 1}}, "Named", R"({"sessionUpdate":"tool_call_update","toolCallId":"c","rawInput":{"a":2}})", false,
       R"({"":1})", "Named"},
      {Json::object(), "Named", R"({"sessionUpdate":"tool_call_update","toolCallId":"c","rawInput":{}})", false, "{}",
       "Named"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh item because the merge changes it in place; the return value
    // says whether it did.
    ChatItem item{ChatItem::ToolUse{"c", c.name, c.input}};
    EXPECT_EQ(merge_tool_call_update(item, update_params(c.update)), c.changed) << c.update;
    const auto& tool = std::get<ChatItem::ToolUse>(item.kind);
    EXPECT_EQ(tool.input.dump(), c.input_after) << c.update;
    EXPECT_EQ(tool.name, c.name_after) << c.update;
  }
  // An item that is not a tool use is left alone and reported as unchanged, even when the update
  // carries a title.
  ChatItem text{ChatItem::Text{"x"}};
  EXPECT_FALSE(merge_tool_call_update(text, update_params(R"({"title":"t"})")));
}

TEST(AcpUpdates, AnUpdateForAnUnannouncedCallBuildsItsToolUse) {
  // The update carries enough, a title and a kind, to build the tool use although no "tool_call"
  // came before it.
  const Json update = update_params(R"({"sessionUpdate":"tool_call_update","toolCallId":"c9","title":"Grep","kind":"search"})");
  EXPECT_EQ(update_tool_call_id(update), "c9");
  std::optional<ChatItem> item = acp_tool_use_from_update(update);
  // Stops the test when no item was built, since the next line dereferences it.
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<ChatItem::ToolUse>(item->kind).name, "Grep");
  // A "tool_call" is refused here even with a valid id: this function builds items from
  // "tool_call_update" alone.
  EXPECT_FALSE(acp_tool_use_from_update(update_params(R"({"sessionUpdate":"tool_call","toolCallId":"c9"})")));
  // An id has to be a string; the number 7 gives no id and is not converted to "7".
  EXPECT_FALSE(update_tool_call_id(update_params(R"({"sessionUpdate":"tool_call","toolCallId":7})")));
}

}  // namespace
}  // namespace qb::session::agents::acp
