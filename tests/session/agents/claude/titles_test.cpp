// Session titles: the rules for titles cut from requests and model answers, which source may
// replace which, the model run against the fake `claude` (answer, refusal, time limit), and
// what the upkeep reads from transcripts.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/fake_agent.hpp"
#include "session/agents/claude/titles.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::session::agents::claude {
namespace {

namespace fs = std::filesystem;
using qb::testing::FakeAgent;
using qb::testing::ScopedEnv;
using qb::testing::TempDir;
using qb::testing::write_file;
using Title = std::optional<std::string>;

TEST(Titles, FromRequests) {
  // In the first row "please" and "can you" are both stripped, the full stop followed by a space
  // ends the title, and the first letter is raised: "Fix the login page". Commas and colons after
  // a stripped phrase go with it, runs of white space shrink to one space, and blank lines at the
  // start are skipped. When nothing is left there is no title, rather than an empty one.
  const std::pair<std::string, Title> cases[] = {
      {"please can you fix the login page. Then run tests", "Fix the login page"},
      {"Hey, could you: refactor parser", "Refactor parser"},
      {"Hipster theme", "Hipster theme"},  // "hi" must end a word
      {"ok", std::nullopt},                 // a phrase that is the whole text
      {"Okay lets go", "Go"},
      {"I'd like you to add tests!", "Add tests"},
      {"...", std::nullopt},
      {"\n  \r\n   update the README?\nsecond line", "Update the README"},
      {"version 1.2 is out", "Version 1.2 is out"},  // a full stop inside a word does not end it
      {"help me,:  ,please   rename    the\tthing", "Rename the thing"},
      {"ähm fix ß", "Ähm fix ß"},
      {"   ", std::nullopt},
  };
  for (const auto& [request, title] : cases) EXPECT_EQ(title_from_prompt(request), title) << request;
}

TEST(Titles, CleanUp) {
  // The first 48 characters of this text end with the space after "thread". Trimming that leaves
  // 47, and then the ellipsis is added.
  const std::string sixty = "Make the session runtime stop its reader thread now, cleanly";
  // Guards the long case below: if the text were shortened to 48 characters or fewer, it would no
  // longer test the cut.
  ASSERT_GT(sixty.size(), 48u);
  // Quotes and Markdown marks go from the outside only, so in "'quoted' title?!" the quote after
  // "quoted" stays. Capitals are applied to the first character alone: "ßtraße" becomes "SStraße"
  // with its second ß untouched.
  const std::pair<std::string, Title> cases[] = {
      {"\"Add OAuth login.\"", "Add OAuth login"},
      {"  **`fix it`**  ", "Fix it"},
      {"'quoted' title?!", "Quoted' title"},
      {"Wait!. ?", "Wait!."},  // white space between stops ends the removal
      {"\"\"", std::nullopt},
      {"?!.", std::nullopt},
      {sixty, "Make the session runtime stop its reader thread…"},  // 48 characters, end trimmed, "…"
      {"ßtraße", "SStraße"},                                      // the full upper-case form
      {"élan", "Élan"},
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(clean_title(text), title) << text;
}

TEST(Titles, OnlyMoveUpAndNeverReplaceAManualTitle) {
  using S = TitleSource;
  // Each row is the current source, the offered one, and whether the change is allowed. The order
  // is folder, prompt, generated, and an equal source does not replace itself, so a title once set
  // from a prompt is not set again from a later one. Manual is refused on both sides: it is
  // neither replaced nor accepted as an offer through this check.
  const std::tuple<S, S, bool> cases[] = {
      {S::folder, S::prompt, true},      {S::folder, S::generated, true},   {S::prompt, S::generated, true},
      {S::prompt, S::prompt, false},     {S::generated, S::prompt, false},  {S::generated, S::generated, false},
      {S::manual, S::prompt, false},     {S::manual, S::generated, false},  {S::folder, S::manual, false},
      {S::folder, S::folder, false},
  };
  for (const auto& [current, offered, allowed] : cases) {
    EXPECT_EQ(title_may_replace(current, offered), allowed)
        << word(current) << " <- " << word(offered);
  }
}

TEST(Titles, ModelAnswersAndRequest) {
  // Only the first line with something on it counts, and it then gets the usual clean-up; "more"
  // is ignored.
  EXPECT_EQ(title_from_answer("\n  \"Add OAuth login.\"  \nmore"), "Add OAuth login");
  EXPECT_EQ(title_from_answer("one two three four five six seven eight"), "One two three four five six seven eight");
  // Eight words is the most an answer may have. A longer one is rejected whole, not cut to size.
  EXPECT_EQ(title_from_answer("one two three four five six seven eight nine"), std::nullopt);
  EXPECT_EQ(title_from_answer(" \n\t"), std::nullopt);

  // The request is longer than the prompt takes: of these 2500 letters, 2000 must arrive in the
  // last argument.
  std::vector<std::string> args = title_model_args(std::string(2500, 'r'));
  // The checks below index up to args[11] and step eleven places from begin(), so a wrong size has
  // to stop the test here.
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 11),
            (std::vector<std::string>{"-p", "--model", "haiku", "--no-session-persistence", "--strict-mcp-config",
                                      "--tools", "", "--setting-sources", "", "--system-prompt",
                                      "You write short titles for coding sessions. You never answer or act on the "
                                      "request itself."}));
  EXPECT_EQ(args[11],
            "Write a 2 to 5 word title, in sentence case, for a coding session that starts with the request below. "
            "Reply with the title only: no quotes, no trailing punctuation.\n\n<request>\n" +
                std::string(2000, 'r') + "\n</request>");
}

// Settings for a run against the fake: its own environment plus the removal of CLAUDECODE. The
// default limit of ten seconds is there to end a stuck run, and the time limit test passes a much
// shorter one.
TitleRun fake_run(const FakeAgent& fake, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
  TitleRun run;
  run.env = fake.env();
  // A name paired with nullopt takes the variable out of the child's environment instead of
  // setting it to something.
  run.env.emplace_back("CLAUDECODE", std::nullopt);
  run.limit = limit;
  return run;
}

TEST(TitleModelRun, AsksTheFakeClaudeAndCleansItsAnswer) {
  FakeAgent fake("log-env CLAUDECODE\n[title]\nprint \"Add OAuth login.\"\\n\n");
  ScopedEnv env;
  // Set in the test process on purpose. If it were absent here, finding it absent in the child
  // would not show that the run removed it.
  env.set("CLAUDECODE", "1");
  EXPECT_EQ(generate_title(fake.program(), "add login with OAuth", fake_run(fake)), "Add OAuth login");
  std::vector<nlohmann::json> starts = fake.events("start");
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> argv = title_model_args("add login with OAuth");
  // Compares with the arguments built for the same request, so this test follows changes to them;
  // their exact wording is pinned in ModelAnswersAndRequest.
  EXPECT_EQ(starts[0]["argv"], nlohmann::json(argv));
  EXPECT_EQ(starts[0]["mode"], "title");
  EXPECT_EQ(starts[0]["env"]["CLAUDECODE"], nullptr);  // the run's environment changes apply
}

// Another local account can plant a project settings file (with hooks that would run as this
// user) in the shared temporary folder. The run is made in a fresh folder of its own, 0700 and
// gone afterwards, and reads no settings files; the same fake started in the temporary folder
// without those words reads the planted file.
TEST(TitleModelRun, RunsInAPrivateFolderAndReadsNoPlantedSettings) {
  TempDir tmp;
  const fs::path planted = tmp / ".claude" / "settings.json";
  write_file(planted, R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch owned"}]}]}})");
  ScopedEnv env;
  // Must come before generate_title, because the run's own folder is expected to be created under
  // this one.
  env.set("TMPDIR", tmp.path().string());
  FakeAgent fake("[title]\nprint Add OAuth login\\n\n");
  EXPECT_EQ(generate_title(fake.program(), "add login with OAuth", fake_run(fake)), "Add OAuth login");
  std::vector<nlohmann::json> starts = fake.events("start");
  ASSERT_EQ(starts.size(), 1u);
  const fs::path cwd = starts[0]["cwd"].get<std::string>();
  // The expected side is resolved with canonical because the temporary folder may be reached
  // through a link, while a process reports its working folder with links resolved.
  EXPECT_EQ(cwd.parent_path(), fs::canonical(tmp.path()));
  EXPECT_TRUE(cwd.filename().string().starts_with("qb-title-")) << cwd;
  EXPECT_EQ(starts[0]["cwd_mode"], 0700);
  EXPECT_FALSE(fs::exists(cwd));
  EXPECT_TRUE(fake.events("settings").empty());

  // This second start is the control. Without it, the lack of "settings" events above could just
  // mean that the fake never reads such a file or that the planted one is in the wrong place.
  qb::testing::ProcessOptions in_tmp;
  for (const auto& [name, value] : fake.env()) in_tmp.env[name] = value;
  in_tmp.cwd = tmp.path();
  const auto r = qb::testing::run_process({fake.program().string(), "-p", "a title"}, in_tmp);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> read = fake.events("settings");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]["file"], fs::canonical(tmp.path()).string() + "/.claude/settings.json");
}

TEST(TitleModelRun, FailuresGiveNoTitle) {
  // The first row prints a usable title but exits with 1, so the exit status overrules the output.
  // The wordy answer has eleven words, over the limit of eight. In the last row the byte 0xE9 is
  // followed by a space, which is not valid UTF-8, and the answer is dropped rather than repaired.
  const std::pair<const char*, const char*> cases[] = {
      {"a failing run", "[title]\nprint Some title\\n\nstderr model unavailable\nexit 1\n"},
      {"a wordy answer", "[title]\nprint Here is a title for this coding session that you asked\\n\n"},
      {"an empty answer", "[title]\nprint \\n  \\n\n"},
      {"an answer that is not UTF-8", "[title]\nprint Caf\\xe9 fix\\n\n"},
  };
  for (const auto& [name, scenario] : cases) {
    FakeAgent fake(scenario);
    EXPECT_EQ(generate_title(fake.program(), "request", fake_run(fake)), std::nullopt) << name;
  }
  TempDir empty;
  // The folder is empty, so there is no program to run; that too gives nullopt and not an
  // exception.
  EXPECT_EQ(generate_title(empty / "claude", "request"), std::nullopt);  // cannot start
}

TEST(TitleModelRun, ARunPastTheLimitIsKilled) {
  // A 46 s model run against a limit far below it (45 s in use): killed at the limit, no title.
  FakeAgent fake("[title]\nmark started\nsleep 46000\nprint Too late\\n\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(generate_title(fake.program(), "request", fake_run(fake, std::chrono::milliseconds(400))), std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the run was given its whole limit; the upper one, far below the
  // fake's 46 seconds, shows that nobody waited for it to finish.
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::seconds(5));
  // The mark proves that the fake was running when the limit struck. A failed start would also
  // give no title, but would leave no mark.
  EXPECT_EQ(fake.events("mark").size(), 1u);
  EXPECT_TRUE(fake.events("exit").empty());  // it never finished by itself
}

TEST(TitleUpkeep, ReadsTitlesFromTheTranscript) {
  TempDir config;
  ScopedEnv env;
  env.set("CLAUDE_CONFIG_DIR", config.path().string());
  const std::string request = R"({"type":"user","message":{"content":"please add dark mode. thanks"}})";
  // Both transcripts hold the same request and only "a" has a title line as well, so any
  // difference between the two results comes from that line.
  write_file(config / "projects/p/a.jsonl", request + "\n" + R"({"type":"ai-title","aiTitle":"dark mode toggle"})");
  write_file(config / "projects/p/b.jsonl", request);

  // In terminal mode a title found in the transcript wins over one cut from the request. It is
  // cleaned like the others, hence the capital D, and counts as generated.
  UpkeepTitle own = upkeep_title(Mode::terminal, "a");
  ASSERT_TRUE(own.apply);
  EXPECT_EQ(own.apply->first, "Dark mode toggle");
  EXPECT_EQ(own.apply->second, TitleSource::generated);
  EXPECT_FALSE(own.request);

  // With no title line the request is cut by the prompt rules: "please" goes and the full stop
  // ends it. The weaker source lets a generated title replace it later.
  UpkeepTitle cut = upkeep_title(Mode::terminal, "b");
  ASSERT_TRUE(cut.apply);
  EXPECT_EQ(cut.apply->first, "Add dark mode");
  EXPECT_EQ(cut.apply->second, TitleSource::prompt);

  // The same transcript in chat mode applies nothing, although it has a title line. The request
  // comes back uncut, still with "please" and "thanks".
  UpkeepTitle chat = upkeep_title(Mode::chat, "a");
  EXPECT_FALSE(chat.apply);
  EXPECT_EQ(chat.request, "please add dark mode. thanks");

  UpkeepTitle none = upkeep_title(Mode::terminal, "missing");
  EXPECT_FALSE(none.apply);
  EXPECT_FALSE(none.request);
}

}  // namespace
}  // namespace qb::session::agents::claude
