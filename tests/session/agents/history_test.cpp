// The agent history: closed sessions joined with the three agents' transcripts, and the search
// over them (order, snippets, limits, the time budget).
#include <gtest/gtest.h>

#include <filesystem>

#include "session/agents/antigravity_transcripts.hpp"
#include "session/agents/history.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::session::agents {
namespace {
namespace fs = std::filesystem;
using qb::testing::write_file;

// File times use the file clock, whose epoch need not be the Unix one, so the seconds are
// converted first. The same numbers then come back as last_active.
void set_time(const fs::path& path, int64_t seconds) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

// Builds a closed session. Without an engine it stands for a Claude session, whose own id names
// the transcript file; the other engines are looked up by engine_session, which may be absent when
// the agent never reported one.
model::RecentSession closed(const std::string& id, const std::string& title, uint64_t closed_at,
                            std::optional<std::string> engine = std::nullopt,
                            std::optional<std::string> engine_session = std::nullopt) {
  model::RecentSession r;
  r.id = id;
  r.title = title;
  r.cwd = "/work/" + id;
  r.closed_at = closed_at;
  r.engine = std::move(engine);
  r.engine_session = std::move(engine_session);
  return r;
}

// Points HOME and CLAUDE_CONFIG_DIR into a temporary folder before a test reads any history, then
// writes four transcripts with fixed times: c-1 at 3000, a-1 at 2500, k-1 at 2000 and c-2 at 1000.
// The tests take their expected order from these times.
class History : public ::testing::Test {
 protected:
  History() {
    env.set("HOME", home.string());
    env.set("CLAUDE_CONFIG_DIR", (home / "claude").string());
    const fs::path projects = home / "claude/projects";
    // The word sits in a meta message, a command tag, a "Caveat:" text and a tool_use block, none
    // of which may produce a hit. Only the text block of the reply counts, and its newline shows
    // up as a space in the snippet.
    write_file(projects / "-work-a/c-1.jsonl",
               R"({"type":"user","isMeta":true,"message":{"content":"zebra meta"}})" "\n"
               R"({"type":"user","message":{"content":"<command-name>zebra</command-name>"}})" "\n"
               R"({"type":"user","message":{"content":"Caveat: zebra"}})" "\n"
               R"({"type":"assistant","message":{"content":[{"type":"tool_use","text":"zebra"},{"type":"text","text":"The Zebra is\nstriped"}]}})" "\n");
    set_time(projects / "-work-a/c-1.jsonl", 3000);
    write_file(projects / "-work-b/c-2.jsonl", R"({"type":"user","message":{"content":"a \"quoted\" word"}})" "\n");
    set_time(projects / "-work-b/c-2.jsonl", 1000);
    // The image block is passed over even though it has a text field, while the second block
    // counts as text without naming a type.
    write_file(home / ".kiro/sessions/g/k-1/messages.jsonl",
               R"({"payload":{"type":"user","content":[{"type":"image","text":"zebra hidden"},{"text":"find the ZEBRA"}]}})" "\n");
    set_time(home / ".kiro/sessions/g/k-1/messages.jsonl", 2000);
    // The first line does not match, so the hit depends on the search reading on.
    write_file(brain_transcript_path(home / ".gemini", "a-1", "antigravity"),
               R"({"type":"PLANNER_RESPONSE","content":"no match here"})" "\n"
               R"({"type":"USER_INPUT","content":"zebra crossing"})" "\n");
    set_time(brain_transcript_path(home / ".gemini", "a-1", "antigravity"), 2500);
  }

  // The order of these members matters: `home` is built from `temp`, and since members are
  // destroyed in reverse, `env` goes before the folder its values point to.
  qb::testing::TempDir temp;
  fs::path home = temp / "home";
  qb::testing::ScopedEnv env;
};

// Two sessions must drop out: "gone", a Claude session without a transcript, and "n", a kiro
// session without an engine session. "a2" stays although its transcript is missing and falls back
// on its closing time, 2600; "o" has none either and keeps 2000. Where a transcript was found, its
// file time is the one shown: k was closed at 1500 but is listed at 2000.
TEST_F(History, EntriesJoinClosedSessionsWithTranscripts) {
  std::vector<model::RecentSession> recent = {
      closed("c-1", "claude one", 10),
      closed("gone", "claude without transcript", 10),
      closed("k", "kiro", 1500, "kiro", "k-1"),
      closed("a", "agy", 10, "antigravity", "a-1"),
      closed("a2", "agy lost", 2600, "antigravity", "missing"),
      closed("n", "never reported", 10, "kiro"),
      closed("o", "opencode", 2000, "opencode", "o-1"),
      closed("c-2", "claude two", 10),
  };
  std::vector<HistoryEntry> entries = history_entries(recent);
  std::vector<std::string> order;
  for (const HistoryEntry& e : entries) order.push_back(e.id + "@" + std::to_string(e.last_active));
  // Newest first; kiro and opencode have the same time and keep the recent list's order.
  EXPECT_EQ(order, (std::vector<std::string>{"c-1@3000", "a2@2600", "a@2500", "k@2000", "o@2000", "c-2@1000"}));
  EXPECT_EQ(entries[0].transcript->first, home / "claude/projects/-work-a/c-1.jsonl");
  EXPECT_FALSE(entries[1].transcript);
  EXPECT_EQ(entries[3].transcript->second, TranscriptSource::kiro);
}

// The query is trimmed and matched without regard to ASCII case. Each entry hits in a different
// way: c-1 by a reply, a and k by prompts, c-2 by its title alone.
TEST_F(History, SearchFindsTitlesPromptsAndRepliesNewestFirst) {
  std::vector<model::RecentSession> recent = {
      closed("c-1", "claude one", 10),
      closed("k", "kiro", 10, "kiro", "k-1"),
      closed("a", "agy", 10, "antigravity", "a-1"),
      closed("c-2", "Zebra title", 10),
  };
  HistoryResult result = search_history(history_entries(recent), "  zEbRa ", 30);
  ASSERT_EQ(result.hits.size(), 4u);
  EXPECT_EQ(result.scanned, 4u);
  EXPECT_FALSE(result.truncated);
  const std::string json = serialize_history_hits(result).dump();
  // Only the beginning is compared because the elapsed milliseconds at the end vary from run to
  // run. In "The Zebra is striped" the match begins after four characters and is five long, hence
  // start 4 and len 5.
  EXPECT_TRUE(json.starts_with(
      R"({"hits":[{"id":"c-1","title":"claude one","cwd":"/work/c-1","engine":null,"last_active":3000,"source":"reply","snippet":"The Zebra is striped","start":4,"len":5},)"
      R"({"id":"a","title":"agy","cwd":"/work/a","engine":"antigravity","last_active":2500,"source":"prompt","snippet":"zebra crossing","start":0,"len":5},)"
      R"({"id":"k","title":"kiro","cwd":"/work/k","engine":"kiro","last_active":2000,"source":"prompt","snippet":"find the ZEBRA","start":9,"len":5},)"
      R"({"id":"c-2","title":"Zebra title","cwd":"/work/c-2","engine":null,"last_active":1000,"source":"title","snippet":"Zebra title","start":0,"len":5}],"scanned":4,"truncated":false,"ms":)"))
      << json;

  // In the file these quotes are escaped with backslashes, so the match proves that the decoded
  // text is searched and not the raw line. The quote follows "a" and a space, hence start 2.
  HistoryResult quoted = search_history(history_entries(recent), "\"QUOTED\"", 30);
  ASSERT_EQ(quoted.hits.size(), 1u);
  EXPECT_EQ(quoted.hits[0].snippet, "a \"quoted\" word");
  EXPECT_EQ(quoted.hits[0].start, 2u);

  // A query that is empty after trimming ends the search before any entry is looked at, which
  // leaves both counters at zero.
  HistoryResult blank = search_history(history_entries(recent), "  ", 30);
  EXPECT_TRUE(blank.hits.empty());
  EXPECT_EQ(blank.scanned, 0u);
  EXPECT_EQ(blank.ms, 0u);
}

TEST_F(History, LimitsAndTheTimeBudget) {
  std::vector<HistoryEntry> entries;
  // These entries have no transcript, so only their titles can match, and with equal times the
  // order of the input is all that decides the order of hits.
  for (int i = 0; i < 300; ++i) entries.push_back({"s" + std::to_string(i), "match " + std::to_string(i), "/w", std::nullopt, 0, std::nullopt});
  // A limit of 0 is raised to 1. The scan must also stop early, since reading all 300 entries for
  // one hit would waste the time budget.
  HistoryResult one = search_history(entries, "match", 0);
  ASSERT_EQ(one.hits.size(), 1u);
  EXPECT_EQ(one.hits[0].id, "s0");
  EXPECT_TRUE(one.truncated);
  EXPECT_LT(one.scanned, 300u);
  // A limit of 500 is lowered to 100, and the hits are exactly s0 to s99 in input order.
  HistoryResult hundred = search_history(entries, "match", 500);
  ASSERT_EQ(hundred.hits.size(), 100u);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(hundred.hits[i].id, "s" + std::to_string(i));
  EXPECT_TRUE(hundred.truncated);

  // A negative budget is spent before the first entry, so the timeout path is reached without
  // depending on the speed of the machine.
  HistoryResult out_of_time = search_history(entries, "match", 30, std::chrono::milliseconds(-1));
  EXPECT_TRUE(out_of_time.truncated);
  EXPECT_TRUE(out_of_time.hits.empty());
  EXPECT_EQ(out_of_time.scanned, 0u);

  // Only the last title matches, so every entry is scanned. The result is not truncated, because
  // the search reached its end below the limit.
  HistoryResult all = search_history(entries, "match 299", 30);
  EXPECT_EQ(all.hits.size(), 1u);
  EXPECT_EQ(all.scanned, 300u);
  EXPECT_FALSE(all.truncated);
}

TEST_F(History, OverlongLinesAreSkippedAndTheRestSearched) {
  const fs::path file = temp / "big.jsonl";
  // The filler alone is as long as the longest searched line, so the whole line exceeds it. Its
  // "zebra" stands near the front and would be the reported hit if the line were searched or
  // merely cut.
  std::string huge = R"({"type":"USER_INPUT","content":"zebra )" + std::string(kLongestSearchedLine, 'x') + "\"}\n";
  write_file(file, huge + R"({"type":"USER_INPUT","content":"second zebra"})" "\n");
  std::vector<HistoryEntry> entries = {{"a", "t", "/w", "antigravity", 0, std::make_pair(file, TranscriptSource::antigravity)}};
  HistoryResult result = search_history(entries, "zebra", 5);
  ASSERT_EQ(result.hits.size(), 1u);
  EXPECT_EQ(result.hits[0].snippet, "second zebra");
}

// A snippet keeps up to 60 characters before the match and 140 after it, with an ellipsis on each
// side where text was cut.
TEST(Snippets, ContextCutsAndPositions) {
  const std::string long_tail(490, 'y');
  std::optional<Snippet> early = find_snippet("0123456789needle" + long_tail, "needle");
  ASSERT_TRUE(early);
  // Ten characters precede the match, fewer than 60, so nothing is cut in front; of the 490 that
  // follow, 140 remain.
  EXPECT_EQ(early->text, "0123456789needle" + std::string(140, 'y') + "…");
  EXPECT_EQ(early->start, 10u);
  EXPECT_EQ(early->len, 6u);

  std::string before;
  // "é" takes two bytes in UTF-8, which tells characters from bytes. The match starts at 61, one
  // ellipsis plus 60 letters; counted in bytes it would be 123.
  for (int i = 0; i < 100; ++i) before += "é";
  std::optional<Snippet> middle = find_snippet(before + "Needle after", "needle");
  ASSERT_TRUE(middle);
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "é";
  EXPECT_EQ(middle->text, "…" + sixty + "Needle after");
  EXPECT_EQ(middle->start, 61u);

  std::optional<Snippet> spaced = find_snippet("  one\ttwo\nneedle\r\nthree  ", "needle");
  // The ends are trimmed and every inner whitespace character becomes one space without merging,
  // so "\r\n" leaves two. "one two " is eight characters long, hence start 8.
  EXPECT_EQ(spaced, (Snippet{"one two needle  three", 8, 6}));
  EXPECT_EQ(find_snippet("Ünïcode", "ü"), std::nullopt);  // only ASCII letters fold
  EXPECT_TRUE(find_snippet("Ünïcode", "Ü"));
}

}  // namespace
}  // namespace qb::session::agents
