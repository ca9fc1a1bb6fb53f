// .side projects: fresh ids, defaults for missing keys, the two record forms, strict value kinds
// and the indented writer, compared as whole texts.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "core/webtest/side.hpp"
#include "testing/errors.hpp"

namespace qb::core::webtest {
namespace {

using qb::testing::error_of;

// Accepts lowercase hex in 8-4-4-4-12 groups, where the third group opens with 4 and the fourth
// with 8, 9, a or b: the version and variant marks of a random UUID. regex_match has to cover the
// whole string, so an id with text before or after it fails too.
bool side_id_shaped(const std::string& id) {
  // Built once, on the first call. Initialising a function-local static is thread-safe, and
  // matching only reads it, so threads can share it.
  static const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, shape);
}

// Four threads draw 500 ids each, so the set must end with 4 × 500 = 2000 entries. Generators that
// started from the same state in two threads would repeat ids and leave it smaller.
TEST(SideIds, AreVersionFourAndDistinctAcrossThreads) {
  std::set<std::string> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Drawn before the lock is taken so that calls to side_id can overlap. Moving this line
        // under the mutex would run the calls one after another and the test would no longer
        // exercise concurrent use.
        std::string id = side_id();
        std::lock_guard lock(mu);
        EXPECT_TRUE(side_id_shaped(id)) << id;
        seen.insert(id);
      }
    });
  }
  // Joining first is what allows the set to be read below without the mutex; destroying a thread
  // that is still joinable would also end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(SideRead, EmptyObjectAndArrayAreDefaultProjects) {
  for (const char* text : {"{}", "[]", " {}\n"}) {
    SideProject p = read_side_project(text);
    EXPECT_TRUE(side_id_shaped(p.id)) << text;
    EXPECT_EQ(p.version, "2.0");
    EXPECT_TRUE(p.name.empty() && p.url.empty() && p.tests.empty() && p.suites.empty() && p.urls.empty() &&
                p.plugins.empty());
  }
  // Missing ids are fresh on every read; a command's stays empty.
  const char* doc = R"({"tests":[{"commands":[{"command":"open"}]}]})";
  // One text is read twice, so any difference between a and b comes from ids made up by the
  // reader, not from the input.
  SideProject a = read_side_project(doc), b = read_side_project(doc);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.tests[0].id, b.tests[0].id);
  EXPECT_EQ(a.tests[0].commands[0].id, "");
}

// The unknown key comes first and holds nested values, so the reader has to skip a whole subtree
// before it reaches the known keys. The test entry is an array whose positions stand for id and
// name; the commands it leaves out become an empty list.
TEST(SideRead, ArrayFormsUnknownKeysAndDefaults) {
  SideProject p = read_side_project(
      R"({"extra":{"deep":[1,{"x":null}]},"tests":[["t1","login"]],
          "suites":[{"id":"s","timeout":18446744073709551615,"tests":["t1"],"persistSession":true}],
          "urls":["http://a/"],"plugins":[{"b":1,"a":2},"s",3,null]})");
  // ASSERT stops the test here if the count is wrong, because the lines below index the first
  // element.
  ASSERT_EQ(p.tests.size(), 1u);
  EXPECT_EQ(p.tests[0].id, "t1");
  EXPECT_EQ(p.tests[0].name, "login");
  EXPECT_TRUE(p.tests[0].commands.empty());
  // The largest unsigned 64-bit value, 2^64 - 1. Going through a double or a signed integer would
  // change it.
  EXPECT_EQ(p.suites[0].timeout, 18446744073709551615ull);
  EXPECT_TRUE(p.suites[0].persist_session);
  EXPECT_FALSE(p.suites[0].parallel);
  EXPECT_EQ(read_side_project(R"({"suites":[{}]})").suites[0].timeout, 300u);

  // A project array fills id, version, name and url by position and may stop early, here after
  // four values. The array form of a run outcome is stricter and wants all of its elements.
  SideProject q = read_side_project(R"(["pid","3.0","shop","http://s/"])");
  EXPECT_EQ(q.id, "pid");
  EXPECT_EQ(q.version, "3.0");
  EXPECT_EQ(q.name, "shop");
  EXPECT_EQ(q.url, "http://s/");
  // An empty list of targets is valid; the length rule in the refusals below applies to each pair
  // inside the list.
  EXPECT_EQ(read_side_project(R"({"tests":[{"commands":[{"targets":[]}]}]})").tests[0].commands[0].targets.size(), 0u);
}

// Messages are matched as fragments, so a row may pin the position or leave it out. Where it is
// given, the column is that of the last character consumed: in the second row the string "t" fills
// columns 11 to 13, and in the third the bracket closing the short pair is column 40.
TEST(SideRead, RefusalsWithTheirMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"("x")", "invalid type: string \"x\", expected struct SideProject at line 1 column 3"},
      {R"({"tests":["t"]})", "invalid type: string \"t\", expected struct SideTest at line 1 column 13"},
      {R"({"tests":[{"commands":[{"targets":[["a"]]}]}]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 40"},
      {R"({"tests":[{"commands":[{"targets":[["a","b","c"]]}]}]})", "trailing characters"},
      {R"({"tests":[{"name":"a","name":"a"}]})", "duplicate field `name`"},
      {R"({"tests":[{"commands":[{"comment":null}]}]})", "invalid type: null"},
      {R"({"suites":[{"timeout":-1}]})", "invalid value: integer `-1`"},
      {R"({"suites":[{"timeout":1.5}]})", "invalid type: floating point"},
      {R"({"suites":[{"timeout":"300"}]})", "invalid type: string"},
      {R"({} x)", "trailing characters"},
      {R"(["a","b","c","d",[],[],[],[],1])", "trailing characters"},
      {"", ""},
      {"\xEF\xBB\xBF{}", ""},
  };
  for (const Case& c : cases) {
    std::string message = error_of([&] { read_side_project(c.text); });
    // Text that is read without complaint yields kNoError, so this check proves the refusal
    // itself, apart from its wording.
    EXPECT_NE(message, qb::testing::kNoError) << c.text;
    EXPECT_NE(message.find(c.message), std::string::npos) << c.text << " -> " << message;
  }
  // 127 levels deep is read (inside plugins), 128 is not.
  auto nested = [](int levels) {
    // The outer object and the plugins array are two of the levels, so nested(127) adds 125 arrays
    // inside them. levels must be at least 2, or the count given to the string constructor turns
    // negative and wraps.
    std::string inner = std::string(levels - 2, '[') + std::string(levels - 2, ']');
    return R"({"plugins":[)" + inner + "]}";
  };
  EXPECT_EQ(error_of([&] { read_side_project(nested(127)); }), qb::testing::kNoError);
  EXPECT_NE(error_of([&] { read_side_project(nested(128)); }).find("recursion limit exceeded"), std::string::npos);
}

TEST(SideWrite, DefaultProjectIsTenLines) {
  SideProject p;
  p.id = "abc";
  // Empty lists stay on one line as [], and the text ends at the closing brace without a newline.
  EXPECT_EQ(write_side_project(p),
            "{\n"
            "  \"id\": \"abc\",\n"
            "  \"version\": \"2.0\",\n"
            "  \"name\": \"\",\n"
            "  \"url\": \"\",\n"
            "  \"tests\": [],\n"
            "  \"suites\": [],\n"
            "  \"urls\": [],\n"
            "  \"plugins\": []\n"
            "}");
}

TEST(SideWrite, FullProjectWholeTextAndRoundTrip) {
  // Keys are given out of order and one is unknown, so the expected text shows the writer's own
  // order with the unknown key gone. In a raw string the backslashes reach the reader as JSON
  // escapes.
  const char* doc = R"({"plugins":[{"z":1,"a":{"y":2,"b":3}},"s",null],"urls":["http://a/"],
    "suites":[{"tests":["t"],"id":"s","name":"all","timeout":5,"parallel":true}],
    "tests":[{"id":"t","name":"T","commands":[{"id":"c","command":"type","target":"id=q",
      "targets":[["id=q","id"],["css=#q","css:finder"]],"value":"a\"b\\c\t\u0001é/","unknown":1}]}],
    "url":"http://a/","name":"n","version":"2.0","id":"p"})";
  SideProject p = read_side_project(doc);
  std::string text = write_side_project(p);
  // Known members follow a fixed order, while keys inside plugins come out sorted: z, a becomes a,
  // z. Control characters are escaped again, but é and / are written as they are, and the absent
  // persistSession appears as false.
  EXPECT_EQ(text,
            "{\n"
            "  \"id\": \"p\",\n"
            "  \"version\": \"2.0\",\n"
            "  \"name\": \"n\",\n"
            "  \"url\": \"http://a/\",\n"
            "  \"tests\": [\n"
            "    {\n"
            "      \"id\": \"t\",\n"
            "      \"name\": \"T\",\n"
            "      \"commands\": [\n"
            "        {\n"
            "          \"id\": \"c\",\n"
            "          \"comment\": \"\",\n"
            "          \"command\": \"type\",\n"
            "          \"target\": \"id=q\",\n"
            "          \"targets\": [\n"
            "            [\n"
            "              \"id=q\",\n"
            "              \"id\"\n"
            "            ],\n"
            "            [\n"
            "              \"css=#q\",\n"
            "              \"css:finder\"\n"
            "            ]\n"
            "          ],\n"
            "          \"value\": \"a\\\"b\\\\c\\t\\u0001é/\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"suites\": [\n"
            "    {\n"
            "      \"id\": \"s\",\n"
            "      \"name\": \"all\",\n"
            "      \"persistSession\": false,\n"
            "      \"parallel\": true,\n"
            "      \"timeout\": 5,\n"
            "      \"tests\": [\n"
            "        \"t\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"urls\": [\n"
            "    \"http://a/\"\n"
            "  ],\n"
            "  \"plugins\": [\n"
            "    {\n"
            "      \"a\": {\n"
            "        \"b\": 3,\n"
            "        \"y\": 2\n"
            "      },\n"
            "      \"z\": 1\n"
            "    },\n"
            "    \"s\",\n"
            "    null\n"
            "  ]\n"
            "}");
  // Equality holds because the document names every id; a missing project or test id would be made
  // up on reading.
  EXPECT_EQ(read_side_project(text), p);
}

TEST(RecordedSteps, JsonForm) {
  std::vector<RecordedStep> steps{{"open", "http://a/", ""}, {"click", "css=#b", ""}};
  // These three keys are in alphabetical order as well, so this text can't tell declaration order
  // from sorted order.
  EXPECT_EQ(to_json(steps).dump(),
            R"([{"command":"open","target":"http://a/","value":""},{"command":"click","target":"css=#b","value":""}])");
}

}  // namespace
}  // namespace qb::core::webtest
