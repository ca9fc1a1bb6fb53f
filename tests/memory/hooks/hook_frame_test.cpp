// The hook frame: the strict reading of the agent's payload, the answer form, the per-session
// shown and prompt files, and the topic notice over its file of prompt vectors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "memory/hooks/frame.hpp"
#include "memory/hooks/hooks_test_support.hpp"
#include "memory/hooks/spawn.hpp"
#include "memory/hooks/topic.hpp"
#include "memory/memory_test_support.hpp"
#include "memory/recall/recall_support.hpp"

namespace qb::memory::hooks {
namespace {

namespace fs = std::filesystem;
using qb::testing::read_file;
using qb::testing::write_file;

// Checks the path of a hook call in pieces: payload text is read into a HookInput, answers are
// built and read back, and small files under the home's cache folder carry state from one call to
// the next. Those files are named after the session, so the tests often write them directly to set
// up a past state or a damaged one. HookFilesTest gives each test its own home, and TopicTest adds
// a fake model whose vectors make each likeness a number that can be worked out by hand.
TEST(HookInputReading, StrictRulesGiveTheEmptyInputForAnyFault) {
  struct Case {
    std::string text;
    std::string session;  // "" for the empty input
    std::optional<std::string> prompt;
  };
  // One fault empties the whole input: a good session id next to a cwd of 3 is dropped as well.
  // Null is accepted for the prompt but not for the session id. The array form is positional and
  // needs all five values, in the order session id, transcript, cwd, prompt, source.
  const std::vector<Case> cases = {
      {R"({"session_id":"s","prompt":"p","extra":[1,2]})", "s", "p"},
      {R"({"session_id":"s","prompt":null})", "s", std::nullopt},
      {R"(["s", null, "/w", "p", "startup"])", "s", "p"},
      {R"(["s", null, "/w", "p"])", "", std::nullopt},                 // four values
      {R"({"session_id":"s","session_id":"t"})", "", std::nullopt},   // a key twice
      {R"({"session_id":5})", "", std::nullopt},
      {R"({"session_id":null})", "", std::nullopt},
      {R"({"prompt":"p"})", "", std::nullopt},                         // no session id
      {R"({"session_id":"s","cwd":3})", "", std::nullopt},
      {"not json", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    ledger::HookInput in = read_hook_input_text(c.text);
    EXPECT_EQ(in.session_id, c.session) << c.text;
    EXPECT_EQ(in.prompt, c.prompt) << c.text;
    if (c.session.empty()) { EXPECT_FALSE(in.cwd || in.transcript_path || in.source) << c.text; }
  }
  ledger::HookInput five = read_hook_input_text(R"(["s", "/t.jsonl", "/w", "p", "resume"])");
  EXPECT_EQ(five.transcript_path, "/t.jsonl");
  EXPECT_EQ(five.cwd, "/w");
  EXPECT_EQ(five.source, "resume");
}

TEST(HookAnswer, KeysSortedCompactUtf8AndContextReading) {
  EXPECT_EQ(hook_output("SessionStart", "é \"q\""),
            "{\"hookSpecificOutput\":{\"additionalContext\":\"é \\\"q\\\"\",\"hookEventName\":\"SessionStart\"}}");
  // The reader trims what the writer kept. Blank text, a value that isn't a string and text that
  // isn't JSON all give nothing instead of throwing.
  EXPECT_EQ(additional_context(hook_output("X", "  a \n")), "a");
  EXPECT_EQ(additional_context(hook_output("X", " \n ")), std::nullopt);
  EXPECT_EQ(additional_context("{\"hookSpecificOutput\":{\"additionalContext\":3}}"), std::nullopt);
  EXPECT_EQ(additional_context("nope"), std::nullopt);
}

class HookFilesTest : public ::testing::Test {
 protected:
  qb::testing::TempDir dir_;
  settings::MemoryConfig config_ = test::config_in(dir_.path());
  fs::path shown_dir() { return config_.home / "cache" / "shown"; }
};

TEST_F(HookFilesTest, ShownListRoundTripsAndCorruptFilesReadEmpty) {
  save_shown(config_, "S/1", {"a", "b"});
  // The id is lowercased and its slash becomes a dash, so "S/1" is stored as s-1.
  EXPECT_TRUE(fs::exists(shown_dir() / "s-1.json"));
  EXPECT_EQ(load_shown(config_, "S/1"), (std::vector<std::string>{"a", "b"}));
  // One bad element voids the list: ["a",null] reads as empty, not as just "a".
  for (std::string bad : {"{}", "[1]", "[\"a\",null]", "garbage"}) {
    write_file(shown_dir() / "s-1.json", bad);
    EXPECT_TRUE(load_shown(config_, "S/1").empty()) << bad;
  }
  save_shown(config_, "S/1", {"c"});
  EXPECT_EQ(read_file(shown_dir() / "s-1.json"), "[\"c\"]");
  // An empty session id writes nothing; a path-like one stays inside the folder.
  save_shown(config_, "", {"x"});
  save_shown(config_, "../../evil", {"x"});
  // Two levels up from cache/shown is the home itself, so this is where the file would land if the
  // id were used as a path.
  EXPECT_FALSE(fs::exists(config_.home / "evil.json"));
  EXPECT_TRUE(fs::exists(shown_dir() / "evil.json"));
}

TEST_F(HookFilesTest, SavePrunesShownFilesOlderThanTwoDays) {
  fs::create_directories(shown_dir());
  // File times have their own clock type, so the ages must be computed from that clock and not
  // from system_clock.
  auto now = fs::file_time_type::clock::now();
  write_file(shown_dir() / "old.json", "[]");
  write_file(shown_dir() / "edge.json", "[]");
  write_file(shown_dir() / "future.json", "[]");
  // 172800 seconds are two days. The five seconds on either side keep the edge file under the
  // limit while the test runs.
  fs::last_write_time(shown_dir() / "old.json", now - std::chrono::seconds(172800 + 5));
  fs::last_write_time(shown_dir() / "edge.json", now - std::chrono::seconds(172800 - 5));
  // A time ahead of the clock gives a negative age, which must not count as old.
  fs::last_write_time(shown_dir() / "future.json", now + std::chrono::hours(5));
  // The save itself does the pruning, and an empty list still gets its file.
  save_shown(config_, "new", {});
  EXPECT_FALSE(fs::exists(shown_dir() / "old.json"));
  EXPECT_TRUE(fs::exists(shown_dir() / "edge.json"));
  EXPECT_TRUE(fs::exists(shown_dir() / "future.json"));
  EXPECT_TRUE(fs::exists(shown_dir() / "new.json"));
}

TEST_F(HookFilesTest, ShownSaveFailureIsLogged) {
  // A plain file named cache makes it impossible to create the folder below it. The save must
  // return normally and leave just a log line.
  write_file(config_.home / "cache", "a file where the folder goes");
  save_shown(config_, "s", {"a"});
  std::string log = read_file(config_.home / "memory.log");
  EXPECT_NE(log.find(" could not save recall for s: "), std::string::npos) << log;
}

TEST_F(HookFilesTest, LastPromptIsNothingWhenBlankOrMissing) {
  EXPECT_EQ(last_prompt(config_, "s"), std::nullopt);
  write_file(prompt_cache_path(config_, "s"), " \n");
  EXPECT_EQ(last_prompt(config_, "s"), std::nullopt);
  write_file(prompt_cache_path(config_, "s"), " fix it\n");
  // Blankness is judged on the trimmed text, but the prompt comes back exactly as stored, spaces
  // and newline included.
  EXPECT_EQ(last_prompt(config_, "s"), " fix it\n");
  EXPECT_EQ(last_prompt(config_, ""), std::nullopt);
}

TEST_F(HookFilesTest, OwnExecutableTakesQbExeOnlyWhenItNamesAFile) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  write_file(dir_ / "qb-here", "");
  struct Case {
    std::optional<std::string> value;
    fs::path expected;
  };
  // An empty file is enough for QB_EXE to be taken. A folder, a missing path and an unset variable
  // all fall back to the running program.
  for (const Case& c : {Case{(dir_ / "qb-here").string(), dir_ / "qb-here"}, Case{dir_.path().string(), self},
                        Case{(dir_ / "missing").string(), self}, Case{std::nullopt, self}}) {
    memory::test::EnvGuard env({{"QB_EXE", c.value}});
    EXPECT_EQ(own_executable(), c.expected) << c.value.value_or("<unset>");
  }
}

// Embeds each prompt by its first word, so the test picks every likeness.
class TopicModels : public memory::test::FakeModels {
 public:
  std::map<std::string, std::vector<float>> by_word;
  bool fail = false;
  std::vector<float> embed(std::string_view text) override {
    if (fail) throw Error("no model");
    // Text without a space is used whole, since substr accepts npos as a length. A first word
    // missing from the map makes at() throw, so new prompts need an entry.
    return by_word.at(std::string(text.substr(0, text.find(' '))));
  }
};

class TopicTest : public HookFilesTest {
 protected:
  TopicModels models_;
  fs::path transcript_ = dir_ / "t.jsonl";
  void SetUp() override {
    // By dot product, build against cook gives 0, cook against itself 1, and edge against {1, 0}
    // gives 0.1.
    models_.by_word = {{"build", {1, 0}}, {"test", {0.9f, 0.1f}}, {"deploy", {0.95f, 0}}, {"cook", {0, 1}},
                       {"edge", {0.1f, 0}}};
    // Big enough to count as a large session; without it the notice would be held back.
    write_file(transcript_, std::string(400000, 'x'));
  }
  std::optional<std::string> ask(const std::string& prompt, std::optional<std::string> transcript = std::nullopt) {
    // The session is fixed, so each ask in a test builds on the vectors the earlier ones left
    // behind.
    return topic_notice(config_, "s", prompt, transcript ? transcript : transcript_.string(), models_);
  }
  size_t vectors() { return parse_json_strict(read_file(config_.home / "cache/topic/s.json")).size(); }
};

TEST_F(TopicTest, NoticeOnlyForAnUnrelatedPromptAfterTwoInALargeSession) {
  EXPECT_EQ(ask("cook four words only"), std::nullopt);  // four words: not looked at
  EXPECT_FALSE(fs::exists(config_.home / "cache/topic/s.json"));
  // Long enough by word count, but interruption text is skipped even with leading spaces, and no
  // vector is stored.
  EXPECT_EQ(ask("  [Request interrupted by user for tool use"), std::nullopt);
  EXPECT_FALSE(fs::exists(config_.home / "cache/topic/s.json"));
  EXPECT_EQ(ask("build the app with make please"), std::nullopt);
  // The likeness to build is 0, yet one earlier vector is too few for a notice. The prompt is
  // stored all the same, which is why the next one finds a likeness of 1.
  EXPECT_EQ(ask("cook a meal with rice today"), std::nullopt);  // few: never a notice
  EXPECT_EQ(vectors(), 2u);
  EXPECT_EQ(ask("cook a meal with rice today"), std::nullopt);  // likeness 1: on topic
  EXPECT_EQ(vectors(), 3u);
  // Unlike all three earlier prompts: best likeness 0.
  write_file(config_.home / "cache/topic/s.json", "[[1,0],[1,0],[0.95,0]]");
  EXPECT_EQ(ask("cook a meal with rice today"), std::string(kTopicNotice));
  // A notice starts the file afresh with just the new prompt, so later prompts are compared with
  // the new topic.
  EXPECT_EQ(read_file(config_.home / "cache/topic/s.json"), "[[0.0,1.0]]");
  EXPECT_NE(read_file(config_.home / "memory.log").find("topic change s: best likeness 0.00"), std::string::npos);
}

TEST_F(TopicTest, SmallTranscriptResetsWithoutNoticeAndExactThresholdIsOnTopic) {
  write_file(config_.home / "cache/topic/s.json", "[[0,1],[0,1]]");
  // A missing transcript counts as small: the change of topic still replaces the stored vectors,
  // but no notice is given.
  EXPECT_EQ(ask("build the app with make please", (dir_ / "none").string()), std::nullopt);
  EXPECT_EQ(read_file(config_.home / "cache/topic/s.json"), "[[1.0,0.0]]");
  write_file(config_.home / "cache/topic/s.json", "[[1,0],[1,0]]");
  EXPECT_EQ(ask("edge case prompt with words"), std::nullopt);  // likeness exactly 0.1
  EXPECT_EQ(vectors(), 3u);
  write_file(config_.home / "cache/topic/s.json", "not json");
  // When embedding fails, the file must stay untouched, even a corrupt one. Once the model works
  // again, the corrupt file reads as no history and is replaced by a single vector.
  models_.fail = true;
  EXPECT_EQ(ask("build the app with make please"), std::nullopt);
  EXPECT_EQ(read_file(config_.home / "cache/topic/s.json"), "not json");
  models_.fail = false;
  EXPECT_EQ(ask("build the app with make please"), std::nullopt);
  EXPECT_EQ(vectors(), 1u);
}

}  // namespace
}  // namespace qb::memory::hooks
