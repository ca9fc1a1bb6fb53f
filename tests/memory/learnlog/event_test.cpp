// Learning events: content ids checked against sha256sum over hand-written canonical bytes,
// the stored form byte for byte, and the strict reader's errors.
#include <gtest/gtest.h>

#include "memory/learnlog/event.hpp"
#include "memory/memory_test_support.hpp"

namespace qb::memory::test {
namespace {

// Pipes the bytes through the external sha256sum program, so the expected id comes from a second
// implementation and not from the library under test. The tool prints 64 hex digits followed by
// the input name, hence the cut at 64. If the run fails, the check on the status is recorded and
// the short or empty output then fails the caller's comparison as well.
std::string sha256sum(const std::string& bytes) {
  auto r = qb::testing::run_process({"sha256sum"}, {.stdin_text = bytes});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

// The shared starting episode: team space, with a project and a procedure whose last member is
// absent. The canonical text in the id test spells out these exact values, so changing one here
// means rewriting that text by hand. Other tests alter their own copy.
Episode sample_episode() {
  Episode e;
  e.uuid = "ep-1";
  e.author = "ann";
  e.created_at = "2025-01-02T03:04:05Z";
  e.space = Space::team;
  e.text = "use -j6";
  e.kind = Kind::worked;
  e.project = "app";
  e.procedure = Procedure{"build", "make", "oom", {"make -j6"}, std::nullopt};
  return e;
}

// The project is left unset on purpose, which the canonical form writes as null. The learning text
// is set to show that it reaches neither the id nor the stored form, so tests that compare whole
// events after a round trip must clear it first.
research::Research sample_research() {
  research::Research r;
  r.id = "r1";
  r.session = "s1";
  r.question = "how?";
  r.queries = {"q a", "q b"};
  r.sources = {"https://x.test/a"};
  r.conclusion = "like so";
  r.created_at = "2025-02-01T00:00:00Z";
  r.learning = "ignored in every form";
  return r;
}

// One event given as its parts, together with the bytes its id must be the hash of.
struct IdCase {
  const char* name;
  std::string at, by;
  learnlog::EventScope scope;
  learnlog::Body body;
  std::string canonical;  // written by hand
};

// The id is SHA-256 over exactly the canonical bytes: keys sorted at every level (also inside
// the episode, its procedure and the research record), only the listed escapes, raw UTF-8.
TEST(LearnlogEvent, IdIsSha256OfCanonicalForm) {
  std::vector<IdCase> cases = {
      {"retired", "2025-03-14T09:26:53.589793Z", "dev-1", learnlog::EventScope::project, learnlog::Retired{"5f1e", "stale"},
       R"({"at":"2025-03-14T09:26:53.589793Z","body":{"learning":"5f1e","type":"retired","why":"stale"},"by":"dev-1","scope":"project"})"},
      {"served escapes", "2025-01-01T00:00:00.000001Z", "d", learnlog::EventScope::private_,
       learnlog::Served{"L", std::nullopt, "recall", std::string("a\"b\nc\\d/\xc3\xbc\x1f\x7f\x08\t\f\r\x01")},
       "{\"at\":\"2025-01-01T00:00:00.000001Z\",\"body\":{\"learning\":\"L\",\"mode\":\"recall\",\"query\":"
       "\"a\\\"b\\nc\\\\d/\xc3\xbc\\u001f\x7f\\b\\t\\f\\r\\u0001\",\"type\":\"served\"},\"by\":\"d\",\"scope\":\"private\"}"},
      {"graded with session", "t", "d", learnlog::EventScope::shared, learnlog::Graded{"L", research::Grade::wrong, "sig", "s"},
       R"({"at":"t","body":{"grade":"wrong","learning":"L","session":"s","signal":"sig","type":"graded"},"by":"d","scope":"shared"})"},
      {"superseded_by", "t", "d", learnlog::EventScope::project, learnlog::SupersededBy{"A", "B", "newer"},
       R"({"at":"t","body":{"by":"B","learning":"A","type":"superseded_by","why":"newer"},"by":"d","scope":"project"})"},
      {"learned episode", "2025-01-02T03:04:05Z", "author:ann", learnlog::EventScope::shared, learnlog::Learned{learnlog::Learning{sample_episode()}},
       R"({"at":"2025-01-02T03:04:05Z","body":{"learning":{"episode":{"author":"ann","created_at":"2025-01-02T03:04:05Z",)"
       R"("kind":"worked","procedure":{"error":"oom","failed":"make","request":"build","steps":["make -j6"]},)"
       R"("project":"app","space":"team","text":"use -j6","uuid":"ep-1"}},"type":"learned"},"by":"author:ann","scope":"shared"})"},
      {"learned research", "2025-02-01T00:00:00Z", "dev", learnlog::EventScope::project, learnlog::Learned{learnlog::Learning{sample_research()}},
       R"({"at":"2025-02-01T00:00:00Z","body":{"learning":{"research":{"conclusion":"like so","created_at":"2025-02-01T00:00:00Z",)"
       R"("id":"r1","project":null,"queries":["q a","q b"],"question":"how?","session":"s1","sources":["https://x.test/a"]}},)"
       R"("type":"learned"},"by":"dev","scope":"project"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = event_id(c.at, c.by, c.scope, c.body);
    EXPECT_EQ(id, sha256sum(c.canonical));
    // Building the event must give the same id as hashing the parts directly, so both ways of
    // getting an id are held to the sha256sum result.
    learnlog::Event e = new_event(c.at, c.by, c.scope, c.body);
    EXPECT_EQ(e.id, id);
    // The canonical form is the sorted rewrite of the stored form without its id.
    Json stored = Json::parse(learnlog::event_json(e));
    // The id is a hash of the rest of the event and cannot be part of its own input, so it has to
    // go before the canonical form is made.
    stored.erase("id");
    // The stored form puts type first in the body and at before by, so this passes only if
    // canonical_json sorts the keys itself at each level.
    EXPECT_EQ(learnlog::canonical_json(stored), c.canonical);
    // Reading the stored form back gives the same event (the research's learning is not kept).
    learnlog::Event back = learnlog::event_from_json(event_json(e));
    // Done after the id and the stored text were checked, so those checks ran with the learning
    // text still present. Without the clearing, the research case would differ from what was read
    // back. The other cases pass through unchanged.
    if (auto* l = std::get_if<learnlog::Learned>(&e.body))
      if (auto* r = std::get_if<research::Research>(&l->learning.record)) r->learning.clear();
    EXPECT_EQ(back, e);
  }
  // A length check on the first hand-written text, independent of any hash: 36 bytes through the
  // comma after the time, 57 for the body, 13 for the by member with its leading comma and 19 for
  // the scope with the closing brace make 125.
  EXPECT_EQ(cases[0].canonical.size(), 125u);
}

// Fixes the stored text literally: id, at, by, scope, body, with type first inside the body. This
// order differs from the sorted canonical one. The id is spliced in from the event, since its
// value is the concern of the test above.
TEST(LearnlogEvent, StoredFormOrderAndOmissions) {
  learnlog::Event e = learnlog::new_event("2025-03-14T09:26:53.589793Z", "dev-1", learnlog::EventScope::project, learnlog::Retired{"5f1e", "stale"});
  EXPECT_EQ(learnlog::event_json(e), R"({"id":")" + e.id +
                               R"(","at":"2025-03-14T09:26:53.589793Z","by":"dev-1","scope":"project",)"
                               R"("body":{"type":"retired","learning":"5f1e","why":"stale"}})");
  // With neither session nor query the two keys vanish altogether; they are not written as null.
  learnlog::Event bare = new_event("t", "d", learnlog::EventScope::private_, learnlog::Served{"L", std::nullopt, "tool", std::nullopt});
  EXPECT_EQ(learnlog::event_json(bare), R"({"id":")" + bare.id +
                                  R"(","at":"t","by":"d","scope":"private","body":{"type":"served","learning":"L","mode":"tool"}})");
  // With both optional members present, session sits between learning and mode, and query comes
  // last.
  learnlog::Event full = new_event("t", "d", learnlog::EventScope::private_, learnlog::Served{"L", "s", "tool", "q"});
  EXPECT_EQ(learnlog::event_json(full), R"({"id":")" + full.id +
                                  R"(","at":"t","by":"d","scope":"private","body":{"type":"served","learning":"L","session":"s","mode":"tool","query":"q"}})");
  // Members that are left out of the text still count for the id: presence alone makes a different
  // event.
  EXPECT_NE(bare.id, full.id);
  learnlog::Event graded = new_event("t", "d", learnlog::EventScope::shared, learnlog::Graded{"L", research::Grade::partial, "sig", std::nullopt});
  EXPECT_EQ(learnlog::event_json(graded), R"({"id":")" + graded.id +
                                    R"(","at":"t","by":"d","scope":"shared","body":{"type":"graded","learning":"L","grade":"partial","signal":"sig"}})");
}

// An episode's learned event, built from its text for bulk stores, is exactly the general
// event's id and stored form: special characters, a stray byte, a procedure, absent members.
TEST(LearnlogEvent, EpisodeLearnedEventIsTheGeneralEvent) {
  // Puts the awkward bytes into both the author and the text, because the author also ends up in
  // the event's by member. The 0xff byte is not valid UTF-8, so the shortcut and the general path
  // must agree on how they deal with it, both in the hash and in the stored text.
  Episode special = sample_episode();
  special.author = "\"ann\"\\ \x01 \xc3\xa9";
  special.created_at = "2025-01-02T03:04:05.5Z";
  special.text = "tab\there, \xff stray, quote \" and </script> \u2028";
  special.why = "why \n";
  special.sig = "sig";
  special.team = "t1";
  // Sets just the plain members and leaves the optional ones and the kind at their defaults, to
  // cover the omissions.
  Episode bare;
  bare.uuid = "ep-2";
  bare.author = "bo";
  bare.created_at = "2025-01-02T03:04:05Z";
  bare.space = Space::private_;
  bare.text = "plain";
  for (const Episode& e : {sample_episode(), special, bare}) {
    // A team episode is expected to become a shared event and the other episodes here a private
    // one; project scope does not arise from an episode's space in this test.
    const learnlog::EventScope scope = e.space == Space::team ? learnlog::EventScope::shared : learnlog::EventScope::private_;
    // The reference is built the long way: the time is the episode's created_at and the by member
    // is the author with a prefix, so ann becomes author:ann.
    const learnlog::Event general =
        learnlog::new_event(e.created_at, "author:" + e.author, scope, learnlog::Learned{learnlog::Learning{e}});
    const learnlog::LearnedEvent learned = learnlog::learned_event(e);
    EXPECT_EQ(learned.id, general.id) << e.uuid;
    EXPECT_EQ(learned.scope, scope) << e.uuid;
    EXPECT_EQ(learned.json, learnlog::event_json(general)) << e.uuid;
    // The strict reader takes the id as written, so this mainly shows that the text parses. That
    // matters for the episode with the 0xff byte, since the reader refuses such a byte when it
    // stands raw in a string.
    EXPECT_EQ(learnlog::event_from_json(learned.json).id, general.id) << e.uuid;
  }
}

// Starts from one base event and changes one input at a time. The first check repeats the base
// call and must give the same id, otherwise the inequalities after it would prove nothing. The
// last one drops the session, so an absent member must hash differently from a present one.
TEST(LearnlogEvent, EveryFieldChangesTheId) {
  learnlog::Body body = learnlog::Served{"L", "s", "recall", "q"};
  std::string base = learnlog::event_id("t", "d", learnlog::EventScope::project, body);
  EXPECT_EQ(learnlog::event_id("t", "d", learnlog::EventScope::project, body), base);
  EXPECT_NE(learnlog::event_id("u", "d", learnlog::EventScope::project, body), base);
  EXPECT_NE(learnlog::event_id("t", "e", learnlog::EventScope::project, body), base);
  EXPECT_NE(learnlog::event_id("t", "d", learnlog::EventScope::shared, body), base);
  EXPECT_NE(learnlog::event_id("t", "d", learnlog::EventScope::project, learnlog::Served{"L", "s", "recall", "Q"}), base);
  EXPECT_NE(learnlog::event_id("t", "d", learnlog::EventScope::project, learnlog::Served{"L", "s", "answer", "q"}), base);
  EXPECT_NE(learnlog::event_id("t", "d", learnlog::EventScope::project, learnlog::Served{"L", std::nullopt, "recall", "q"}), base);
}

TEST(LearnlogEvent, ReaderTakesAnyMemberOrderAndSkipsUnknownMembers) {
  learnlog::Event want = learnlog::new_event("t", "d", learnlog::EventScope::project, learnlog::Retired{"5f1e", "stale"});
  // In this body type comes after the members that depend on it, so the reader cannot rely on
  // knowing the variant before it meets them. Unknown members appear at both levels, one of them
  // nested, and white space follows the closing brace.
  std::string text = R"({"extra":{"deep":[1,2]},"body":{"learning":"5f1e","why":"stale","more":1,"type":"retired"},)"
                     R"("scope":"project","by":"d","at":"t","id":")" + want.id + "\"}  \n";
  EXPECT_EQ(learnlog::event_from_json(text), want);
  // The id is taken as read, never recomputed.
  learnlog::Event odd = learnlog::event_from_json(R"({"id":"not-a-hash","at":"t","by":"d","scope":"private","body":{"type":"retired","learning":"x","why":"y"}})");
  EXPECT_EQ(odd.id, "not-a-hash");
  // Optional members missing or null are absent.
  learnlog::Event g = learnlog::event_from_json(R"({"id":"i","at":"t","by":"d","scope":"private","body":{"type":"graded","learning":"x","grade":"correct","signal":"s","session":null}})");
  // Here session is present but null, which must read the same as a missing key.
  EXPECT_EQ(std::get<learnlog::Graded>(g.body).session, std::nullopt);
}

TEST(LearnlogEvent, ReaderErrors) {
  // Wraps a body in an otherwise valid event. Both arguments are pasted in as raw JSON, so a
  // string must bring its own quotes: the scope is passed as "team" with the quotes included, and
  // a body of "retired" with quotes is a JSON string, not an object.
  auto ev = [](const std::string& body, const std::string& scope = "\"private\"") {
    return R"({"id":"i","at":"t","by":"d","scope":)" + scope + R"(,"body":)" + body + "}";
  };
  // The error is a fragment that must occur in the message, not the whole message.
  struct Case {
    std::string text, error;
  };
  // Several texts hold more than one mistake and so fix which is reported. The repeated scope is
  // met before the empty body, so the duplicate wins over the body's missing type. A learning with
  // two keys fails on the number of keys, not on the empty episode inside it, and an empty
  // learning gives the same message. A research record with just an id names session as the first
  // missing field.
  std::vector<Case> cases = {
      {R"({"at":"t","by":"d","scope":"private","body":{"type":"retired","learning":"x","why":"y"}})", "missing field `id`"},
      {R"({"id":"i","at":"t","by":"d","scope":"private"})", "missing field `body`"},
      {ev(R"({"learning":"x"})"), "missing field `type`"},
      {ev(R"({"type":"served","learning":"x"})"), "missing field `mode`"},
      {ev(R"({"type":"graded","learning":"x","signal":"s"})"), "missing field `grade`"},
      {ev(R"({"type":"graded","learning":"x","grade":"correct"})"), "missing field `signal`"},
      {ev(R"({"type":"superseded_by","learning":"x","why":"w"})"), "missing field `by`"},
      {ev(R"({"type":"retired","learning":"x"})"), "missing field `why`"},
      {ev(R"({"type":"learned"})"), "missing field `learning`"},
      {ev(R"({"type":"retired","type":"retired","learning":"x","why":"y"})"), "duplicate field `type`"},
      {R"({"id":"i","scope":"private","at":"t","by":"d","scope":"private","body":{}})", "duplicate field `scope`"},
      {ev(R"({"type":"forgotten","learning":"x"})"),
       "unknown variant `forgotten`, expected one of `learned`, `served`, `graded`, `superseded_by`, `retired`"},
      {ev(R"({"type":"retired","learning":"x","why":"y"})", "\"team\""),
       "unknown variant `team`, expected one of `private`, `project`, `shared`"},
      {ev(R"({"type":"graded","learning":"x","grade":"meh","signal":"s"})"),
       "unknown variant `meh`, expected one of `correct`, `partial`, `wrong`"},
      {ev(R"({"type":"learned","learning":{"memo":{}}})"), "unknown variant `memo`, expected `episode` or `research`"},
      {ev(R"({"type":"learned","learning":{}})"), "invalid value: map, expected map with a single key"},
      {ev(R"({"type":"learned","learning":{"episode":{},"research":{}}})"),
       "invalid value: map, expected map with a single key"},
      {"[1]", "invalid type: sequence, expected struct Event"},
      {ev("\"retired\""), "invalid type: string \"retired\", expected internally tagged enum Body"},
      {ev(R"({"type":"retired","learning":5,"why":"y"})"), "invalid type: integer `5`, expected a string"},
      {ev(R"({"type":"learned","learning":{"research":{"id":"r"}}})"), "missing field `session`"},
      {ev(R"({"type":"retired","learning":"x","why":"y"})") + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    std::string err = error_of([&] { learnlog::event_from_json(c.text); });
    EXPECT_NE(err.find(c.error), std::string::npos) << c.text << "\n  gave: " << err;
  }
}


// Stored texts are read by a direct scan when they are exactly in the written form; that scan
// must agree with the strict reader on everything it accepts and leave everything else to it.
TEST(LearnlogEvent, DirectScanAgreesWithStrictReader) {
  // Fills optional members that the sample leaves empty, with escapes in one text and UTF-8
  // sequences of two, three and four bytes in another, so the scan meets both escaped and raw
  // non-ASCII content.
  Episode full = sample_episode();
  full.why = "w \"q\" \\ /";
  full.instead = "\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80";
  full.team = "t";
  full.by = "b";
  full.sig = "s";
  full.agent = "a";
  full.procedure->verify = "make test";
  // The opposite case: no procedure and no project, so the scan has to cope with those keys being
  // absent.
  Episode bare = sample_episode();
  bare.procedure.reset();
  bare.project.reset();
  bare.space = Space::private_;
  bare.kind = Kind::note;
  research::Research r = sample_research();
  // The stored form drops this text, so leaving it set would make the equality checks below fail.
  r.learning.clear();
  r.project = "app";
  r.fetched_at = "2025-02-01T00:00:01Z";
  research::Research r2 = sample_research();
  r2.learning.clear();
  // An empty list, next to a project that is still unset, covers the smallest forms of those two
  // members.
  r2.queries.clear();
  // Covers the five body types, with optional members both present and absent, an empty signal,
  // and control characters that need escapes. Each body runs under the three scopes, which makes
  // 30 events.
  std::vector<learnlog::Body> bodies = {
      learnlog::Learned{learnlog::Learning{full}}, learnlog::Learned{learnlog::Learning{bare}}, learnlog::Learned{learnlog::Learning{r}}, learnlog::Learned{learnlog::Learning{r2}},
      learnlog::Served{"L", std::nullopt, "recall", std::nullopt}, learnlog::Served{"L", "s", "offer", "tab\there\nnew \x01 \x7f"},
      learnlog::Graded{"L", research::Grade::partial, "sig", std::nullopt}, learnlog::Graded{"L", research::Grade::wrong, "", "s"},
      learnlog::SupersededBy{"A", "B", "why"}, learnlog::Retired{"L", "\xe2\x80\xa6"}};
  for (const learnlog::Body& b : bodies) {
    for (learnlog::EventScope scope : {learnlog::EventScope::private_, learnlog::EventScope::project, learnlog::EventScope::shared}) {
      learnlog::Event e = new_event("2025-01-01T00:00:00.123456Z", "dev", scope, b);
      std::string text = learnlog::event_json(e);
      auto direct = learnlog::read_written_event(text);
      learnlog::Event strict = learnlog::event_from_json(" " + text);  // leading white space: only the strict reader takes it
      // Must stop the test on failure, because the next line dereferences the optional.
      ASSERT_TRUE(direct) << text;
      EXPECT_EQ(*direct, e) << text;
      EXPECT_EQ(strict, e) << text;
    }
  }
  // Valid texts in another form are left to the strict reader, which reads them.
  learnlog::Event retired{"i", "t", "d", learnlog::EventScope::private_, learnlog::Retired{"x", "y"}};
  // These expected events are filled in directly with the id i. Going through new_event would
  // compute a hash, which could not match the id written in the texts below.
  learnlog::Event served{"i", "t", "d", learnlog::EventScope::private_, learnlog::Served{"x", std::nullopt, "m", std::nullopt}};
  // Each text leaves the written form in a single way: an escaped surrogate pair, a null session,
  // at before id, an unknown member, a trailing newline. In the first, d83d and de00 combine to
  // 0x10000 + 0xf400 + 0x200 = 0x1f600, which is the UTF-8 sequence f0 9f 98 80.
  std::vector<std::pair<std::string, learnlog::Event>> other_forms = {
      {R"({"id":"i","at":"\ud83d\ude00","by":"d","scope":"private","body":{"type":"retired","learning":"x","why":"y"}})",
       learnlog::Event{"i", "\xf0\x9f\x98\x80", "d", learnlog::EventScope::private_, learnlog::Retired{"x", "y"}}},
      {R"({"id":"i","at":"t","by":"d","scope":"private","body":{"type":"served","learning":"x","session":null,"mode":"m"}})", served},
      {R"({"at":"t","id":"i","by":"d","scope":"private","body":{"type":"retired","learning":"x","why":"y"}})", retired},
      {R"({"id":"i","at":"t","by":"d","scope":"private","body":{"type":"retired","learning":"x","why":"y","z":1}})", retired},
      {R"({"id":"i","at":"t","by":"d","scope":"private","body":{"type":"retired","learning":"x","why":"y"}})" "\n", retired},
  };
  for (const auto& [text, want] : other_forms) {
    // An empty result means that the scan declines the text, not that the text is wrong; a caller
    // has to go on to the strict reader to learn which.
    EXPECT_FALSE(learnlog::read_written_event(text)) << text;
    EXPECT_EQ(learnlog::event_from_json(text), want) << text;
  }
  // Malformed texts in the written shape fail with the strict reader's error.
  std::vector<std::pair<std::string, std::string>> bad = {
      {"{\"id\":\"i\",\"at\":\"t\xff\",\"by\":\"d\",\"scope\":\"private\",\"body\":{\"type\":\"retired\",\"learning\":\"x\",\"why\":\"y\"}}",
       "invalid unicode code point"},
      {"{\"id\":\"i\",\"at\":\"\xed\xa0\x80\",\"by\":\"d\",\"scope\":\"private\",\"body\":{\"type\":\"retired\",\"learning\":\"x\",\"why\":\"y\"}}",
       "invalid unicode code point"},
      {"{\"id\":\"i\",\"at\":\"a\nb\",\"by\":\"d\",\"scope\":\"private\",\"body\":{\"type\":\"retired\",\"learning\":\"x\",\"why\":\"y\"}}",
       "control character"},
      {R"({"id":"i","at":"t","by":"d","scope":"private","body":{"type":"retired","learning":"x","why":"y"}}})",
       "trailing characters"},
      {R"({"id":"i","at":"t","by":"d","scope":"private","body":{"type":"retired","learning":"x","why":"y"})",
       "EOF"},
  };
  for (const auto& [text, error] : bad) {
    // The scan has to decline these by returning nothing, leaving the error message to the strict
    // reader.
    EXPECT_FALSE(learnlog::read_written_event(text)) << text;
    std::string err = error_of([&] { learnlog::event_from_json(text); });
    EXPECT_NE(err.find(error), std::string::npos) << text << "\n  gave: " << err;
  }
}

// The scan skips plain text several bytes at a time: a byte that needs care is found wherever it
// falls, at either end of a block or between blocks.
TEST(LearnlogEvent, DirectScanFindsSpecialBytesAtEveryPlace) {
  // The quote, the backslash and the two control bytes below 0x20 are escaped when stored. The
  // others stay raw: 0x7f and the space sit next to the ranges that need care, and the multibyte
  // sequences can straddle a block edge.
  const std::vector<std::string> specials = {"\"", "\\", "\x01", "\x1f", "\x7f", " ", "\xc3\xbc", "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80"};
  // The lengths lie on and beside multiples of eight, plus the empty string. Counting both ends,
  // they give 1 + 8 + 9 + 10 + 17 + 18 = 63 places, so the nine specials make 567 events.
  for (size_t len : {0u, 7u, 8u, 9u, 16u, 17u}) {
    for (size_t place = 0; place <= len; ++place) {
      for (const std::string& special : specials) {
        std::string text = std::string(len, 'a');
        text.insert(place, special);
        // The same text serves as the time and as the reason, so the special byte is met both near
        // the start of the stored text and in its last string.
        learnlog::Event e = new_event(text, "dev", learnlog::EventScope::project, learnlog::Retired{"L", text});
        std::string json = learnlog::event_json(e);
        auto direct = learnlog::read_written_event(json);
        ASSERT_TRUE(direct) << json;
        EXPECT_EQ(*direct, e) << json;
        auto view = learnlog::view_written_event(json);
        // One backslash anywhere in the stored text is enough for the view to be refused, although
        // read_written_event still accepts it. So the quote, the backslash, 0x01 and 0x1f give no
        // view, and the other five specials do.
        bool escaped = json.find('\\') != std::string::npos;
        ASSERT_EQ(view.has_value(), !escaped) << json;
        if (view) {
          EXPECT_EQ(view->at, text);
          EXPECT_EQ(view->a, text);
        }
        // A byte that is not UTF-8 at the same place leaves the text to the strict reader.
        std::string bad = json;
        // The key, its colon and the opening quote take 7 bytes, so this lands place bytes into
        // the value. The characters before that point are plain and stored one for one, so the
        // 0xff falls directly before the special: with len 8 and place 8 it follows eight letters.
        bad.insert(json.find("\"why\":\"") + 7 + place, "\xff");
        EXPECT_FALSE(learnlog::read_written_event(bad)) << bad;
        EXPECT_FALSE(learnlog::view_written_event(bad)) << bad;
      }
    }
  }
}

}  // namespace
}  // namespace qb::memory::test
