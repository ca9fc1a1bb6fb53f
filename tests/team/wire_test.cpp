/*
 * Checks the JSON text form of team requests, replies and finals: the exact bytes written, the
 * value read back, and the exact error text for malformed input. Small builders make the sample
 * messages, and tests write them, read them back and write them again to compare both value and
 * bytes. Long arrays of learnings are checked against a plain reader that takes one element after
 * another, so both must give the same episodes or the same first error. The last tests bound the
 * memory a read may use and check the path that leaves a blob's text inside the message buffer.
 */
#include "team/wire.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/text/base64.hpp"
#include "team/signatures.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

using testing::error_of;

// The exact bytes for a request that sets only its team. All ten fields are written even when they
// hold defaults: absent optionals as null, empty lists and maps as [] and {}. A change to field
// order or to a default shows up here.
constexpr std::string_view kWireRequestDefaults =
    R"({"team":"t","kind":"sync","collections":{},"indexes":[],"blob":null,"grant":null,"entries":[],"addrs":{},)"
    R"("have":[],"projects":null})";

Reply wire_full_reply() {
  // A new key on each call, so two calls give replies with different member ids and grants. A test
  // that compares against this reply must keep one copy of it, as the round trip does with `full`.
  const p2p::SecretKey key = p2p::SecretKey::generate();
  Reply r;
  r.ok = true;
  r.entries.push_back(Entry{"t", "e", "2025-01-01T00:00:00Z", member_id(key), {"a"},
                            JoinOp{sign_grant(key, "t", Role::admin, "x"), "Bob"}, "s"});
  r.addrs["m"] = p2p::EndpointAddr{key.public_key(), {"https://r/"}, {}, {}};
  // The repeat and the unsorted order are deliberate: this list must keep both, while the
  // `projects` set below comes out sorted as a, b.
  r.have = {"u2", "u1", "u2"};
  r.projects = std::set<std::string>{"b", "a"};
  memory::Episode episode;
  episode.uuid = "u1";
  episode.author = "ann";
  episode.created_at = "2025-01-01T00:00:00Z";
  // A newline and quotes, so that the round trip covers escaping in strings.
  episode.text = "line\nwith \"quotes\"";
  episode.team = "t";
  r.episodes.push_back(episode);
  r.keys["b"] = BackupKey{"k", "2025-01-01T00:00:00Z", {"x"}, 2};
  // Differs from the key above only in case, so the two must stay separate entries; "B" is written
  // first because its byte is lower than that of "b". The empty list and the zero cover the other
  // end of each field's values.
  r.keys["B"] = BackupKey{"K", "2025-01-01T00:00:00Z", {}, 0};
  r.collections.push_back(library::Manifest{1, "c", "T", "a", "2025-01-01T00:00:00.000Z", "minilm-l6", false,
                                            {{"p", std::string(64, 'a'), 3, true}}, "t", std::nullopt, std::nullopt});
  r.lib_indexes = {{std::string(64, 'a'), "H4sI"}};
  r.lib_have = {{"c", {"2025", "by"}}, {"a", {"2024", std::nullopt}}};
  r.have_indexes = {std::string(64, 'a')};
  // Present but empty, which is not the same as absent: it must come back as an empty string and
  // not as null, or the comparison with the original fails.
  r.blob = "";
  return r;
}

Request wire_request_for(std::string team) {
  Request r;
  r.team = std::move(team);
  return r;
}

Reply wire_refusal(std::string error) {
  Reply r;
  r.error = std::move(error);
  return r;
}

TEST(TeamWire, RequestsReadWithDefaultsAndWriteEveryField) {
  // "Kind" with a capital is an unknown key, so it is skipped along with its nested value, and
  // `kind` keeps its default. The blanks around the object are accepted too.
  const Request only_team = read_request(R"( {"team":"t","Kind":{"x":[1]}} )");
  EXPECT_EQ(only_team, wire_request_for("t"));
  std::string out;
  write_request(out, only_team);
  EXPECT_EQ(out, kWireRequestDefaults);
  // A struct may also be given as an array of its fields in order; those left off the end take
  // their defaults. Only the team is required, so one element is enough.
  EXPECT_EQ(read_request(R"(["t"])"), only_team);
  EXPECT_EQ(read_request(R"(["t","blob"])").kind, RequestKind::blob);
  // A variant can be written as an object with the variant's name as its one key and null as the
  // value, with the same meaning as the bare string "library".
  EXPECT_EQ(read_request(R"({"kind":{"library":null},"team":"t"})").kind, RequestKind::library);

  Request full{"t", RequestKind::library, {{"x", {"1", std::nullopt}}, {"a", {"2", "m"}}, {"x", {"3", "n"}}},
               {"h2", "h1"}, "", std::nullopt, wire_full_reply().entries, wire_full_reply().addrs,
               {"u"}, std::set<std::string>{}};
  // Leaves x as the pair 3, n whichever of the two pairs the initializer kept.
  full.collections.erase("x");
  full.collections["x"] = {"3", "n"};
  full.grant = sign_grant(p2p::SecretKey::generate(), "t", Role::member, "x");
  out.clear();
  write_request(out, full);
  EXPECT_EQ(read_request(out), full);
  // Writing what was read must give the same bytes, which checks the text itself and does not lean
  // on the equality operator alone.
  std::string again;
  write_request(again, read_request(out));
  EXPECT_EQ(again, out);
  // A map repeats a name: the later pair stays; names come back in byte order.
  EXPECT_EQ(read_request(R"({"team":"t","collections":{"x":["1",null],"a":["2","m"],"x":["3","n"]}})").collections,
            (VersionMap{{"a", {"2", "m"}}, {"x", {"3", "n"}}}));
}

TEST(TeamWire, BadRequestsFailWithTheReadersMessage) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Columns count from 1 and show how far the reader had got. In the "Library" case the text up to
  // the colon after "kind" takes 19 columns and the quoted word 9 more, giving 28. In the
  // eleven-element array the tenth value ends at column 41, so the comma after it is reported at
  // 42. A struct field given twice is an error, unlike a repeated name in a map, where the later
  // pair wins.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `team` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Request with 10 elements at line 1 column 2"},
      {R"("t")", "invalid type: string \"t\", expected struct Request at line 1 column 3"},
      {R"({"team":"t","kind":"Library"})",
       "unknown variant `Library`, expected one of `sync`, `library`, `blob` at line 1 column 28"},
      {R"({"team":"t","kind":null})", "expected value at line 1 column 19"},
      {R"({"team":"t","blob":null,"blob":null})", "duplicate field `blob` at line 1 column 31"},
      {R"({"team":"t","indexes":null})", "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"team":"t","projects":nul})", "expected ident at line 1 column 27"},
      {R"({"team":"t","collections":{"a":["1"]}})", "invalid length 1, expected a tuple of size 2 at line 1 column 36"},
      {R"({"team":"t","collections":{"a":[]}})", "invalid length 0, expected a tuple of size 2 at line 1 column 33"},
      {R"({"team":"t","collections":{"a":["1",null,"x"]}})", "trailing characters at line 1 column 41"},
      {R"({"team":"t","collections":{"a":[null,null]}})", "invalid type: null, expected a string at line 1 column 36"},
      {R"({"team":"t","collections":{"a":"1"}})", "invalid type: string \"1\", expected a tuple of size 2 at line 1 "
                                                   "column 34"},
      {R"(["t","sync",{},[],null,null,[],{},[],null,1])", "trailing characters at line 1 column 42"},
      {R"({"team":"t"} {})", "trailing characters at line 1 column 14"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { read_request(c.json); }), c.error) << c.json;
}

Reply wire_ok_reply() {
  Reply r;
  r.ok = true;
  return r;
}

TEST(TeamWire, RepliesAndFinalsRoundTrip) {
  std::string out;
  write_reply(out, wire_refusal("bad hash"));
  EXPECT_EQ(out, R"({"ok":false,"error":"bad hash","entries":[],"addrs":{},"have":[],"projects":null,"episodes":[],)"
                 R"("keys":{},"collections":[],"lib_indexes":[],"lib_have":{},"have_indexes":[],"blob":null})");
  EXPECT_EQ(read_reply(R"([false,"bad hash"])"), (wire_refusal("bad hash")));
  // "OK" must not be taken for `ok`: its value 1 is no boolean, so matching without regard to case
  // would fail here. A null optional reads the same as one left out.
  EXPECT_EQ(read_reply(R"({"OK":1,"ok":true,"x":{"y":[1,2]},"error":null,"projects":null,"blob":null})"), wire_ok_reply());

  const Reply full = wire_full_reply();
  out.clear();
  write_reply(out, full);
  EXPECT_NE(out.find(R"("keys":{"B":)"), std::string::npos);
  EXPECT_NE(out.find(R"("have":["u2","u1","u2"],"projects":["a","b"])"), std::string::npos);
  EXPECT_EQ(read_reply(out), full);
  std::string again;
  write_reply(again, read_reply(out));
  EXPECT_EQ(again, out);

  Final final{full.episodes, full.keys, full.collections, full.lib_indexes};
  out.clear();
  write_final(out, Final{});
  EXPECT_EQ(out, R"({"episodes":[],"keys":{},"collections":[],"lib_indexes":[]})");
  // A final has no required field, so both empty forms are valid; an empty reply is refused for
  // want of `ok`.
  EXPECT_EQ(read_final("[]"), Final{});
  EXPECT_EQ(read_final("{}"), Final{});
  out.clear();
  write_final(out, final);
  EXPECT_EQ(read_final(out), final);
  // An unknown key of an episode is dropped without a trace.
  const std::string with_extra = R"({"episodes":[{"uuid":"u","author":"a","created_at":"c","space":"team","text":"t",)"
                                 R"("junk":[[[[1]]]]}],"keys":{"k":["x","c",[],1],"k":["y","c",[],2]}})";
  const Final read = read_final(with_extra);
  ASSERT_EQ(read.episodes.size(), 1u);
  EXPECT_EQ(read.episodes[0].uuid, "u");
  // The name k occurs twice in the map and the later entry stays. Each entry is given as an array
  // of its fields in order.
  EXPECT_EQ(read.keys.at("k").key, "y");

  // Episodes are written as the memory module writes them, with or without a procedure, and read
  // back the same from either form.
  memory::Episode plain = full.episodes[0];
  // A control character has to be escaped in JSON, so this compares how both writers escape it.
  plain.why = "because\x01";
  plain.kind = memory::Kind::decision;
  memory::Episode with_procedure = plain;
  with_procedure.procedure = memory::Procedure{};
  for (const memory::Episode& e : {plain, with_procedure}) {
    std::string text;
    JsonWriter w(text, JsonLayout::compact);
    write_episode(w, e);
    EXPECT_EQ(text, memory::episode_json(e));
    JsonCursor c(text);
    EXPECT_EQ(read_episode(c), e);
  }
  // The array form of an episode, with its fourth element, the space, in the object form of a
  // variant. The fields after the fifth are left to their defaults.
  JsonCursor array(R"(["u","a","c",{"team":null},"t"])");
  EXPECT_EQ(read_episode(array).space, memory::Space::team);
}

TEST(TeamWire, BadRepliesAndFinalsFailWithTheReadersMessage) {
  struct Case {
    std::string json;
    std::string error;
    // Selects the reader: true for read_final, false for read_reply.
    bool final = false;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `ok` at line 1 column 2"},
      {R"({"OK":true})", "missing field `ok` at line 1 column 11"},
      {"[]", "invalid length 0, expected struct Reply with 13 elements at line 1 column 2"},
      {R"({"ok":true,"error":null,"error":null})", "duplicate field `error` at line 1 column 32"},
      {R"({"ok":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
      {R"({"ok":true,"have":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {"[true" + std::string(",null", 0) + ",null,[],{},[],null,[],{},[],[],{},[],null,1]",
       "trailing characters at line 1 column 48"},
      {R"({"episodes":[],"episodes":[]})", "duplicate field `episodes` at line 1 column 26", true},
      {R"({"collections":null})", "invalid type: null, expected a sequence at line 1 column 19", true},
      {R"({"lib_indexes":[["a"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 21", true},
      {R"({"lib_indexes":[["a","b","c"]]})", "trailing characters at line 1 column 25", true},
      {R"([[],{},[],[],1])", "trailing characters at line 1 column 13", true},
      {R"({"episodes":[{"uuid":"u"}]})", "missing field `author` at line 1 column 25", true},
      {R"({"episodes":[{"uuid":"u","uuid":"v"}]})", "duplicate field `uuid` at line 1 column 32", true},
      {"7", "invalid type: integer `7`, expected struct Final at line 1 column 1", true},
  };
  for (const Case& c : cases) {
    // The casts to void give both arms of the conditional one type, since the two readers return
    // different structs.
    EXPECT_EQ(error_of([&] { c.final ? (void)read_final(c.json) : (void)read_reply(c.json); }), c.error) << c.json;
  }
}

// A learnings array of `count` elements, the k-th replaced by `faults[k]` where it has one, in a
// final message; and what reading its elements in turn, one after another, says of it.
std::string wire_learnings_final(size_t count, const std::map<size_t, std::string>& faults) {
  // Another key comes before the episodes, so a reader has to pass over it to reach the array.
  std::string json = R"({"keys":{},"episodes":[)";
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) json += k % 100 == 0 ? ",\n" : ",";
    const auto fault = faults.find(k);
    json += fault != faults.end() ? fault->second
                                  : R"({"uuid":"u)" + std::to_string(k) +
                                        R"(","author":"ann","created_at":"2025-01-01T00:00:00Z","space":"team",)"
                                        R"("text":"learning #)" + std::to_string(k) + R"(","kind":"worked","x":[1]})";
  }
  return json + "]}";
}
// The reference for the tests below: a single cursor decodes each element before it looks at the
// next, so the error thrown is the first in reading order. The message must have an "episodes"
// key.
std::vector<memory::Episode> wire_read_in_turn(const std::string& json) {
  JsonCursor c(json);
  std::string key;
  c.begin_object("x");
  while (c.next_key(key) && key != "episodes") c.skip();
  std::vector<memory::Episode> out;
  read_json_array(c, "a sequence", [&] { out.push_back(read_episode(c)); });
  return out;
}

TEST(TeamWire, ManyLearningsReadAsInTurnWithTheFirstErrorInTurn) {
  // Enough for three windows of the reader, the faults in and across them.
  constexpr size_t kCount = 2500;
  // Well-formed JSON that lacks `text`, so it fails only when decoded as an episode. The faults
  // named for syntax fail as JSON already, and the cases mix both kinds to check that the earlier
  // one is reported whichever kind it is.
  const std::string missing = R"({"uuid":"m","author":"a","created_at":"c","space":"team"})";
  const std::string bad_syntax = R"({"uuid":"s","author":"a",,"created_at":"c","space":"team","text":"t"})";
  // The number given for `uuid` comes before the missing comma, so the type error must be the one
  // reported.
  const std::string bad_type_then_syntax = R"({"uuid":7,"author":"a" "created_at":"c"})";
  const std::string bad_space = R"({"uuid":"v","author":"a","created_at":"c","space":"nowhere","text":"t"})";
  const std::string good = R"({"uuid":"g","author":"a","created_at":"c","space":"team","text":"t","kind":"worked"})";
  struct Case {
    const char* name;
    std::map<size_t, std::string> faults;
  };
  const Case cases[] = {
      {"no fault", {}},
      {"a missing field, then bad syntax in a later window", {{1500, missing}, {2000, bad_syntax}}},
      {"bad syntax, then a missing field in a later window", {{300, bad_syntax}, {1200, missing}}},
      {"bad syntax after an error of its window", {{700, bad_space}, {900, bad_syntax}}},
      {"a wrong type before bad syntax in one element", {{2400, bad_type_then_syntax}}},
      {"two errors in one window", {{5, missing}, {1000, bad_space}}},
      {"the last element", {{kCount - 1, missing}}},
      {"a missing comma between elements", {{2000, good + " " + good}}},
      {"a missing field, then a missing comma in a later window", {{500, missing}, {2000, good + " " + good}}},
      {"a missing field, then a missing comma in the same window", {{2100, missing}, {2300, good + " " + good}}},
  };
  for (const Case& c : cases) {
    const std::string json = wire_learnings_final(kCount, c.faults);
    const std::string expected = error_of([&] { wire_read_in_turn(json); });
    EXPECT_EQ(error_of([&] { read_final(json); }), expected) << c.name;
    if (c.faults.empty()) {
      EXPECT_EQ(expected, testing::kNoError);
      const std::vector<memory::Episode> read = read_final(json).episodes;
      ASSERT_EQ(read.size(), kCount);
      EXPECT_EQ(read, wire_read_in_turn(json));
      EXPECT_EQ(read[1234].text, "learning #1234");
    } else {
      // Makes sure the fault really is one; otherwise two readers that both accept the message
      // would pass as agreeing.
      EXPECT_NE(expected, testing::kNoError) << c.name;
    }
  }
}

// Peak memory of reading `message` in a child process, beyond what it held before: KiB; -1 when
// the read did not end as expected (a refusal, or a reply holding what was sent).
long wire_extra_peak_kb(const std::string& message, bool expect_error) {
  return testing::child_peak_extra_kb([&] {
    try {
      const Reply reply = read_reply(message);
      // A reply counts only if it kept the real data, a non-empty `have` or `blob`, so a reader
      // that dropped everything could not pass as cheap. If an error was expected, returning at
      // all is a failure.
      return !expect_error && !(reply.have.empty() && (!reply.blob || reply.blob->empty()));
    } catch (const Error&) {
      return expect_error;
    }
  });
}

TEST(TeamWire, HostileMessagesCostNoTree) {
  // 64 MiB, which holds about 33 million two-byte values. Even one byte stored for each would take
  // some 32 MiB, well over the 8 MiB allowed below.
  constexpr size_t kSize = 64u << 20;
  // Millions of tiny values where nothing is expected, then a real field.
  std::string tiny = R"({"ok":true,"junk":[)";
  while (tiny.size() < kSize) tiny += "0,";
  tiny += R"(0],"have":["x"]})";
  long extra = wire_extra_peak_kb(tiny, false);
  EXPECT_GE(extra, 0);
  EXPECT_LT(extra, 8 * 1024) << "kB beyond the message";
  // One huge string kept: the record holds it once.
  std::string huge = R"({"ok":true,"blob":")" + std::string(kSize, 'A') + "\"}";
  extra = wire_extra_peak_kb(huge, false);
  EXPECT_GE(extra, 0);
  // 64 MiB for the one copy the reply keeps, plus 8 MiB to spare; a second full copy would go
  // over.
  EXPECT_LT(extra, 72 * 1024);
  // Deep nesting is refused at the 128th level.
  std::string deep = R"({"ok":true,"junk":)" + std::string(kSize / 2, '[') + std::string(kSize / 2, ']') + "}";
  extra = wire_extra_peak_kb(deep, true);
  EXPECT_GE(extra, 0);
  EXPECT_LT(extra, 8 * 1024);
  // The text before the brackets takes 18 columns. The object itself is the first level, so the
  // 127th bracket opens the 128th level, at column 18 + 127 = 145.
  EXPECT_EQ(error_of([&] { read_reply(deep); }), "recursion limit exceeded at line 1 column 145");
}

// An element of two bytes that the reader of learnings reads costs a whole learning: a message
// of millions of them is refused at the first, having read no more than a few windows of them.
TEST(TeamWire, HostileLearningsAreRefusedBeforeTheRestIsRead) {
  constexpr size_t kSize = 4u << 20;
  std::string zeros = R"({"ok":true,"episodes":[)";
  while (zeros.size() < kSize) zeros += "0,";
  zeros += "0]}";
  // About two million elements, yet the error is due at the first, so memory must not grow with
  // their number.
  const long extra = wire_extra_peak_kb(zeros, true);
  EXPECT_GE(extra, 0);
  EXPECT_LT(extra, 16 * 1024) << "kB beyond the message";
  const std::string expected = error_of([&] { wire_read_in_turn(zeros); });
  EXPECT_NE(expected, testing::kNoError);
  EXPECT_EQ(error_of([&] { read_reply(zeros); }), expected);
}

// A file's answer is written with its text encoded in place and read with the text left where it
// lies: the same message as the plain writer's, the same file read back, in buffers reused.
TEST(TeamWire, FileRepliesAreThePlainFormReadInPlace) {
  // Old text left in on purpose: write_blob_reply must replace what the buffer holds, while
  // write_reply is given an empty string.
  std::string out = "an earlier answer's text";
  std::optional<std::string_view> blob;
  std::string copy;
  for (size_t size : {size_t{0}, size_t{5}, size_t{200000}}) {
    std::string content(size, '\0');
    // Multiplying by 7 and cutting to a byte goes through all 256 values in every 256 steps, so
    // the large content holds every byte value. Size 5 is no multiple of 3 and so needs padding in
    // base64.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7);
    write_blob_reply(out, content);
    Reply plain = wire_ok_reply();
    plain.blob = base64_encode(content);
    std::string expected;
    write_reply(expected, plain);
    EXPECT_EQ(out, expected) << size;
    // The blob comes back through `blob` and not in the reply, which therefore equals one with
    // only `ok` set.
    EXPECT_EQ(read_reply_keeping_blob(out, blob, copy), wire_ok_reply());
    ASSERT_TRUE(blob) << size;
    EXPECT_EQ(*blob, *plain.blob);
    // The view must point into `out`, which shows that nothing was copied. It holds only while
    // `out` is unchanged, so each round reads again after rewriting the buffer. An empty view may
    // point anywhere.
    EXPECT_TRUE(blob->empty() || (blob->data() >= out.data() && blob->data() < out.data() + out.size()));
  }
  // A text with escapes is decoded into the copy; null and a missing key give none.
  EXPECT_EQ(read_reply_keeping_blob(R"({"ok":true,"blob":"Zm9\u0076"})", blob, copy), wire_ok_reply());
  EXPECT_EQ(blob, std::optional<std::string_view>("Zm9v"));
  EXPECT_EQ(blob->data(), copy.data());
  // `blob` still holds the view from the read before, so this also shows that a read clears an
  // earlier result.
  read_reply_keeping_blob(R"({"ok":true,"blob":null})", blob, copy);
  EXPECT_EQ(blob, std::nullopt);
  read_reply_keeping_blob(R"({"ok":true})", blob, copy);
  EXPECT_EQ(blob, std::nullopt);
  EXPECT_EQ(error_of([&] { read_reply_keeping_blob(R"({"ok":true,"blob":3})", blob, copy); }),
            error_of([&] { read_reply(R"({"ok":true,"blob":3})"); }));
}

}  // namespace
}  // namespace qb::team
