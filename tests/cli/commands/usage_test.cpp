// `qb usage` over Claude Code transcripts in a temporary Claude folder: which files are read,
// the text and JSON reports, and the errors.
#include "cli/commands/usage.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/json/json.hpp"
#include "testing/testing.hpp"

namespace qb::cli {
namespace {

namespace fs = std::filesystem;
using qb::testing::ProcessResult;
using qb::testing::write_file;

// The unit is chosen before rounding: 999999 is still below a million, so it is divided by 1000
// and 999.999 is shown as 1000.0k, not 1.0M. Below 1000 the number stands as it is.
TEST(UsageFormat, TokensAndFolderNames) {
  struct Case {
    uint64_t n;
    std::string text;
  } tokens[] = {{0, "0"}, {999, "999"}, {1000, "1.0k"}, {1500, "1.5k"}, {999'999, "1000.0k"}, {1'000'000, "1.0M"},
                {2'345'678, "2.3M"}};
  for (const Case& c : tokens) EXPECT_EQ(commands::format_tokens(c.n), c.text) << c.n;
  // The colon and the backslash after it give a dash each; runs are not merged into one.
  EXPECT_EQ(commands::project_folder_name("C:\\Users\\me\\app"), "C--Users-me-app");
  EXPECT_EQ(commands::project_folder_name("/home/me/my app"), "-home-me-my-app");
  // The dot becomes a dash too, and é gives a single dash although it takes two bytes in UTF-8:
  // the replacement goes by character, not by byte.
  EXPECT_EQ(commands::project_folder_name("/srv/app.v2/é"), "-srv-app-v2--");
}

// Transcripts hold one JSON record per line, so the line break is part of the record's text.
std::string us_line(const Json& record) { return record.dump() + "\n"; }

// An assistant record with usage, which the report counts as one API request. It has no cache
// fields; the report shows those as 0. Tests give each request its own id.
std::string us_request(const std::string& id, uint64_t input, uint64_t output, const std::string& text) {
  return us_line({{"type", "assistant"},
                  {"message",
                   {{"id", id},
                    {"usage", {{"input_tokens", input}, {"output_tokens", output}}},
                    {"content", {{{"type", "text"}, {"text", text}}}}}}});
}

// A temporary Claude folder and project for each test. The paths are built from tmp in their
// initializers, so tmp must stay declared before them. The space in "my app" puts the folder name
// mapping to use in each run.
struct UsageCommand : ::testing::Test {
  qb::testing::TempDir tmp;
  fs::path claude = tmp / "claude";
  fs::path project = tmp / "my app";
  fs::path folder;
  // The project must exist before its path can be made canonical, and the folder name comes from
  // that resolved path, as the command looks there. The transcript folder itself is not created
  // here, which the test for missing sessions relies on.
  void SetUp() override {
    fs::create_directories(project);
    folder = claude / "projects" / commands::project_folder_name(fs::canonical(project).string());
  }
  // Runs the command from inside the project, so no --project is needed. Both places where a
  // Claude folder could be found point into tmp, which keeps the developer's own transcripts out
  // of the results. The caller's env is applied last and so replaces these defaults; std::nullopt
  // takes a variable away.
  ProcessResult usage(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    qb::testing::ProcessOptions options;
    options.cwd = project;
    options.env = {{"CLAUDE_CONFIG_DIR", claude.string()}, {"HOME", (tmp / "home").string()}};
    for (const auto& [k, v] : env) options.env[k] = v;
    args.insert(args.begin(), "usage");
    return qb::testing::run_qb(args, tmp / "data", options);
  }
};

TEST_F(UsageCommand, OneSessionWholeReport) {
  // The prompt of 350 characters is estimated at 100 tokens. The request read 2000, so the
  // remaining 1900 are put down to the base context: 95% and 5%. The reply adds 300 but no later
  // request reads it, hence 0 re-read. The lines after it, one not JSON, one not UTF-8 and one
  // blank, must be passed over without a word on the error stream.
  write_file(folder / "abc123.jsonl",
             us_line({{"type", "user"}, {"message", {{"content", std::string(350, 'p')}}}}) +
                 us_request("A", 2000, 300, "Done.") + "not json\n\xff\xfe\n\r\n");
  ProcessResult r = usage({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "1 session, 0 subagent logs, 1 API requests, 0 compactions\n"
            "\n"
            "Billed tokens (exact, from Claude's usage records)\n"
            "  input, uncached             2.0k\n"
            "  cache writes                   0\n"
            "  cache reads                    0\n"
            "  output                       300\n"
            "\n"
            "Where the context comes from (estimated)\n"
            "  source                                          items    added   re-read  share\n"
            "  Base context (system prompt, tools, CLAUDE.m\u2026       1     1.9k      1.9k  95.0%\n"
            "  Your prompts                                        1      100       100   5.0%\n"
            "  Claude's replies and tool calls                     1      300         0   0.0%\n"
            "  (these estimates account for 100% of the 2.0k tokens Claude actually read)\n"
            "\n"
            "Largest single items (estimated)\n"
            "      300  Claude's replies and tool\u2026 Done.\n"
            "      100  Your prompts               " +
                std::string(69, 'p') +
                "\u2026\n"
                "\n"
                "added: tokens it put into the context. re-read: those tokens times the later requests that read them "
                "again (until a compaction); most are cache reads, billed at a fraction of the input price.\n");

  // With --top 0 both tables lose their rows in the text report, but the headings and the coverage
  // line stay.
  r = usage({"--top", "0"});
  EXPECT_NE(r.out.find("  source                                          items    added   re-read  share\n"
                       "  (these estimates account for 100% of the 2.0k tokens Claude actually read)\n"
                       "\nLargest single items (estimated)\n\nadded:"),
            std::string::npos)
      << r.out;
  // In JSON the same option empties only the largest items; the sources are still listed in full.
  r = usage({"--top", "0", "--json"});
  const Json report = parse_json_strict(r.out);
  EXPECT_TRUE(report["largest_items"].empty());
  EXPECT_EQ(report["sources"].size(), 3u);
  EXPECT_EQ(report["sources"][0]["source"], "Base context (system prompt, tools, CLAUDE.md)");
  EXPECT_EQ(report["billed"], (Json{{"cache_read", 0}, {"cache_write", 0}, {"input", 2000}, {"output", 300}, {"requests", 1}}));
  // A fraction here, where the text report shows 100%.
  EXPECT_EQ(report["estimate_coverage"].get<double>(), 1.0);
  EXPECT_EQ(report["sessions"], 1);
  EXPECT_EQ(report["subagent_logs"], 0);
  EXPECT_EQ(report["compactions"], 0);
  // Pins the number of top-level keys, so a key added to the report has to be added to this test
  // as well.
  EXPECT_EQ(report.size(), 8u);
  EXPECT_TRUE(r.out.starts_with("{\n  \"billed\": {\n    \"cache_read\": 0,")) << r.out;
}

TEST_F(UsageCommand, SessionsSubagentsAndFilters) {
  // A session's subagent logs lie in a folder named like its transcript, without the extension.
  // Subagent requests read 100 tokens and main ones 10, so the sums below show which logs were
  // counted.
  write_file(folder / "aaa111.jsonl", us_request("A", 10, 1, "a"));
  write_file(folder / "aaa111" / "subagents" / "agent-1.jsonl", us_request("S1", 100, 20, "s"));
  write_file(folder / "aaa111" / "subagents" / "agent-2.jsonl", us_request("S2", 100, 20, "s"));
  write_file(folder / "aab222.jsonl", us_request("B", 10, 1, "b"));
  write_file(folder / "bbb333.jsonl", us_request("C", 10, 1, "c"));
  write_file(folder / "bbb333" / "subagents" / "agent-3.jsonl", us_request("S3", 100, 20, "s"));
  write_file(folder / "notes.txt", "x");

  // The value is a prefix: "aa" matches aaa111 and aab222 but not bbb333. That makes four
  // requests, A, B, S1 and S2, of which the two subagent ones give 200 input and 40 output.
  ProcessResult r = usage({"--session", "aa", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json report = parse_json_strict(r.out);
  EXPECT_EQ(report["sessions"], 2);
  EXPECT_EQ(report["subagent_logs"], 2);
  EXPECT_EQ(report["billed"]["requests"], 4);
  EXPECT_EQ(report["subagents_billed"],
            (Json{{"cache_read", 0}, {"cache_write", 0}, {"input", 200}, {"output", 40}, {"requests", 2}}));
  // The largest item comes from a subagent log, yet it is reported under the session that owns the
  // log.
  EXPECT_EQ(report["largest_items"][0]["session"], "aaa111");

  r = usage({"--session", "aaa111"});
  EXPECT_TRUE(r.out.starts_with("1 session, 2 subagent logs, 3 API requests, 0 compactions\n")) << r.out;
  EXPECT_NE(r.out.find("\n  of which subagents: 2 requests, 200 read, 40 output\n"), std::string::npos) << r.out;

  // --days looks at the main session's file only; the others were written three days ago.
  for (const char* name : {"aaa111.jsonl", "aab222.jsonl", "aaa111/subagents/agent-1.jsonl"})
    ASSERT_EQ(qb::testing::run_process({"touch", "-d", "3 days ago", (folder / name).string()}).status, 0);
  // agent-2 still has a fresh date, but its session's own file is too old, so it is dropped along
  // with the session. What remains is bbb333 with its one log.
  r = usage({"--days", "2", "--json"});
  report = parse_json_strict(r.out);
  EXPECT_EQ(report["sessions"], 1);
  EXPECT_EQ(report["subagent_logs"], 1);
  EXPECT_EQ(report["largest_items"][0]["session"], "bbb333");
  r = usage({"--days", "4", "--json"});
  EXPECT_EQ(parse_json_strict(r.out)["sessions"], 3);

  // The last row shows that the filters are combined: aaa111 exists, but its file is now three
  // days old. This works only after the dates were changed above.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--session", "zzz"}, {"--days", "0"}, {"--session", "aaa111", "--days", "2"}}) {
    r = usage(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: no matching sessions\n");
  }
}

TEST_F(UsageCommand, AnOverlongLineIsSkippedInBoundedMemory) {
  fs::create_directories(folder);
  {
    // The inner block closes the stream, so the whole file is on disk before it is read. The long
    // line is written in pieces of 1 MiB and never built as one string.
    std::ofstream out(folder / "big.jsonl", std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    out << "{\"type\": \"user\", \"message\": {\"content\": \"";
    for (int i = 0; i < 100; ++i) out << chunk;
    // The request after the long line must still be counted, which shows that reading resumes at
    // the next line.
    out << "\"}}\n" << us_request("A", 10, 1, "after the long line");
  }
  // The report is made by calling the function directly instead of starting the command, so the
  // environment variable and the arguments, normally set by the fixture and the parser, are filled
  // in by hand. The callback's result also confirms that the report is right, not just small.
  const long extra_kb = qb::testing::child_peak_extra_kb([&] {
    ::setenv("CLAUDE_CONFIG_DIR", claude.c_str(), 1);
    UsageArgs args;
    args.project = project;
    args.top = 15;
    return commands::usage_report_text(args).starts_with("1 session, 0 subagent logs, 1 API requests, 0 compactions\n");
  });
  // Without this a negative result would pass the upper bound below.
  EXPECT_GE(extra_kb, 0);
  // The reader holds at most the line limit (16 MiB) of a 100 MB line, with its buffer growth.
  EXPECT_LT(extra_kb, 48 * 1024);
}

TEST_F(UsageCommand, AllProjectsAndErrors) {
  // Two project folders with a session each, and a transcript lying directly in projects, which
  // belongs to no project and is not counted. With --all the --project path is not looked at, so a
  // missing one is no error.
  write_file(claude / "projects" / "-elsewhere" / "s1.jsonl", us_request("A", 10, 1, "a"));
  write_file(claude / "projects" / "-third" / "s2.jsonl", us_request("B", 10, 1, "b"));
  write_file(claude / "projects" / "stray.jsonl", "{}");
  ProcessResult r = usage({"--all", "--project", "/no/such/place", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_json_strict(r.out)["sessions"], 2);

  const std::string canonical = fs::canonical(project).string();
  // The first row needs this project's transcript folder to be absent, so the loop must run before
  // the folder is created further down. The last row takes away both variables, since either would
  // give the command a place to look.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  } cases[] = {
      {{}, {}, "Error: no Claude Code sessions for " + canonical + " (looked in " + folder.string() + ")\n"},
      {{"--project", "/no/such/place"}, {},
       "Error: no such directory: /no/such/place\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"--all"}, {{"CLAUDE_CONFIG_DIR", (tmp / "empty").string()}},
       "Error: read " + (tmp / "empty" / "projects").string() +
           "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{}, {{"CLAUDE_CONFIG_DIR", std::nullopt}, {"HOME", std::nullopt}}, "Error: no home directory\n"},
  };
  for (const Case& c : cases) {
    r = usage(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  // Only folders inside the project folder: no session.
  fs::create_directories(folder / "s9" / "subagents");
  // The project folder now exists, so the error is no longer that there are no sessions for the
  // project. The log has no s9.jsonl beside its folder, and a subagent log alone does not make a
  // session.
  write_file(folder / "s9" / "subagents" / "a.jsonl", us_request("A", 1, 1, "a"));
  r = usage({});
  EXPECT_EQ(r.err, "Error: no matching sessions\n");
}

}  // namespace
}  // namespace qb::cli
