/*
 * Pins down how entries and grants are written as JSON and read back, together with the length
 * limits on an entry and the roles that people type. Small builders make one grant, and one entry
 * around a given operation, from short placeholder texts, which works because neither reading nor
 * writing checks a signature. The tests go from round trips to exact texts, limits and refused
 * input, where the whole error message is compared, line and column included.
 */
#include "team/records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/text_limits.hpp"
#include "platform/error.hpp"
#include "testing/errors.hpp"

namespace qb::team {
namespace {

using testing::error_of;

// The values stand in the order that the array form of a grant uses further down: team, invite,
// role, expiry, signer, signature.
Grant records_grant() {
  return Grant{"t-1", "inv-1", Role::admin, "2025-03-11T05:06:07Z", "aa", "sig-g"};
}

// Has two predecessors, so that the separators and the indentation of the list show up in the
// written texts.
Entry records_entry(Op op) {
  return Entry{"t-1", "e-1", "2025-03-04T05:06:07Z", "bb", {"p-1", "p-2"}, std::move(op), "sig-e"};
}

// One of each of the six operations, in the order of their index in JSON. The texts hold what a
// writer must escape or pass through: a quote, a tab, a backslash, a slash, an é and the control
// character 0x01. The rename covers an empty name.
std::vector<Op> records_ops() {
  return {CreateOp{"Crew \"A\"\t\\/é", "Ann\x01"},
          JoinOp{records_grant(), "Bob"},
          RemoveOp{"cc"},
          SetRoleOp{"cc", Role::member},
          RenameOp{""},
          LeaveOp{}};
}

TEST(TeamRecords, EveryOperationRoundTripsInBothLayouts) {
  for (const Op& op : records_ops()) {
    for (JsonLayout layout : {JsonLayout::compact, JsonLayout::indented}) {
      const Entry entry = records_entry(op);
      // Equal records alone would miss a change of form, so the entry that was read is also
      // written again and its text compared. Six operations in two layouts make twelve trips.
      const std::string text = entry_text(entry, layout);
      const Entry back = read_entry_text(text);
      EXPECT_EQ(back, entry) << text;
      EXPECT_EQ(entry_text(back, layout), text);
    }
  }
}

TEST(TeamRecords, WrittenFormsAreExact) {
  // An operation's own fields sit between `op` and `sig`, so the signature comes last in the
  // entry, as it does in the nested grant.
  Entry join = records_entry(JoinOp{records_grant(), "Bob"});
  EXPECT_EQ(entry_text(join, JsonLayout::compact),
            R"({"team":"t-1","id":"e-1","at":"2025-03-04T05:06:07Z","by":"bb","after":["p-1","p-2"],"op":"join",)"
            R"("grant":{"team":"t-1","invite":"inv-1","role":"admin","expires_at":"2025-03-11T05:06:07Z","by":"aa",)"
            R"("sig":"sig-g"},"member_name":"Bob","sig":"sig-e"})");
  // An empty list stays as [] on its line even in the indented layout, and a leave adds no fields
  // of its own after `op`.
  Entry leave = records_entry(LeaveOp{});
  leave.after.clear();
  EXPECT_EQ(entry_text(leave, JsonLayout::indented),
            "{\n  \"team\": \"t-1\",\n  \"id\": \"e-1\",\n  \"at\": \"2025-03-04T05:06:07Z\",\n  \"by\": \"bb\",\n"
            "  \"after\": [],\n  \"op\": \"leave\",\n  \"sig\": \"sig-e\"\n}");
  Entry rename = records_entry(RenameOp{"a\"b\\c\n\x1f/\x7f\xc3\xa9"});
  rename.after = {"x"};
  EXPECT_EQ(entry_text(rename, JsonLayout::indented),
            "{\n  \"team\": \"t-1\",\n  \"id\": \"e-1\",\n  \"at\": \"2025-03-04T05:06:07Z\",\n  \"by\": \"bb\",\n"
            "  \"after\": [\n    \"x\"\n  ],\n  \"op\": \"rename\",\n  \"name\": \"a\\\"b\\\\c\\n\\u001f/\x7f\xc3\xa9\",\n"
            "  \"sig\": \"sig-e\"\n}");
}

// Every text of an entry at the longest this system writes passes; one character or id more is
// refused. Names count characters (an "é" is one), the fixed forms bytes.
TEST(TeamRecords, EntriesBeyondTheLimitsOfWhatThisSystemWritesAreRefused) {
  // Each text has the full length of its form, such as 36 characters for a UUID or 20 for a time
  // like 2025-03-04T05:06:07Z, so that one character more crosses the limit.
  const std::string id(36, 'i'), at(20, 't'), member(64, 'm'), sig(86, 's');
  const std::string name(core::kMemberNameLimit.max_chars, 'n');
  std::string wide;
  // Each é takes two bytes, so this name has the permitted number of characters in twice as many
  // bytes and passes only if characters are counted.
  for (size_t k = 0; k < core::kMemberNameLimit.max_chars; ++k) wide += "\xc3\xa9";
  const Grant grant{id, id, Role::member, at, member, sig};
  // The predecessors filled in here are all equal, and naming one twice is refused, so both loops
  // below put in their own before the check.
  auto longest = [&](Op op) { return Entry{id, id, at, member, std::vector<std::string>(kMaxAfter), op, sig}; };
  std::vector<std::string> distinct(kMaxAfter);
  // Each id is its number padded with zeros to 36 characters: 12 becomes 34 zeros followed by 12.
  // One case lengthens `after[3]`, so kMaxAfter has to be at least 4.
  for (size_t k = 0; k < kMaxAfter; ++k) distinct[k] = std::to_string(k).insert(0, 36 - std::to_string(k).size(), '0');
  struct Case {
    std::string what;
    std::function<void(Entry&)> change;  // on a longest join
    bool within;
  };
  const std::vector<Case> cases = {
      {"every text at its longest", [](Entry&) {}, true},
      {"a name of accented letters", [&](Entry& e) { std::get<JoinOp>(e.op).member_name = wide; }, true},
      {"a member name too long", [&](Entry& e) { std::get<JoinOp>(e.op).member_name += "n"; }, false},
      {"an id", [](Entry& e) { e.id += "i"; }, false},
      {"a team", [](Entry& e) { e.team += "i"; }, false},
      {"a time", [](Entry& e) { e.at += "t"; }, false},
      {"a signer", [](Entry& e) { e.by += "m"; }, false},
      {"a signature", [](Entry& e) { e.sig += "s"; }, false},
      {"a predecessor's id", [](Entry& e) { e.after[3] += "i"; }, false},
      {"one predecessor more", [](Entry& e) { e.after.push_back("x"); }, false},
      {"a predecessor named twice", [](Entry& e) { e.after[1] = e.after[0]; }, false},
      {"the grant's invite", [](Entry& e) { std::get<JoinOp>(e.op).grant.invite += "i"; }, false},
      {"the grant's expiry", [](Entry& e) { std::get<JoinOp>(e.op).grant.expires_at += "t"; }, false},
      {"the grant's maker", [](Entry& e) { std::get<JoinOp>(e.op).grant.by += "m"; }, false},
      {"the grant's signature", [](Entry& e) { std::get<JoinOp>(e.op).grant.sig += "s"; }, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so a change can't carry over to the next one and a refusal comes
    // from that single change.
    Entry e = longest(JoinOp{grant, name});
    e.after = distinct;
    c.change(e);
    EXPECT_EQ(entry_within_limits(e), c.within) << c.what;
  }
  const std::string team_name(core::kTeamNameLimit.max_chars, 'n');
  // The other operations are tried at their limit and one character over it. A leave has no text
  // of its own, so it appears just once, as accepted.
  for (const auto& [op, within] : std::vector<std::pair<Op, bool>>{
           {CreateOp{team_name, name}, true},
           {CreateOp{team_name + "n", name}, false},
           {CreateOp{team_name, name + "n"}, false},
           {RenameOp{team_name}, true},
           {RenameOp{team_name + "n"}, false},
           {RemoveOp{member}, true},
           {RemoveOp{member + "m"}, false},
           {SetRoleOp{member, Role::admin}, true},
           {SetRoleOp{member + "m", Role::admin}, false},
           {LeaveOp{}, true},
       }) {
    Entry e = longest(op);
    // One predecessor of valid length keeps the list out of the result, which then rests on the
    // operation's own texts.
    e.after = {id};
    // The text is cut to 200 bytes, as an entry at its longest would swamp the failure message.
    EXPECT_EQ(entry_within_limits(e), within) << entry_text(e, JsonLayout::compact).substr(0, 200);
  }
}

// An operation's own fields may come before `op`, so the reader has to keep them until `op` says
// which ones it needs. An index may stand for a name and counts from 0 in the order of the
// operations: create is 0 and set_role is 3. Among roles, admin is 0 and member is 1.
TEST(TeamRecords, EntriesReadInAnyKeyOrderAndDropUnknownKeys) {
  const Entry expected = records_entry(RemoveOp{"cc"});
  const std::string shuffled =
      R"({"sig":"sig-e","member":"cc","note":{"x":[1,{"y":null}]},"role":"admin","op":"remove","by":"bb",)"
      R"("at":"2025-03-04T05:06:07Z","after":["p-1","p-2"],"id":"e-1","t\u0065am":"t-1","note":2})";
  const Entry back = read_entry_text(shuffled);
  EXPECT_EQ(back, expected);
  EXPECT_EQ(entry_text(back, JsonLayout::compact), entry_text(expected, JsonLayout::compact));
  // The tag as an index, and a leave that ignores stray keys.
  EXPECT_EQ(read_entry_text(R"({"team":"t","id":"i","at":"a","by":"b","after":[],"sig":"","op":3,)"
                            R"("member":"m","role":1})")
                .op,
            Op(SetRoleOp{"m", Role::member}));
  // `name` is a number here, which a rename would refuse; a leave doesn't look at it.
  EXPECT_EQ(read_entry_text(R"({"team":"t","id":"i","at":"a","by":"b","after":[],"sig":"","op":"leave","name":5})").op,
            Op(LeaveOp{}));
}

TEST(TeamRecords, BadEntriesFailWithTheReadersMessage) {
  // These 60 bytes hold the fields common to all entries, so a case adds little more than its
  // `op`. Columns can be traced from there: in `"op":6}` five bytes stand before the 6, which puts
  // it at column 66.
  const std::string head = R"({"team":"t","id":"i","at":"a","by":"b","after":[],"sig":"s",)";
  struct Case {
    std::string json;
    std::string error;
  };
  // A missing field is reported at the closing brace, once the whole object has been read: the
  // first text is 62 bytes long, hence column 62. Null for `after` is a wrong type and not an
  // absent field, and `Team` is an unknown key because case matters. Unlike a grant, an entry may
  // not be written as an array.
  const std::vector<Case> cases = {
      {R"({"team":"t","id":"i","at":"a","by":"b","sig":"s","op":"leave"})", "missing field `after` at line 1 column 62"},
      {R"({"team":"t","id":"i","at":"a","by":"b","after":null,"sig":"s","op":"leave"})",
       "invalid type: null, expected a sequence at line 1 column 51"},
      {R"({"team":"t","id":"i","id":"i","at":"a"})", "duplicate field `id` at line 1 column 26"},
      {R"({"Team":"t","id":"i","at":"a","by":"b","after":[],"sig":"s","op":"leave"})",
       "missing field `team` at line 1 column 73"},
      {R"({"team":"t","id":"i","at":5,"by":"b","after":[],"sig":"s","op":"leave"})",
       "invalid type: integer `5`, expected a string at line 1 column 27"},
      {R"(["t","i","a","b",[],"leave","s"])", "invalid type: sequence, expected struct Entry at line 1 column 0"},
      {R"({"team":"t","id":"i","at":"a","by":"b","after":[],"sig":"s"})", "missing field `op` at line 1 column 60"},
      {head + R"("op":"leave","op":"leave"})", "duplicate field `op` at line 1 column 78"},
      {head + R"("op":"Leave"})",
       "unknown variant `Leave`, expected one of `create`, `join`, `remove`, `set_role`, `rename`, `leave` at line 1 "
       "column 72"},
      {head + R"("op":"set-role"})",
       "unknown variant `set-role`, expected one of `create`, `join`, `remove`, `set_role`, `rename`, `leave` at "
       "line 1 column 75"},
      {head + R"("op":6})", "invalid value: integer `6`, expected variant index 0 <= i < 6 at line 1 column 66"},
      {head + R"("op":1.0})", "invalid type: floating point `1.0`, expected variant identifier at line 1 column 68"},
      {head + R"("op":null})", "invalid type: null, expected variant identifier at line 1 column 69"},
      {head + R"("op":"join","grant":{"team":"t","invite":"i","role":"admin","expires_at":"e","by":"b","sig":"s"}})",
       "missing field `member_name` at line 1 column 157"},
      {head + R"("op":"create","name":"n","member_name":null})",
       "invalid type: null, expected a string at line 1 column 103"},
      {head + R"("op":"rename","name":"a","name":"b"})", "duplicate field `name` at line 1 column 92"},
      {head + R"("op":"set_role","member":"m","role":"Admin"})",
       "unknown variant `Admin`, expected `admin` or `member` at line 1 column 103"},
      {head + R"("op":"set_role","member":"m","role":2})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 96"},
      {head + R"("op":"leave"} x)", "trailing characters at line 1 column 75"},
      {head + R"("op":"leave",})", "trailing comma at line 1 column 74"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { read_entry_text(c.json); }), c.error) << c.json;
}

TEST(TeamRecords, NestingStopsAtDepth128AndBytesMustBeUtf8) {
  // This part is 80 bytes long, so the 127th bracket after it stands at column 207, which is where
  // the refusal below is reported.
  const std::string head = R"({"team":"t","id":"i","at":"a","by":"b","after":[],"sig":"s","op":"leave","note":)";
  // `levels` counts the arrays alone. The entry's object adds one more, so 127 arrays reach depth
  // 128 and are refused.
  auto nested = [&](int levels) { return head + std::string(levels, '[') + std::string(levels, ']') + "}"; };
  EXPECT_EQ(read_entry_text(nested(126)).op, Op(LeaveOp{}));  // 127 levels with the entry's own
  EXPECT_EQ(error_of([&] { read_entry_text(nested(127)); }), "recursion limit exceeded at line 1 column 207");
  // Invalid UTF-8 anywhere fails the document, a skipped value's string included.
  EXPECT_EQ(error_of([&] { read_entry_text(head + "\"\xff\"}"); }), "invalid unicode code point at line 1 column 82");
  // 0xc3 opens a two-byte character and 0x28 can't continue it. The error points at the first of
  // the two: `{"team":"t` takes 10 bytes, so it is at column 11.
  EXPECT_EQ(error_of([&] { read_entry_text(R"({"team":"t)" "\xc3\x28" R"("})"); }),
            "invalid unicode code point at line 1 column 11");
}

TEST(TeamRecords, GrantsReadFromObjectsAndArrays) {
  const Grant expected = records_grant();
  EXPECT_EQ(read_grant_text(grant_text(expected, JsonLayout::indented)), expected);
  EXPECT_EQ(read_grant_text(R"({"sig":"sig-g","by":"aa","expires_at":"2025-03-11T05:06:07Z","role":"admin",)"
                            R"("invite":"inv-1","extra":{"a":[1]},"team":"t-1"})"),
            expected);
  // In an array the place decides the field, so all six have to be there in order. The role may
  // also be an object whose one key is the role's name, with null as its value.
  EXPECT_EQ(read_grant_text(R"(["t-1","inv-1",{"admin":null},"2025-03-11T05:06:07Z","aa","sig-g"])"), expected);
  EXPECT_EQ(grant_text(expected, JsonLayout::indented),
            "{\n  \"team\": \"t-1\",\n  \"invite\": \"inv-1\",\n  \"role\": \"admin\",\n"
            "  \"expires_at\": \"2025-03-11T05:06:07Z\",\n  \"by\": \"aa\",\n  \"sig\": \"sig-g\"\n}");
  struct Case {
    std::string json;
    std::string error;
  };
  // When several fields are missing, the first in the grant's own order is named: the second text
  // lacks both `invite` and `by`, and `invite` is reported. A role may not be an index here,
  // though a set_role entry takes one. An array of five fails on its length, while a seventh
  // element counts as trailing characters.
  const std::vector<Case> cases = {
      {R"({"team":"t","invite":"i","role":"admin","by":"b","sig":"s"})", "missing field `expires_at` at line 1 column 59"},
      {R"({"team":"t","role":"admin","expires_at":"e","sig":"s"})", "missing field `invite` at line 1 column 54"},
      {R"({"team":"t","invite":"i","role":"admin","expires_at":"e","by":"b","sig":"s","sig":"s"})",
       "duplicate field `sig` at line 1 column 82"},
      {R"({"team":"t","invite":"i","role":"user","expires_at":"e","by":"b","sig":"s"})",
       "unknown variant `user`, expected `admin` or `member` at line 1 column 38"},
      {R"({"team":"t","invite":"i","role":null,"expires_at":"e","by":"b","sig":"s"})",
       "invalid type: null, expected enum Role at line 1 column 36"},
      {R"({"team":"t","invite":"i","role":0,"expires_at":"e","by":"b","sig":"s"})",
       "invalid type: integer `0`, expected enum Role at line 1 column 33"},
      {R"(["t","i","admin","e","b"])", "invalid length 5, expected struct Grant with 6 elements at line 1 column 25"},
      {R"(["t","i","admin","e","b","s",7])", "trailing characters at line 1 column 29"},
      {R"("grant")", "invalid type: string \"grant\", expected struct Grant at line 1 column 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { read_grant_text(c.json); }), c.error) << c.json;
}

TEST(TeamRecords, RolesTypedByUsers) {
  // Typed roles are read more loosely than stored ones: the space around them is trimmed and
  // `user` means member, although a grant with that word is refused. Case still matters, as
  // `Admin` shows.
  EXPECT_EQ(parse_role(" \tmember\n"), Role::member);
  EXPECT_EQ(parse_role("user"), Role::member);
  EXPECT_EQ(parse_role("admin"), Role::admin);
  EXPECT_EQ(error_of([] { parse_role("Admin"); }), "unknown role `Admin` (use admin or member)");
  // U+2003 is a space outside ASCII and is trimmed as well, so nothing is left for the message to
  // quote.
  EXPECT_EQ(error_of([] { parse_role(" \u2003 "); }), "unknown role `` (use admin or member)");
}

}  // namespace
}  // namespace qb::team
