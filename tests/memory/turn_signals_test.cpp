// Corrections, fresh-check requests, standing instructions and the summary signal.
#include "memory/transcript/turn_signals.hpp"

#include <gtest/gtest.h>

#include "memory/memory_test_support.hpp"

namespace qb::memory::test {
namespace {

// Runs prompts through redirect_signal and guidance_sentences, then whole transcripts through
// worth_summarising, which gives a yes or no from the same kinds of signal. The first two tests
// are tables of one prompt and its exact result. The last joins JSON lines built by ts_line and
// adds one line at a time to a transcript that gives no signal, so a change of answer comes from
// that line.
TEST(RedirectSignal, CorrectionsAndFreshChecks) {
  struct Case {
    std::string prompt;
    // The quote is the trimmed prompt cut to 80 characters from its start, not the words that
    // matched: the last row quotes 80 x's and nothing of "that is wrong".
    std::optional<std::string> signal;
  } cases[] = {
      {"No, use the staging database", "the user said: \"No, use the staging database\""},
      {"That\u2019s wrong", "the user said: \"That\u2019s wrong\""},
      {"  I said no.", "the user said: \"I said no.\""},
      {"Use nano, vim or emacs", std::nullopt},
      {"Piano. Then drums", std::nullopt},
      {"ok (no, not that one)", "the user said: \"ok (no, not that one)\""},
      {"Please check again with live data", "the user asked for a fresh check"},
      {"Don\u2019t use saved notes, that's wrong", "the user asked for a fresh check"},
      {"Thanks, looks good", std::nullopt},
      {std::string(90, 'x') + " that is wrong", "the user said: \"" + std::string(80, 'x') + "\""},
  };
  // "nano," and "Piano." contain "no" plus punctuation but must not match, so the word has to
  // stand alone. A prompt that both asks for a fresh check and says something is wrong counts as
  // the fresh check.
  for (const Case& c : cases) EXPECT_EQ(transcript::redirect_signal(c.prompt), c.signal) << c.prompt;
}

TEST(GuidanceSentences, StandingInstructionsOnly) {
  struct Case {
    std::string prompt;
    // Temporary wording, questions with or without a question mark, permissions and fenced code
    // give nothing, even where they contain "always".
    std::vector<std::string> sentences;
  } cases[] = {
      {"Always run the linter before committing.", {"Always run the linter before committing."}},
      {"Always run it.", {}},
      {"Don't touch the generated files.", {}},
      {"Don't touch the generated files in gen.", {"Don't touch the generated files in gen."}},
      {"For now, skip the flaky test and always rerun it.", {}},
      {"Should we always use tabs here?", {}},
      {"What do you think about always using tabs", {}},
      {"You can always run rm -rf on build without asking.", {}},
      {"```\nAlways run the linter before committing.\n```\nok", {}},
      {"Use tabs, e.g. in Makefiles, never spaces. Fix the bug now.", {"Use tabs, e.g. in Makefiles, never spaces."}},
      {"- Never push to main directly.\n* Never push to main directly.\n\u2022 From now on write tests first.",
       {"Never push to main directly.", "From now on write tests first."}},
      {"Fix the login bug; we prefer small commits over big ones!", {"we prefer small commits over big ones!"}},
  };
  // Bullets are stripped before repeats are dropped, so three bullets give two sentences. A
  // semicolon ends a sentence; the dots in "e.g." do not.
  for (const Case& c : cases) EXPECT_EQ(transcript::guidance_sentences(c.prompt), c.sentences) << c.prompt;
}

// The trailing newline lets callers join records with + and still have one JSON value per line.
std::string ts_line(const std::string& type, const Json& content) {
  return Json{{"type", type}, {"message", {{"content", content}}}}.dump() + "\n";
}

TEST(WorthSummarising, CorrectionsInstructionsAndLookups) {
  Json bash = Json::array({{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "make"}}}}});
  Json edit = Json::array({{{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"file_path", "a"}}}}});
  // An ordinary fix, a build command, an edit and an unparseable line together must not be worth a
  // summary.
  std::string plain = ts_line("user", "Fix the bug in parser.c") + ts_line("assistant", bash) + ts_line("assistant", edit) +
                      "garbage\n";
  EXPECT_FALSE(transcript::worth_summarising(plain));
  Json search = Json::array({{{"type", "tool_use"}, {"name", "WebSearch"}, {"input", {{"query", "x"}}}}});
  EXPECT_TRUE(transcript::worth_summarising(plain + ts_line("assistant", search)));
  EXPECT_TRUE(transcript::worth_summarising(plain + ts_line("user", Json::array({{{"type", "text"}, {"text", "No, the other file"}}}))));
  EXPECT_TRUE(transcript::worth_summarising(ts_line("user", "From now on always run make check first.")));
  // A tool result is no prompt, whatever it says.
  EXPECT_FALSE(transcript::worth_summarising(
      ts_line("user", Json::array({{{"type", "tool_result"}, {"content", "x"}}, {{"type", "text"}, {"text", "No, stop"}}}))));
}

}  // namespace
}  // namespace qb::memory::test
