// Text from outside reaches the terminal only in its printable form: titles, criteria, notes and
// patterns a model wrote, a model's error, learnings and team names, printed by the commands that
// show them. Each output is checked for anything a terminal would act on, and a few whole.
#include <gtest/gtest.h>

#include "cli/commands/commands_support.hpp"
#include "core/webtest/chrome.hpp"
#include "fakes/fake_llm.hpp"
#include "platform/text/printable.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "testing/loopback_pages.hpp"

namespace qb::cli::commands {
namespace {

// A title as a hostile model, device or teammate might write it: a terminal title, a screen
// clear, a hidden link, the C1 introducer of a control sequence and a right-to-left override.
const std::string kHostileText = "Fix \x1b]0;owned\x07it\x1b[2J \x1b]8;;https://evil.example/\x1b\\link\x1b]8;;\x1b\\ "
                                 "\xc2\x9b" "31m \xe2\x80\xae" "exe.txt";

// Every C0 and C1 control (NUL excepted: a command-line word cannot hold it).
std::string every_control() {
  std::string text;
  for (int c = 1; c < 0x20; ++c) text += static_cast<char>(c);
  text += '\x7f';
  for (int c = 0x80; c < 0xA0; ++c) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  return text;
}

// What reaches the terminal holds nothing it acts on but line breaks (and tabs in texts of
// several lines), and is valid UTF-8.
::testing::AssertionResult terminal_safe(const std::string& text) {
  if (!is_utf8(text)) return ::testing::AssertionFailure() << "not UTF-8: " << ::testing::PrintToString(text);
  for (size_t i = 0; i < text.size();) {
    const char32_t c = next_char(text, i);
    const bool control = (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c <= 0x9F);
    const bool bidi = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                      (c >= 0x2066 && c <= 0x2069);
    if (control || bidi)
      return ::testing::AssertionFailure() << "U+" << std::hex << uint32_t(c) << " in " << ::testing::PrintToString(text);
  }
  return ::testing::AssertionSuccess();
}

json terminal_task(const std::string& key, const std::string& title, const std::string& description,
                   const std::string& criterion, std::vector<std::string> deps = {}) {
  return {{"key", key},         {"title", title},       {"description", description}, {"parent", ""},
          {"depends_on", deps}, {"acceptance_criteria", {criterion}}, {"estimate_minutes", 10}};
}

TEST(TerminalText, WhatAModelWroteIsPrintedInItsPrintableForm) {
  const std::string controls = every_control();
  json plan = {{"tasks",
                {terminal_task("a", "All " + controls + " controls", "first line\x1b[2J\nsecond\tline", kHostileText),
                 terminal_task("b", kHostileText, "", "done", {"a"})}}};
  json lesson = {{"trigger", kHostileText}, {"guidance", "check \xe2\x81\xa6" "it"},
                 {"scope", "site"},         {"scope_value", "evil\x1b[8m"},
                 {"confidence", 0.6}};
  qb::testing::FakeLlm fake(json{
      {"routes",
       {{"/api/chat",
         {chat_reply(plan), chat_reply(json{{"patterns", {lesson}}}),
          {{"status", 500}, {"body", "model \x1b]0;gone\x07 crashed"}}}}}}});
  QbHome home;
  home.use_local_model(fake.url());

  auto added = home.qb({"add", kHostileText, "--plan"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string goal = capture(added.out, "^Added goal (\\w{6})  ");
  const std::string a = capture(added.out, "\n  ○ (\\w+)  All ");
  const std::string b = capture(added.out, "\n  ○ (\\w+)  Fix ");
  ASSERT_FALSE(a.empty()) << added.out;
  const std::string shown = printable(kHostileText);
  EXPECT_EQ(shown, "Fix \xef\xbf\xbd]0;owned\xef\xbf\xbdit\xef\xbf\xbd[2J \xef\xbf\xbd]8;;https://evil.example/"
                   "\xef\xbf\xbd\\link\xef\xbf\xbd]8;;\xef\xbf\xbd\\ \xef\xbf\xbd" "31m \xef\xbf\xbd" "exe.txt");
  std::string replaced;
  for (size_t i = 0; i < controls.size();) {
    next_char(controls, i);
    replaced += "\xef\xbf\xbd";
  }
  EXPECT_EQ(added.out, "Added goal " + goal + "  " + shown + "\nPlanned 2 tasks with local model (m):\n  ○ " + a +
                           "  All " + replaced + " controls\n  ○ " + b + "  " + shown + "  after " + a + "\n");

  auto listed = home.qb({"list", "--all"});
  EXPECT_EQ(listed.out, goal + "  " + shown + "  [planned]\n  ○ " + a + "  All " + replaced + " controls\n  ○ " + b +
                            "  " + shown + "\n");
  // The description keeps its lines; the criterion, one line, loses its escapes.
  auto next = home.qb({"next"});
  EXPECT_EQ(next.out, "○ " + a + "  All " + replaced + " controls\n    goal: " + shown + " (" + goal +
                          ")\n    first line\xef\xbf\xbd[2J\nsecond\tline\n    estimate: 10 min\n    ☐ " + shown +
                          "\n");

  // JSON for scripts carries the stored text whole, with what steers a terminal escaped.
  auto as_json = home.qb({"next", "--json"});
  EXPECT_TRUE(terminal_safe(as_json.out));
  EXPECT_EQ(json::parse(as_json.out)[0]["criteria"][0]["text"], kHostileText);

  auto failed = home.qb({"done", a, "--result", "fail", "--notes", kHostileText});
  ASSERT_EQ(failed.status, 0) << failed.err;
  EXPECT_NE(failed.out.find(" (pending, 0.60) When " + shown + ": check \xef\xbf\xbdit [site: evil\xef\xbf\xbd[8m]\n"),
            std::string::npos)
      << failed.out;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"show", a}, {"show", b}, {"patterns", "list"}, {"patterns", "inbox"}, {"episodes"}, {"reflect"}}) {
    auto r = home.qb(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_TRUE(terminal_safe(r.out)) << args[0];
  }
  EXPECT_NE(home.qb({"show", a}).out.find(" fail — " + shown + "\n"), std::string::npos);

  // A model's error is printed in the same form.
  home.qb({"add", "Another goal"});
  auto error = home.qb({"plan", capture(home.qb({"list"}).out, "\n(\\w{6})  Another goal")});
  EXPECT_EQ(error.status, 1);
  EXPECT_NE(error.err.find("model \xef\xbf\xbd]0;gone\xef\xbf\xbd crashed"), std::string::npos) << error.err;
  EXPECT_TRUE(terminal_safe(error.err));
}

TEST(TerminalText, LearningsAndTeamNamesArePrintedInTheirPrintableForm) {
  QbHome home;
  const std::map<std::string, std::optional<std::string>> memory_env = {
      {"QB_USER_ID", "ann"}, {"QB_AGENT_MEMORY_GRAPH", "off"}, {"QB_TEAM_ID", std::nullopt},
      {"QB_MEMORY_HOME", std::nullopt}, {"QB_MEMORY_WORKER_URL", std::nullopt}};
  qb::testing::ProcessOptions options;
  for (const auto& [k, v] : memory_env) options.env[k] = v;
  auto recorded = home.qb({"memory", "record", "--kind", "failed", "--why", "a\x1b[2Jb", "--instead", "c\xc2\x9b" "d",
                           kHostileText},
                          options);
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"memory", "search", "link"}, {"memory", "recall"}, {"memory", "episodes"}}) {
    auto r = home.qb(args, options);
    EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
    EXPECT_TRUE(terminal_safe(r.out)) << args[1];
  }
  auto found = home.qb({"memory", "search", "link"}, options);
  EXPECT_EQ(found.out, "[failed; private] " + printable(kHostileText) +
                           ". Why it failed: a\xef\xbf\xbd[2Jb. Instead: c\xef\xbf\xbd" "d\n");

  auto created = home.qb({"team", "create", kHostileText, "--as", "grace\x1b[1A"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_TRUE(terminal_safe(created.out));
  auto teams = home.qb({"team", "list"});
  EXPECT_TRUE(terminal_safe(teams.out));
  EXPECT_EQ(teams.out.substr(0, teams.out.find(" (admin)")), printable(kHostileText));
  EXPECT_NE(teams.out.find("\n  grace\xef\xbf\xbd[1A "), std::string::npos) << teams.out;
}

// An error that quotes what it was given, from the parser or from a command, shows it in the
// same form.
TEST(TerminalText, ErrorsQuoteWhatTheyWereGivenInThePrintableForm) {
  QbHome home;
  for (const auto& args : std::vector<std::vector<std::string>>{{kHostileText}, {"show", kHostileText},
                                                               {"list", "--all", kHostileText}}) {
    auto r = home.qb(args);
    EXPECT_NE(r.status, 0) << args[0];
    EXPECT_TRUE(terminal_safe(r.err)) << args[0];
    EXPECT_NE(r.err.find(printable(kHostileText)), std::string::npos) << r.err;
  }
}

// A web test whose file names its test with escapes, against a page whose text and console carry
// them: the run as printed, and as listed and shown later.
TEST(TerminalText, WhatAWebPageSaysIsPrintedInItsPrintableForm) {
  if (!core::webtest::find_on_path("chromedriver") || !core::webtest::find_on_path("chromium"))
    GTEST_SKIP() << "chromium is not installed";
  qb::testing::TempDir site;
  qb::testing::write_file(site / "page.html", R"(<!doctype html><html><head><title>Page</title></head><body>
<h1 id="head">Head</h1>
<script>
document.title = 'T\x1b]0;owned\x07itle';
document.getElementById('head').textContent = 'Bad \x1b[2J \u202e text';
console.error('boom \x1b]8;;https://evil.example/\x1b\\ \u009b31m');
</script></body></html>)");
  qb::testing::LoopbackPages pages(site.path());
  ASSERT_TRUE(pages.serving());
  const json side = {{"id", "p"}, {"version", "2.0"}, {"name", "site"}, {"url", pages.base()},
                     {"tests",
                      {{{"id", "t"}, {"name", kHostileText},
                        {"commands",
                         {{{"id", "c1"}, {"command", "open"}, {"target", "/page.html"}, {"value", ""}},
                          {{"id", "c2"}, {"command", "verifyText"}, {"target", "id=head"}, {"value", "x\x1b[1A"}}}}}}},
                     {"suites", json::array()}};
  QbHome home;
  qb::testing::write_file(home.path() / "config.toml", "[test]\ntimeout_secs = 1\n");
  qb::testing::write_file(home.work() / "site.side", side.dump());
  qb::testing::ProcessOptions options;
  options.timeout_seconds = 240;
  auto ran = home.qb({"test", "--side", "site.side", "--no-visual", "--no-reflect"}, options);
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_TRUE(terminal_safe(ran.out));
  EXPECT_TRUE(terminal_safe(ran.err));
  EXPECT_EQ(ran.out.substr(0, ran.out.find("  http")), "✗ FAIL  " + printable(kHostileText)) << ran.out;
  // A step's quoted texts show their controls as escapes already.
  EXPECT_NE(ran.out.find("verifyText id=head \"x\\u{1b}[1A\"  FAILED: text of id=head is \"Bad \\u{1b}[2J \\u{202e} "
                         "text\""),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("page.html 5:8 \"boom \\u001B]8;;https://evil.example/\\u001B\\\\ \xef\xbf\xbd" "31m\"\n"),
            std::string::npos)
      << ran.out;
  const std::string id = capture(ran.out, "\\[run (\\w{6}), ");
  for (const auto& args : std::vector<std::vector<std::string>>{{"runs"}, {"runs", id}}) {
    auto r = home.qb(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(terminal_safe(r.out));
    EXPECT_NE(r.out.find(printable(kHostileText)), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace qb::cli::commands
