// Procedures, passed checks and the last turn read from Claude Code transcript lines.
#include "memory/transcript/procedures.hpp"

#include <gtest/gtest.h>

#include "memory/memory_test_support.hpp"

namespace qb::memory::test {
namespace {
using namespace transcript;

// Builds a transcript: prompts, Bash calls with their results, edits.
class ProcTranscript {
 public:
  // A user line with plain string content, the form that opens a new turn. Like the other builders
  // it returns the object itself, so calls can be chained.
  ProcTranscript& prompt(const std::string& text) {
    text_ += Json{{"type", "user"}, {"message", {{"content", text}}}}.dump() + "\n";
    return *this;
  }
  // A Bash call and its result in the next line.
  ProcTranscript& run(const std::string& command, bool ok, const std::string& output = "") {
    // Each run gets a fresh id, tu1, tu2 and so on, so that a command run twice still has its own
    // result for each run.
    std::string id = "tu" + std::to_string(++ids_);
    call(id, command);
    return result(id, ok, output);
  }
  // Writes the call without its result, so a test can place a prompt or other lines between the
  // two.
  ProcTranscript& call(const std::string& id, const std::string& command) {
    Json use = {{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", command}}}};
    text_ += Json{{"type", "assistant"}, {"message", {{"content", Json::array({use})}}}}.dump() + "\n";
    return *this;
  }
  ProcTranscript& result(const std::string& id, bool ok, const std::string& output) {
    // The output is wrapped in a list of text items, so the reader has to gather the text from the
    // items.
    Json res = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", Json::array({{{"type", "text"}, {"text", output}}})}};
    // is_error is written only for failures; a result without the key has to be read as passed.
    if (!ok) res["is_error"] = true;
    text_ += Json{{"type", "user"}, {"message", {{"content", Json::array({res})}}}}.dump() + "\n";
    return *this;
  }
  // An edit matters only by its place between two runs, so its id is fixed and no result follows.
  ProcTranscript& edit() {
    Json use = {{"type", "tool_use"}, {"id", "e"}, {"name", "Edit"}, {"input", {{"file_path", "a"}}}};
    text_ += Json{{"type", "assistant"}, {"message", {{"content", Json::array({use})}}}}.dump() + "\n";
    return *this;
  }
  // Adds the line exactly as given, for broken JSON and shapes the other builders don't write.
  ProcTranscript& raw(const std::string& line) {
    text_ += line + "\n";
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  // Counted per transcript, so ids start again at tu1 in each one.
  int ids_ = 0;
};

// Turns the procedures into their sentences. An empty sentence would still be an entry here, so a
// case that expects an empty list shows that extract_procedures itself returned nothing.
std::vector<std::string> procedure_sentences(const std::string& text) {
  std::vector<std::string> out;
  for (const Procedure& p : extract_procedures(text)) out.push_back(procedure_text(p));
  return out;
}

// Each case holds a transcript and the exact sentences it must give. An empty list means the
// failure teaches nothing that should be remembered.
TEST(ExtractProcedures, PairsFailuresWithWhatPassed) {
  struct Case {
    std::string name;
    ProcTranscript t;
    std::vector<std::string> sentences;
  };
  // The builder chain ends in a reference to a temporary; Case holds its transcript by value, so
  // the text is copied before the temporary goes away.
  std::vector<Case> cases;
  // The reason in brackets is the error line, not the compiler progress line printed before it.
  // The passing command is a test run, so it serves as its own check.
  cases.push_back({"similar command passes",
                   ProcTranscript().prompt("fix tests").run("go test ./...", false, "  Compiling x\nerror: unresolved import\n")
                       .run("go test -count=1 ./...", true),
                   {"In this project `go test ./...` fails (error: unresolved import); run `go test -count=1 ./...` "
                    "instead. It passes when it works."}});
  // The bare exit code line is passed over for the one that says what went wrong. ls only looks
  // and is left out of the steps; npm install is kept.
  cases.push_back({"steps between, then the same command",
                   ProcTranscript().prompt("run tests").run("npm test", false, "Exit code 1\nsegmentation fault")
                       .run("ls", true).run("npm install", true).run("npm test", true),
                   {"In this project `npm test` fails (segmentation fault); run `npm install` then `npm test` instead. "
                    "It passes when it works."}});
  // Once a file was edited, the edit may be what made the command pass, so npm install can't be
  // credited.
  cases.push_back({"an edit between", ProcTranscript().prompt("x").run("npm test", false).edit().run("npm install", true)
                                          .run("npm test", true),
                   {}});
  // The same command passed with nothing done in between, so there is no step to recommend.
  cases.push_back({"nothing between", ProcTranscript().prompt("x").run("npm test", false).run("npm test", true), {}});
  // Four steps lie between the runs and a1, the earliest, is dropped. Empty output leaves out the
  // bracketed reason.
  cases.push_back({"only the last three between steps",
                   ProcTranscript().prompt("x").run("make", false, "").run("a1", true).run("a2", true).run("a3", true)
                       .run("a4", true).run("make", true),
                   {"In this project `make` fails; run `a2` then `a3` then `a4` then `make` instead. It passes when it works."}});
  // A failed grep gives nothing even though a similar one passes. The second failure of the
  // release build, in turn y, adds no sentence, so the reason shown is that of the first.
  cases.push_back({"look-only failures and second failures",
                   ProcTranscript().prompt("x").run("grep foo src", false).run("grep foo .", true)
                       .run("cargo build --release", false, "error[E0425]: cannot find value").run("cargo build", true)
                       .prompt("y").run("cargo build --release", false).run("cargo build", true),
                   {"In this project `cargo build --release` fails (error[E0425]: cannot find value); run `cargo build` "
                    "instead. It passes when it works."}});
  // The commands are similar, but the prompt between them ends the turn, and pairing stays within
  // one turn.
  cases.push_back({"passes only in a later turn",
                   ProcTranscript().prompt("x").run("pytest -x", false).prompt("y").run("pytest -x -q", true), {}});
  // Installing proves little by itself, so the test run that passed afterwards is named as the
  // check. The two commands share 3 of 5 words, just enough to be similar.
  cases.push_back({"verify after a plain fix",
                   ProcTranscript().prompt("x").run("pip install foo --user", false, "").run("pip install foo --break-system-packages", true)
                       .run("pytest", true),
                   {"In this project `pip install foo --user` fails; run `pip install foo --break-system-packages` instead. Verify with `pytest`."}});
  // No run fails here. The command with its setting in front gives one sentence, and the piped
  // form adds no second.
  cases.push_back({"settings in front",
                   ProcTranscript().prompt("x").run("NODE_ENV=test npm test", true)
                       .run("NODE_ENV=test npm test | tee log", true).run("npm test", true),
                   {"In this project, run `NODE_ENV=test npm test` (it passed; the settings in front of it are needed)."}});
  // The pair would match, but its sentence would carry the token into memory, so nothing is kept.
  cases.push_back({"a secret in the sentence",
                   ProcTranscript().prompt("x").run("deploy --token=abc123def456", false)
                       .run("deploy --token=abc123def456 --force", true),
                   {}});
  // The failed command is 305 bytes long, 5 for "make " and 300 more, which is over the limit.
  cases.push_back({"a failed command over 300 bytes",
                   ProcTranscript().prompt("x").run("make " + std::string(300, 'a'), false)
                       .run("make " + std::string(300, 'a') + " b", true),
                   {}});
  // Runs before the first prompt belong to no turn, and a prompt that starts with markup opens
  // none, so neither pair counts.
  cases.push_back({"before the first prompt and markup prompts",
                   ProcTranscript().run("make", false).run("make -j1", true).prompt("<command-name>x</command-name>")
                       .run("make", false).run("make -j1", true),
                   {}});
  for (const Case& c : cases) EXPECT_EQ(procedure_sentences(c.t.text()), c.sentences) << c.name;
}

// The call is made in the first turn and its failure arrives in the second. The procedure belongs
// to the turn of the result, hence the request "second".
TEST(ExtractProcedures, RecordsTheTurnAndResultsOfEarlierCalls) {
  ProcTranscript t;
  t.prompt(std::string(250, 'r')).call("early", "cargo test").prompt("second").result("early", false, "boom failed")
      .run("cargo test --lib", true).raw("not json").raw("{\"type\":\"user\",\"message\":{\"content\":[]}}");
  auto procedures = extract_procedures(t.text());
  ASSERT_EQ(procedures.size(), 1u);
  // The command that passed is both the only step and the check. The two raw lines at the end
  // change nothing.
  EXPECT_EQ(procedures[0], (Procedure{"second", "cargo test", "boom failed", {"cargo test --lib"}, "cargo test --lib"}));
  // A prompt of 250 characters is kept as a request of 200.
  EXPECT_EQ(extract_procedures(ProcTranscript().prompt(std::string(250, 'r')).run("go vet", false).run("go vet ./...", true)
                                   .text())[0]
                .request,
            std::string(200, 'r'));
}

TEST(ExtractProcedures, CommandHelpers) {
  // Commands that are equal after trimming are not similar: a plain repeat offers no alternative.
  EXPECT_FALSE(similar_commands("make test", " make test "));
  // A setting in front doesn't count against the match. Counted as a word it would leave 1 of 2
  // shared, and half is too little, as the 3 of 6 below shows.
  EXPECT_TRUE(similar_commands("A=1 make", "make"));
  EXPECT_TRUE(similar_commands("npm run build -- --watch", "npm run build"));  // 3 of 5 words
  // One more word makes it 3 of 6, which is below what is needed.
  EXPECT_FALSE(similar_commands("npm run build -- --watch --x", "npm run build"));
  EXPECT_FALSE(similar_commands("yarn test", "npm test"));
  // The cd part, the setting, the folder of the program and everything from the pipe on are all
  // passed over.
  EXPECT_EQ(program_name("cd a && FOO=1 /usr/bin/make -j4 | tee x"), "make");
  EXPECT_EQ(program_name("  "), "");
  // Items without text are skipped, and the others are joined by a line break.
  EXPECT_EQ(content_text(Json::parse(R"([{"text":"a"},{"type":"image"},{"text":"b"}])")), "a\nb");
  EXPECT_EQ(content_text(5), "");
}

// Unlike procedures, a passed check counts even before the first prompt. The failed build is left
// out, and so is ls, which passed but checks nothing.
TEST(PassedCheckCommands, ChecksThatPassed) {
  ProcTranscript t;
  t.run("npm test", true).prompt("x").run("cargo build", false).run("ls", true).run("pytest -q", true);
  EXPECT_EQ(passed_check_commands(t.text()), (std::vector<std::string>{"npm test", "pytest -q"}));
}

TEST(LastTurnText, FromTheLastRealPrompt) {
  ProcTranscript t;
  // The last line is a user line too, but its content is markup, so it must not be taken for the
  // start of the last turn. The same goes for the result lines that run writes.
  t.prompt("first").run("ls", true).prompt("second").run("make", true).raw("{\"type\":\"user\",\"message\":{\"content\":\"<system-reminder>\"}}");
  std::string text = t.text();
  // The expected text runs from the start of the prompt's line to the end, reminder included. The
  // search string begins with "message" because dump writes the keys in sorted order.
  EXPECT_EQ(last_turn_text(text), text.substr(text.find("{\"message\":{\"content\":\"second\"")));
  // With no prompt to start from, the whole text is returned.
  std::string no_prompt = ProcTranscript().run("ls", true).text();
  EXPECT_EQ(last_turn_text(no_prompt), no_prompt);
}

}  // namespace
}  // namespace qb::memory::test
