// Research records read from Claude Code transcripts, and keeping them on a real ledger.
#include "memory/transcript/research.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/keep_research.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/time_text.hpp"

namespace qb::memory::test {
namespace {

using research::Research;

// One transcript line.
std::string tline(const std::string& type, const Json& content, const std::string& at = "") {
  // The time is left out altogether when none is given, so tests can check what stands in for it.
  Json line = {{"type", type}, {"message", {{"role", type}, {"content", content}}}};
  if (!at.empty()) line["timestamp"] = at;
  return line.dump() + "\n";
}
// All calls and results made by these helpers share the id "t", so they can't be told apart by it.
Json tool_use(const std::string& name, const Json& input) {
  return {{"type", "tool_use"}, {"id", "t"}, {"name", name}, {"input", input}};
}
Json text_item(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
Json tool_result(const std::string& text) { return {{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", text}}; }

// At more than 80 characters it is long enough to count as an answer; shorten it below that and
// the first turn of the fixture yields no record.
const std::string kLongAnswer =
    "The library's latest release is 4.2, published in March; it drops Python 3.8 and adds typed APIs.";

// The expected value is the question a call asks, or nothing if the call isn't a lookup. WebFetch
// joins address and prompt with a space, so an empty input gives a single space. A subagent prompt
// is cut to 400 characters. For Bash the program must be written exactly curl or wget and the
// address must be public: loopback, private ranges and .local names don't count.
TEST(LookupQuestion, ToolCallsThatLookThingsUp) {
  struct Case {
    std::string name;
    Json input;
    std::optional<std::string> question;
  } cases[] = {
      {"WebSearch", {{"query", "rust 1.80 release notes"}}, "rust 1.80 release notes"},
      {"WebSearch", {{"query", 5}}, std::nullopt},
      {"WebFetch", {{"url", "https://a.test/x"}, {"prompt", "version?"}}, "https://a.test/x version?"},
      {"WebFetch", Json::object(), " "},
      {"Task", {{"subagent_type", "web-fetch"}, {"prompt", std::string(500, 'p')}}, std::string(400, 'p')},
      {"Agent", {{"subagent_type", "web-fetch"}, {"prompt", "find it"}}, "find it"},
      {"Task", {{"subagent_type", "general"}, {"prompt", "find it"}}, std::nullopt},
      {"Bash", {{"command", "curl -s https://api.example.org/v1"}}, "curl -s https://api.example.org/v1"},
      {"Bash", {{"command", "cd x && curl https://pypi.org/simple/"}}, "cd x && curl https://pypi.org/simple/"},
      {"Bash", {{"command", "(wget https://a.test/f)"}}, "(wget https://a.test/f)"},
      {"Bash", {{"command", "curl http://localhost:8080/health"}}, std::nullopt},
      {"Bash", {{"command", "curl http://192.168.1.4/"}}, std::nullopt},
      {"Bash", {{"command", "curl http://[::1]/"}}, std::nullopt},
      {"Bash", {{"command", "curl https://printer.local/"}}, std::nullopt},
      {"Bash", {{"command", "echo https://a.test/"}}, std::nullopt},
      {"Bash", {{"command", "/usr/bin/curl https://a.test/"}}, std::nullopt},
      {"Bash", {{"command", "Curl https://a.test/"}}, std::nullopt},
      {"Bash", {{"command", "curl.exe https://a.test/"}}, std::nullopt},
      {"Bash", {{"command", "curl\xC2\xA0https://a.test/"}}, "curl\xC2\xA0https://a.test/"},
      {"Read", {{"file_path", "https://a.test/"}}, std::nullopt},
      {"websearch", {{"query", "x"}}, std::nullopt},
  };
  // Both the tool and its input are printed on failure, because many cases share a tool name.
  for (const Case& c : cases)
    EXPECT_EQ(transcript::lookup_question(Json{{"tool_name", c.name}, {"tool_input", c.input}}), c.question)
        << c.name << " " << c.input.dump();
  // A tool name that isn't a string is no lookup, and not an error.
  EXPECT_EQ(transcript::lookup_question(Json{{"tool_name", 1}}), std::nullopt);
  // The closing bracket and comma are cut from the first address, but the full stop of the second
  // stays at this stage. The address in a private range is dropped.
  EXPECT_EQ(transcript::public_urls("see (https://a.test/x), https://c.test/y. <http://10.0.0.1/> 'https://HTTPS://b.test'"),
            (std::vector<std::string>{"https://a.test/x", "https://c.test/y.", "https://HTTPS://b.test"}));
}

// Doubt is looked for only near the start, since an answer that opens with a failure rarely
// settles the question.
TEST(AnswerIsConclusive, DoubtsInTheFirst300Characters) {
  EXPECT_TRUE(transcript::answer_is_conclusive("It is 4.2."));
  // The typographic apostrophe has to be recognised, as it is common in written answers.
  EXPECT_FALSE(transcript::answer_is_conclusive("I couldn\u2019t confirm the date."));
  // Upper and lower case make no difference.
  EXPECT_FALSE(transcript::answer_is_conclusive("I WAS NOT ABLE to open it."));
  // The phrase begins at character 301, just outside the part that is searched.
  EXPECT_TRUE(transcript::answer_is_conclusive(std::string(300, 'a') + "could not find"));
  // The phrase has 10 characters with its leading space, so it ends exactly at character 300 and
  // still counts.
  EXPECT_FALSE(transcript::answer_is_conclusive(std::string(290, 'a') + " unable to"));
}

// A session with a search turn, a turn without lookups, a fetch turn with a subagent and a curl,
// a turn whose answer is too short, tool results, garbage and meta lines.
std::string research_fixture() {
  std::string t;
  // The milliseconds matter: created_at must keep them as written, while fetched_at is brought to
  // whole seconds.
  t += tline("user", "What is the latest release of libfoo?", "2025-03-01T10:00:00.123Z");
  t += tline("assistant", Json::array({text_item("Let me search."), tool_use("WebSearch", {{"query", "libfoo latest release"}})}),
             "2025-03-01T10:00:05.000Z");
  // Tool results come as user lines. If they opened turns, the later record ids would shift.
  t += tline("user", Json::array({tool_result("results...")}), "2025-03-01T10:00:06.000Z");
  t += "this line is not JSON\n";
  // A line ending in a carriage return and of a type the reader doesn't use; the answer after it
  // still belongs to turn 1.
  t += std::string("{\"type\":\"summary\",\"summary\":\"x\"}\r\n");
  // The outer spaces are trimmed from the conclusion, and the full stop is cut from the source
  // address but stays in the conclusion.
  t += tline("assistant", Json::array({text_item("  " + kLongAnswer + " See https://libfoo.test/releases.  ")}),
             "2025-03-01T10:00:09.000Z");
  // Turn 2: no lookups.
  t += tline("user", Json::array({text_item("Thanks."), text_item("Now run the tests.")}), "2025-03-01T10:01:00Z");
  // This turn gives no record but still uses up number 2, so the bar question becomes sess:3.
  t += tline("assistant", Json::array({text_item("Done, all green.")}));
  // Agent-inserted prompts open no turn.
  t += tline("user", "<command-name>/clear</command-name>");
  // The tag is recognised as markup even behind leading spaces.
  t += tline("user", Json::array({text_item("  <system-reminder>x</system-reminder>")}));
  // Turn 3: a fetch, a subagent and a curl, with text between lookups.
  t += tline("user", "How do I configure bar?", "2025-03-02T09:00:00Z");
  // The 250 characters of the prompt are cut to 200 in the record's queries.
  t += tline("assistant", Json::array({tool_use("WebFetch", {{"url", "https://bar.test/docs"}, {"prompt", std::string(250, 'q')}})}),
             "2025-03-02T09:00:02Z");
  // Text followed by another lookup is a remark along the way and must not end up in the
  // conclusion.
  t += tline("assistant", Json::array({text_item("The docs mention a config file; checking an example.")}));
  // Two lookups in one line, the last ones of the turn, with a time that can't be read. The
  // subagent's prompt becomes a query, while curl adds only its address to the sources.
  t += tline("assistant", Json::array({tool_use("Task", {{"subagent_type", "web-fetch"}, {"prompt", "find bar examples"}}),
                                       tool_use("Bash", {{"command", "curl -s https://raw.bar.test/ex.toml | head"}})}),
             "not a time");
  // Both addresses carry punctuation to be cut. The first then equals the fetched page and isn't
  // listed twice; the second loses its bracket and semicolon and is new.
  t += tline("assistant", Json::array({text_item("Put `mode = fast` in bar.toml under [server]; it is read at start "
                                                 "(see https://bar.test/docs. and (https://bar.test/faq);).")}));
  // Turn 4: a lookup with too short an answer.
  t += tline("user", "And baz?");
  t += tline("assistant", Json::array({tool_use("WebSearch", {{"query", "baz"}})}));
  // 79 characters is one short of the least an answer needs.
  t += tline("assistant", Json::array({text_item(std::string(79, 'z'))}));
  return t;
}

TEST(ResearchFromTranscript, TurnsWithLookupsAndConclusiveAnswers) {
  auto records = transcript::research_from_transcript(research_fixture(), "sess", std::string("app"));
  // Stops the test here if the count is off, because the lines below index into the records.
  ASSERT_EQ(records.size(), 2u);
  const Research& first = records[0];
  EXPECT_EQ(first.id, "sess:1");
  EXPECT_EQ(first.session, "sess");
  EXPECT_EQ(first.project, "app");
  EXPECT_EQ(first.question, "What is the latest release of libfoo?");
  EXPECT_EQ(first.queries, (std::vector<std::string>{"libfoo latest release"}));
  EXPECT_EQ(first.sources, (std::vector<std::string>{"https://libfoo.test/releases"}));
  // "Let me search." came before the lookup and is not part of the answer.
  EXPECT_EQ(first.conclusion, kLongAnswer + " See https://libfoo.test/releases.");
  EXPECT_EQ(first.created_at, "2025-03-01T10:00:00.123Z");
  // The time of the line with the search call, not that of its result or the answer.
  EXPECT_EQ(first.fetched_at, "2025-03-01T10:00:05Z");

  const Research& third = records[1];
  EXPECT_EQ(third.id, "sess:3");
  // The fetch is listed by its prompt alone, since its address is already among the sources.
  EXPECT_EQ(third.queries, (std::vector<std::string>{std::string(200, 'q'), "find bar examples"}));
  // Sources stand in the order they were met: the calls first, then what the answer adds.
  EXPECT_EQ(third.sources, (std::vector<std::string>{"https://bar.test/docs", "https://raw.bar.test/ex.toml",
                                                     "https://bar.test/faq"}));
  EXPECT_EQ(third.conclusion.substr(0, 16), "Put `mode = fast");
  // The last lookup's line has no readable time: the prompt's time stands in.
  EXPECT_EQ(third.fetched_at, "2025-03-02T09:00:00Z");
  EXPECT_EQ(third.project, "app");

  // Reading again gives the same ids; the question is cut to 500 characters.
  std::string long_prompt = tline("user", std::string(600, 'w')) +
                            tline("assistant", Json::array({tool_use("WebSearch", {{"query", "w"}}),
                                                            text_item(std::string(80, 'a'))}));
  // No line has a time here, and the answer has exactly 80 characters, the least that is accepted.
  auto again = transcript::research_from_transcript(long_prompt, "s2", std::nullopt);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].question, std::string(500, 'w'));
  // With neither a lookup time nor a prompt time there is nothing to fill this from, so it stays
  // empty, while created_at falls back to the present.
  EXPECT_EQ(again[0].fetched_at, std::nullopt);
  // A time such as 2025-03-01T08:09:10Z has 20 characters; a fraction would make it longer.
  EXPECT_EQ(again[0].created_at.size(), 20u);  // now, whole seconds
  EXPECT_EQ(research::research_age_days(again[0]), 0);
  Research undated = again[0];
  undated.created_at = "yesterday";
  // An unreadable date gives the largest possible age, so such research counts as old rather than
  // fresh.
  EXPECT_EQ(research::research_age_days(undated), std::numeric_limits<int64_t>::max());
}

TEST(ResearchFromTranscript, GarbageAndHugeLinesAreSkipped) {
  // The first line is 20 MiB of opening braces, the second has control characters and a byte that
  // isn't valid UTF-8. Neither may stop the reader.
  std::string t = std::string(20 << 20, '{') + "\n" + "\x01\x02\xff garbage\n" +
                  tline("user", "q?") + tline("assistant", Json::array({tool_use("WebSearch", {{"query", "q"}}),
                                                                      text_item(std::string(90, 'a'))}));
  auto records = transcript::research_from_transcript(t, "s", std::nullopt);
  ASSERT_EQ(records.size(), 1u);
  // Skipped lines take no turn number, so the first real prompt is still turn 1.
  EXPECT_EQ(records[0].id, "s:1");
}

class KeepResearchTest : public LedgerTest {
 protected:
  // Texts embed to the vector the test chose for their question, else (1, 0).
  std::map<std::string, std::vector<float>> vectors;
  // Only the part before the first line break is looked up, which is the question; a text without
  // a break is used whole. Questions missing from the map all get the same vector and so count as
  // fully similar. A test has to set a vector before the first call that embeds that question.
  learnlog::EmbedFn embed = [this](std::string_view text) {
    std::string question(text.substr(0, text.find('\n')));
    auto it = vectors.find(question);
    return it != vectors.end() ? it->second : std::vector<float>{1.0f, 0.0f};
  };
  // Returns how many records were newly stored, which the tests use to see repeats being ignored.
  size_t keep(const std::vector<Research>& records) { return learnlog::keep_research(ledger_, records, embed); }
  // Both times get the same value, so a test that wants a record without a date has to deal with
  // both.
  Research record(std::string id, std::string question, std::string conclusion, std::string at) {
    Research r;
    r.id = std::move(id);
    r.session = "s";
    r.question = std::move(question);
    r.queries = {"q"};
    r.conclusion = std::move(conclusion);
    r.created_at = at;
    r.fetched_at = at;
    return r;
  }
  // (research id, why) of every superseded_by event, with the research id of `by`.
  std::vector<std::string> supersessions() {
    // Maps the event id of a stored learning to its research id and conclusion. The conclusion is
    // needed because two versions of one turn share the same research id.
    std::map<std::string, std::string> id_of;
    std::vector<std::string> out;
    // Collects all learnings first, so the second pass can name both sides of an event wherever
    // they stand in the ledger.
    for (const auto& e : learnlog::all_events(ledger_))
      if (auto* l = std::get_if<learnlog::Learned>(&e.body))
        if (auto* r = std::get_if<Research>(&l->learning.record)) id_of[e.id] = r->id + "/" + r->conclusion;
    for (const auto& e : learnlog::all_events(ledger_))
      if (auto* s = std::get_if<learnlog::SupersededBy>(&e.body))
        out.push_back(id_of[s->learning] + " by " + id_of[s->by] + ": " + s->why);
    return out;
  }
  // Keeps the order the ledger gives, so tests that compare the whole list sort it first.
  std::vector<std::string> active() {
    std::vector<std::string> out;
    for (auto& item : learnlog::active_research_items(ledger_, embed)) out.push_back(item.research.id + "/" + item.research.conclusion);
    return out;
  }
};

TEST_F(KeepResearchTest, TwiceStoresOnceAndAChangedTurnSupersedes) {
  auto records = transcript::research_from_transcript(research_fixture(), "sess", std::string("app"));
  // The vectors (0, 1) and (1, 0) have a product of 0, so neither question can replace the other.
  vectors["How do I configure bar?"] = {0.0f, 1.0f};  // unlike the first turn's question
  EXPECT_EQ(keep(records), 2u);
  // The same records with the same conclusions are already on the ledger, so nothing is written.
  EXPECT_EQ(keep(records), 0u);
  EXPECT_EQ(active().size(), 2u);
  Research changed = records[0];
  changed.conclusion = "Now it is 4.3.";
  // The id is the same but the conclusion differs, so the new version is stored and takes the
  // place of the old one.
  EXPECT_EQ(keep({changed}), 1u);
  EXPECT_EQ(supersessions(), (std::vector<std::string>{"sess:1/" + records[0].conclusion +
                                                       " by sess:1/Now it is 4.3.: the turn went on and its answer changed"}));
  // A new record given twice in one call is stored once.
  Research later = record("sess:5", "Which port does baz use?", "Port 8080 by default.", "2025-03-01T00:00:00Z");
  // Its product is 0.6 with the first question and -0.8 with the second, too low to replace
  // either.
  vectors["Which port does baz use?"] = {0.6f, -0.8f};
  EXPECT_EQ(keep({later, later}), 1u);
  // The changed first turn, the bar question and the new one. The replaced version no longer
  // counts.
  EXPECT_EQ(active().size(), 3u);
}

TEST_F(KeepResearchTest, SimilarResearchIsReplacedUnlessItIsNewer) {
  // The three "how to x" questions have no vector of their own, so they share (1, 0) and differ
  // only in date and conclusion.
  Research old_one = record("a:1", "how to x", "use y", "2025-01-01T00:00:00Z");
  Research newer = record("b:1", "how to x?", "use z", "2025-06-01T00:00:00Z");
  Research wrong = record("c:1", "how to x!", "use w", "2025-02-01T00:00:00Z");
  Research far = record("d:1", "unrelated", "no", "2025-01-01T00:00:00Z");
  vectors["unrelated"] = {0.8f, 0.6f};  // 0.8: below the threshold
  // Replacement works within a single call too: b:1 is newer and takes the place of a:1, yet both
  // are counted as stored.
  EXPECT_EQ(keep({old_one, newer}), 2u);
  EXPECT_EQ(supersessions(), (std::vector<std::string>{
                                 "a:1/use y by b:1/use z: newer research on 2025-06-01 answered the same question"}));
  // An older record leaves the newer research alone; far research is not similar enough.
  EXPECT_EQ(keep({wrong, far}), 2u);
  // c:1 dates from February and b:1 from June, so c:1 is stored beside b:1 without replacing it
  // and no event is added.
  EXPECT_EQ(supersessions().size(), 1u);
  // Research graded wrong names the latest wrong grade's signal.
  std::string wrong_learning;
  // Grades refer to the ledger's id for the learning, not to the research id, so it has to be read
  // back from the stored item.
  for (auto& item : learnlog::active_research_items(ledger_, embed))
    if (item.research.id == "c:1") wrong_learning = item.research.learning;
  // Two wrong grades a day apart; the signal of the second must show up as the reason later.
  learnlog::write_event(ledger_, "2025-02-02T00:00:00.000000Z", learnlog::EventScope::project,
                        learnlog::Graded{wrong_learning, research::Grade::wrong, "searched again", std::nullopt});
  learnlog::write_event(ledger_, "2025-02-03T00:00:00.000000Z", learnlog::EventScope::project,
                        learnlog::Graded{wrong_learning, research::Grade::wrong, "user said no", std::nullopt});
  // Newer than both b:1 and c:1 and similar to both, so one stored record replaces two. For c:1
  // the wrong grade is given as the reason, although the date alone would have been enough.
  Research latest = record("e:1", "how to x??", "use v", "2025-07-01T00:00:00Z");
  EXPECT_EQ(keep({latest}), 1u);
  auto s = supersessions();
  // Sorted because the order in which the two replacements are written is not what is tested.
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, (std::vector<std::string>{
                   "a:1/use y by b:1/use z: newer research on 2025-06-01 answered the same question",
                   "b:1/use z by e:1/use v: newer research on 2025-07-01 answered the same question",
                   "c:1/use w by e:1/use v: it was graded wrong (user said no)"}));
  // An undated record replaces only research of its own id.
  Research undated = record("f:1", "how to x", "use u", "someday");
  // record() set this to "someday" as well; with it cleared and created_at unreadable, the record
  // has no usable date.
  undated.fetched_at.reset();
  EXPECT_EQ(keep({undated}), 1u);
  // f:1 is as similar to e:1 as can be, yet no event is added, because without a date it can't be
  // shown to be newer.
  EXPECT_EQ(supersessions().size(), 3u);
  auto left = active();
  std::sort(left.begin(), left.end());
  // d:1 was never similar enough to be replaced, and e:1 and f:1 stand side by side.
  EXPECT_EQ(left, (std::vector<std::string>{"d:1/no", "e:1/use v", "f:1/use u"}));
  // Research that was replaced does not come back when its transcript is read again.
  EXPECT_EQ(keep({old_one, newer, wrong}), 0u);
}

}  // namespace
}  // namespace qb::memory::test
