// Session info, session events, chat items and prompts in their value and text forms, and the
// readers of a decision and a session mode.
#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/text/base64.hpp"
#include "session/info_events.hpp"
#include "testing/errors.hpp"

namespace qb::session {
namespace {
using qb::testing::error_of;

// Pins the JSON that sessions, events and chat items turn into, by comparing whole texts. Events,
// screen questions and chat items have two forms: a text writer with its own field order, and a
// Json value whose dump sorts keys. The table tests parse text back and compare it with the value,
// so a member added to one form alone makes them fail. The two helpers return fresh records by
// value, so a test can change its copy freely. The last tests go the other way, from JSON or a
// bare word to an enum value, and match the error texts exactly.
SessionInfo base_info() {
  SessionInfo info;
  info.id = "id-1";
  info.title = "proj";
  info.cwd = "/src/proj";
  info.status = Status::ready;
  return info;
}

ScreenQuestion trust_prompt() {
  return ScreenQuestion{"Trust this folder?", {"line one", "line two"}, {{"yes", "Yes"}, {"no", "No"}}, 1};
}

TEST(SessionInfo, ShellAndCustomCommandSessionsCarryOnlyTheirMembers) {
  SessionInfo shell = base_info();
  shell.shell = true;
  // The mode "terminal" and the title source "folder" are never set by the helper, so this text
  // also pins the defaults. Unset optional members such as engine, prompt and worktree are left
  // out altogether, not written as null.
  EXPECT_EQ(serialize_session_info(shell).dump(),
            R"({"agent":false,"cwd":"/src/proj","id":"id-1","mode":"terminal","shell":true,"status":"ready",)"
            R"("title":"proj","title_source":"folder"})");

  SessionInfo command = base_info();
  command.custom_command = "dev";
  Json v = serialize_session_info(command);
  // Setting custom_command changes neither flag: agent and shell are still written, both false,
  // and the command text is what tells this session apart.
  EXPECT_FALSE(v["agent"].get<bool>());
  EXPECT_FALSE(v["shell"].get<bool>());
  EXPECT_EQ(v["custom_command"], "dev");
}

TEST(SessionInfo, AllMembersInKeyOrder) {
  SessionInfo info = base_info();
  info.mode = Mode::chat;
  info.status = Status::waiting;
  info.title_source = TitleSource::generated;
  info.agent = true;
  info.engine = "kiro";
  info.prompt = trust_prompt();
  // Filled in the order repo, path, branch, base, yet written as base, branch, path, repo: dump
  // sorts the keys of nested objects as well, so the order of members in the struct does not show
  // in the value form.
  info.worktree = Worktree{"/r", "/p", "b", "main"};
  info.cli_agent = CliAgent{CliEngine::kiro};
  info.claude_agent = "reviewer";
  // custom_command is not set here, so its key is absent even with the other optional members
  // present.
  EXPECT_EQ(serialize_session_info(info).dump(),
            R"({"agent":true,"claude_agent":"reviewer","cli_agent":{"engine":"kiro"},"cwd":"/src/proj",)"
            R"("engine":"kiro","id":"id-1","mode":"chat","prompt":{"detail":["line one","line two"],)"
            R"("options":[{"key":"yes","label":"Yes"},{"key":"no","label":"No"}],"question":"Trust this folder?",)"
            R"("selected":1},"shell":false,"status":"waiting","title":"proj","title_source":"generated",)"
            R"("worktree":{"base":"main","branch":"b","path":"/p","repo":"/r"}})");
}

TEST(ScreenQuestionForms, BothWritersGiveTheSameMembers) {
  ScreenQuestion p = trust_prompt();
  EXPECT_EQ(write_screen_question(p),
            R"({"question":"Trust this folder?","detail":["line one","line two"],)"
            R"("options":[{"key":"yes","label":"Yes"},{"key":"no","label":"No"}],"selected":1})");
  // Json compares objects by their members and not by the order in the text, so this holds
  // although one form starts with "question" and the other with "detail".
  EXPECT_EQ(Json::parse(write_screen_question(p)), serialize_screen_question(p));

  ScreenQuestion empty{"Q", {}, {}, 3};  // selected is not checked against the options
  // Empty lists are written as [] and never dropped, so a reader can count on both keys being
  // there.
  EXPECT_EQ(write_screen_question(empty), R"({"question":"Q","detail":[],"options":[],"selected":3})");
  EXPECT_EQ(serialize_screen_question(empty).dump(), R"({"detail":[],"options":[],"question":"Q","selected":3})");
}

TEST(SessionEvents, TextWriterPutsTypeFirstAndFieldOrder) {
  struct Case {
    SessionEvent event;
    const char* text;
    const char* value;
  };
  // A row holds the event, the text writer's output and the sorted dump of the value. In the
  // permission row the input is given as z, a but comes out as a, z in both forms, because a Json
  // object sorts its own keys; the fixed field order of the text writer covers only the members it
  // writes itself. A prompt event without a question keeps its key with null, which is how a
  // prompt is shown to be gone.
  const Case cases[] = {
      {event::SessionsChanged{}, R"({"type":"sessions_changed"})", R"({"type":"sessions_changed"})"},
      {event::Pty{"s", 10, "abc"}, R"({"type":"pty","id":"s","offset":10,"data":"YWJj"})",
       R"({"data":"YWJj","id":"s","offset":10,"type":"pty"})"},
      {event::PtyReset{"s"}, R"({"type":"pty_reset","id":"s"})", R"({"id":"s","type":"pty_reset"})"},
      {event::ChatReset{"s"}, R"({"type":"chat_reset","id":"s"})", R"({"id":"s","type":"chat_reset"})"},
      {event::Title{"s", "New", TitleSource::manual}, R"({"type":"title","id":"s","title":"New","title_source":"manual"})",
       R"({"id":"s","title":"New","title_source":"manual","type":"title"})"},
      {event::StatusChanged{"s", Status::busy, Mode::chat}, R"({"type":"status","id":"s","status":"busy","mode":"chat"})",
       R"({"id":"s","mode":"chat","status":"busy","type":"status"})"},
      {event::Prompt{"s", std::nullopt}, R"({"type":"prompt","id":"s","prompt":null})",
       R"({"id":"s","prompt":null,"type":"prompt"})"},
      {event::Prompt{"s", ScreenQuestion{"Q", {}, {{"k", "L"}}, 0}},
       R"({"type":"prompt","id":"s","prompt":{"question":"Q","detail":[],"options":[{"key":"k","label":"L"}],"selected":0}})",
       R"({"id":"s","prompt":{"detail":[],"options":[{"key":"k","label":"L"}],"question":"Q","selected":0},"type":"prompt"})"},
      {event::Notify{"s", "T", "B", "waiting", true},
       R"({"type":"notify","id":"s","title":"T","body":"B","reason":"waiting","at_mac":true})",
       R"({"at_mac":true,"body":"B","id":"s","reason":"waiting","title":"T","type":"notify"})"},
      {event::Files{"s"}, R"({"type":"files","id":"s"})", R"({"id":"s","type":"files"})"},
      {event::Chat{"s", 0, ChatItem{ChatItem::User{"hi"}}}, R"({"type":"chat","id":"s","seq":0,"item":{"kind":"user","text":"hi"}})",
       R"({"id":"s","item":{"kind":"user","text":"hi"},"seq":0,"type":"chat"})"},
      {event::ChatUpdate{"s", 4,
                         ChatItem{ChatItem::Permission{"r1", std::nullopt, "Bash", std::nullopt, Json{{"z", 1}, {"a", 2}},
                                                       {Json("x")}, Decision::allow_session}}},
       R"({"type":"chat_update","id":"s","seq":4,"item":{"kind":"permission","request_id":"r1","tool_use_id":null,)"
       R"("tool_name":"Bash","description":null,"input":{"a":2,"z":1},"suggestions":["x"],"decision":"allow_session"}})",
       R"({"id":"s","item":{"decision":"allow_session","description":null,"input":{"a":2,"z":1},"kind":"permission",)"
       R"("request_id":"r1","suggestions":["x"],"tool_name":"Bash","tool_use_id":null},"seq":4,"type":"chat_update"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_session_event(c.event), c.text);
    EXPECT_EQ(serialize_session_event(c.event).dump(), c.value);
    // The two checks above compare against separate literals. This one ties the writers to each
    // other, so both literals cannot be changed in step while the forms hold different members.
    EXPECT_EQ(Json::parse(write_session_event(c.event)), serialize_session_event(c.event));
  }
}

TEST(SessionEvents, TerminalChunksAreBase64WithPadding) {
  struct Case {
    // A std::string and not a C string, because terminal output may hold zero bytes. The row
    // "\xff\xfe\x00\x80" passes its length of 4; without it the string would end before the zero
    // byte.
    std::string bytes;
    std::string data;
  };
  // Base64 turns three bytes into four characters, so the remainder decides the padding: "a" ends
  // in "==", "ab" in "=", "abc" in none, and no bytes give an empty text. The rows with "/" in the
  // result pin the standard alphabet, which the URL form would write as "_".
  const Case cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
      {"\x1b[31mred\x1b[0m\r\n", "G1szMW1yZWQbWzBtDQo="},
      {"subjects?>", "c3ViamVjdHM/Pg=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.data);
    // Goes through the event as well, so a chunk is known to be encoded once, with the same
    // padding, on its way into "data".
    EXPECT_EQ(serialize_session_event(event::Pty{"s", 0, c.bytes})["data"], c.data);
  }
}

TEST(ChatItems, EveryKindWithOptionalMembersAsNull) {
  struct Case {
    ChatItem item;
    const char* text;
  };
  // Unlike a session's info, a chat item keeps the key of an unset optional member and writes
  // null. Done{} shows it: result, both token counts and the duration are null, while the denied
  // list is []. The token count 18446744073709551615 is the largest unsigned 64-bit number;
  // passing it through a signed integer or a double would change its digits.
  const Case cases[] = {
      {ChatItem{ChatItem::Text{"hello"}}, R"({"kind":"text","text":"hello"})"},
      {ChatItem{ChatItem::Notice{"n"}}, R"({"kind":"notice","text":"n"})"},
      {ChatItem{ChatItem::ToolUse{"t1", "Read", Json{{"path", "/a"}}}},
       R"({"kind":"tool_use","id":"t1","name":"Read","input":{"path":"/a"}})"},
      {ChatItem{ChatItem::ToolResult{"t1", "ok", true}},
       R"({"kind":"tool_result","tool_use_id":"t1","content":"ok","is_error":true})"},
      {ChatItem{ChatItem::Done{}},
       R"({"kind":"done","is_error":false,"result":null,"input_tokens":null,"output_tokens":null,"duration_ms":null,"denied":[]})"},
      {ChatItem{ChatItem::Done{true, "r", 18446744073709551615ull, 2, 3, {"Bash"}}},
       R"({"kind":"done","is_error":true,"result":"r","input_tokens":18446744073709551615,"output_tokens":2,"duration_ms":3,"denied":["Bash"]})"},
      {ChatItem{ChatItem::Permission{"r", "t", "Edit", "d", nullptr, {}, std::nullopt}},
       R"({"kind":"permission","request_id":"r","tool_use_id":"t","tool_name":"Edit","description":"d","input":null,"suggestions":[],"decision":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_chat_item(c.item), c.text);
    // Parses the expected text and not the writer's output; the check above already ties those two
    // together, so the value form is held to the same literal.
    EXPECT_EQ(Json::parse(c.text), serialize_chat_item(c.item));
  }
}

TEST(ChatItems, TextsThatAreNotUtf8DoNotFailTheWriters) {
  // The byte 0xff cannot occur in UTF-8, so this text stands for output that is not UTF-8 at all.
  ChatItem item{ChatItem::Text{"a\xff"}};
  // The bad byte becomes U+FFFD, written as the three bytes EF BF BD, and the "a" before it stays.
  // The item still reaches the reader instead of being lost to an exception.
  EXPECT_EQ(write_chat_item(item), "{\"kind\":\"text\",\"text\":\"a\xEF\xBF\xBD\"}");
  // The value form may still hold the raw byte, and dump throws on it by default. Whoever turns
  // such a value into text has to ask for replacement, as this call does; -1 keeps the output on
  // one line.
  EXPECT_NO_THROW(serialize_session_event(event::Chat{"s", 0, item}).dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST(Readers, DecisionsAndModes) {
  EXPECT_EQ(json_enum<Decision>("allow"), Decision::allow);
  EXPECT_EQ(json_enum<Decision>("allow_session"), Decision::allow_session);
  // Besides the plain string, an object with the variant as its only key and null as its value is
  // accepted. A value other than null is refused, as the {"allow", 1} row below shows.
  EXPECT_EQ(json_enum<Decision>(Json{{"deny", nullptr}}), Decision::deny);
  EXPECT_EQ(json_enum<Mode>(Json{{"chat", nullptr}}), Mode::chat);
  // parse_variant takes the bare word, where json_enum takes a Json value; an unknown word gives
  // the same kind of message from both.
  EXPECT_EQ(parse_variant<Mode>("terminal"), Mode::terminal);
  EXPECT_EQ(parse_variant<Decision>("deny"), Decision::deny);

  struct Case {
    Json value;
    const char* error;
  };
  // Matching is exact: neither a capital letter nor a trailing space is forgiven. A value of the
  // wrong type gets another message than an unknown word, naming the type found, and the value too
  // for a number.
  const Case decision_cases[] = {
      {"Allow", "unknown variant `Allow`, expected one of `allow`, `allow_session`, `deny`"},
      {"allow ", "unknown variant `allow `, expected one of `allow`, `allow_session`, `deny`"},
      {1, "invalid type: integer `1`, expected enum Decision"},
      {nullptr, "invalid type: null, expected enum Decision"},
      {Json::array({"allow"}), "invalid type: sequence, expected enum Decision"},
      {Json{{"allow", 1}}, "invalid type: map, expected enum Decision"},
  };
  for (const Case& c : decision_cases) EXPECT_EQ(error_of([&] { json_enum<Decision>(c.value); }), c.error);
  // With two variants the message joins them with "or"; with three or more, as in the decision
  // rows and the grading mode below, it says "one of" and lists them.
  EXPECT_EQ(error_of([] { parse_variant<Mode>("Terminal"); }),
            "unknown variant `Terminal`, expected `terminal` or `chat`");
  EXPECT_EQ(error_of([] { json_enum<Mode>(true); }), "invalid type: boolean `true`, expected enum Mode");
  EXPECT_EQ(error_of([] { parse_variant<grading::Mode>("YOLO"); }),
            "unknown variant `YOLO`, expected one of `shadow`, `careful`, `balanced`, `autonomous`, `yolo`");
}

TEST(Enumerations, JsonStrings) {
  // These words are the ones used in the JSON, such as "status" in a status event, so changing one
  // changes the format for whatever reads it.
  EXPECT_EQ(word(Status::stopped), "stopped");
  EXPECT_EQ(word(Status::exited), "exited");
  EXPECT_EQ(word(Decision::allow_session), "allow_session");
  EXPECT_EQ(word(Theme::light), "light");
  EXPECT_EQ(word(grading::Mode::autonomous), "autonomous");
  EXPECT_EQ(word(TitleSource::generated), "generated");
  EXPECT_EQ(word(CliEngine::antigravity), "antigravity");
  // An undecided permission is null and not an empty word, which matches the "decision":null of
  // the permission item above.
  EXPECT_EQ(serialize_decision_value(std::nullopt), Json(nullptr));
}

}  // namespace
}  // namespace qb::session
