// Reading shell lines as bash does: the grammar the runtime loads, globs against a real folder,
// words as they expand (variables, the line's own assignments, cd), and the scripts that sed and
// awk are given.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "session/grading/awk_program.hpp"
#include "session/grading/bash_syntax.hpp"
#include "session/grading/path_glob.hpp"
#include "session/grading/sed_script.hpp"
#include "session/grading/shell_reading.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::session::grading {
namespace {

namespace fs = std::filesystem;

TEST(BashGrammarTest, TheCompiledGrammarIsOneTheRuntimeReads) {
  EXPECT_EQ(bash_grammar_abi(), 14u);
  EXPECT_NO_THROW(check_bash_grammar());
  const BashSyntax tree = parse_bash("ls -la | wc -l");
  EXPECT_EQ(tree.root().kind, "program");
  EXPECT_TRUE(tree.complete);
}

// A long line is parsed in parts at top-level newlines, and reads as the whole would: the same
// nodes at the same places. Where a newline stands inside a command that goes on (an if, a
// pipeline, a quote, a here-document), the line is parsed whole.
TEST(BashGrammarTest, LongLinesParseInPartsAsWholeLinesDo) {
  // Every node as kind@start-end, in order of place.
  auto nodes = [](const BashSyntax& tree, size_t shift, bool root) {
    std::vector<std::string> out;
    for (size_t k = root ? 0 : 1; k < tree.nodes.size(); ++k) {
      const SyntaxNode& n = tree.nodes[k];
      out.push_back(std::string(n.kind) + "@" + std::to_string(n.start + shift) + "-" + std::to_string(n.end + shift));
    }
    return out;
  };
  const std::string piece = "ls -la src | grep -n 'a b' && cat \"$HOME/x\"; git status --short > /dev/null 2>&1\n";
  std::string line;
  std::vector<std::string> expected = {"program@0-0"};
  const BashSyntax one = parse_bash(piece);
  while (line.size() < 64 * 1024) {
    for (std::string& n : nodes(one, line.size(), false)) expected.push_back(std::move(n));
    line += piece;
  }
  expected.front() = "program@0-" + std::to_string(line.size());
  std::vector<std::string> got = nodes(parse_bash(line), 0, true);
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  // Newlines inside commands that go on: the line reads without errors all the same.
  for (const std::string tail : {"if true\nthen ls\nfi\n", "ls |\nwc -l\n", "echo 'a\nb'\n", "cat <<EOF\nls\nEOF\n",
                                 "f() {\nls\n}\n"}) {
    std::string mixed;
    while (mixed.size() < 64 * 1024) mixed += piece + tail;
    const BashSyntax tree = parse_bash(mixed);
    EXPECT_TRUE(std::none_of(tree.nodes.begin(), tree.nodes.end(), [](const SyntaxNode& n) { return n.error; })) << tail;
    EXPECT_EQ(tree.root().end, mixed.size());
  }
}

// A long line is handed over part by part, in order; where a part can't be read alone (a case
// statement cut after its "in"), the whole line comes next, starting over.
TEST(BashGrammarTest, LongLinesAreHandedOverInOrderOrWhole) {
  auto handed = [](const std::string& line) {
    BashParts parts(line);
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // each part's first and last byte
    bool started_over = false;
    while (const BashSyntax* tree = parts.next()) {
      if (parts.starts_over()) {
        started_over = true;
        spans.clear();
      }
      const auto& top = tree->root().children;
      EXPECT_TRUE(std::none_of(tree->nodes.begin(), tree->nodes.end(), [](const SyntaxNode& n) { return n.error; }));
      if (!top.empty()) spans.emplace_back(top.front().start, top.back().end);
    }
    return std::make_pair(spans, started_over);
  };
  std::string line;
  while (line.size() < 64 * 1024) line += "ls -la src | grep -n main && cat README\n";
  const auto [parts, started_over] = handed(line);
  EXPECT_FALSE(started_over);
  ASSERT_GT(parts.size(), 2u);
  EXPECT_EQ(parts.front().first, 0u);
  for (size_t k = 1; k < parts.size(); ++k) EXPECT_GT(parts[k].first, parts[k - 1].second) << k;
  EXPECT_EQ(parts.back().second, line.size() - 1);  // the last newline is a token of its own

  std::string cases;
  while (cases.size() < 64 * 1024) cases += "ls -la src\ncase $x in\na) ls;;\nesac\n";
  const auto [whole, over] = handed(cases);
  EXPECT_TRUE(over);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].first, 0u);
}

// Nesting deeper than the reader keeps leaves the line unread, without a deep recursion.
TEST(BashGrammarTest, DeepNestingIsCutNotFollowed) {
  const std::string line = std::string(5000, '(') + "ls" + std::string(5000, ')');
  EXPECT_FALSE(parse_bash(line).complete);
  EXPECT_TRUE(read_shell_line(line, "/").unreadable);
}

TEST(PathGlobTest, ExpandsAsBashDoesByDefault) {
  qb::testing::TempDir tmp;
  for (const char* f : {"a.txt", "b.txt", ".hidden", "dir/c.txt"}) qb::testing::write_file(tmp / f, "x");
  size_t budget = 1000;
  auto glob = [&](const std::string& pattern) { return expand_glob(pattern, tmp.path(), budget); };
  EXPECT_EQ(glob("*"), (std::vector<std::string>{"a.txt", "b.txt", "dir"}));
  EXPECT_EQ(glob(".*"), (std::vector<std::string>{".hidden"}));
  EXPECT_EQ(glob("*/c.txt"), (std::vector<std::string>{"dir/c.txt"}));
  EXPECT_EQ(glob("[ab].txt"), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(glob("\\*.txt"), (std::vector<std::string>{"*.txt"}));  // an escaped star is plain
  EXPECT_EQ(glob("none*"), (std::vector<std::string>{"none*"}));    // no match: the word itself
  EXPECT_EQ(glob((tmp / "*.txt").string()),
            (std::vector<std::string>{(tmp / "a.txt").string(), (tmp / "b.txt").string()}));
  EXPECT_FALSE(expand_glob("*.txt", "", budget));  // a relative glob from an unknown folder
  size_t small = 2;
  EXPECT_FALSE(expand_glob("*", tmp.path(), small));  // more entries than the budget
}

// What each word of a line expands to, "?" for a field grading can't know.
std::vector<std::string> fields_of(const std::string& line, const fs::path& cwd) {
  std::vector<std::string> out;
  for (const ShellCommand& c : read_shell_line(line, cwd).commands)
    for (const ShellWord& w : c.words)
      for (const Field& f : w.fields) out.push_back(f.known ? f.text : "?");
  return out;
}

// Words as bash reads them: quotes removed, an empty quoted word kept, an unclosed quote not read.
TEST(ShellReadingTest, QuotesAndEmptyWords) {
  auto texts = [](const std::string& line) {
    std::vector<std::string> out;
    const LineReading r = read_shell_line(line, "/nonexistent-p");
    for (const ShellCommand& c : r.commands)
      for (const ShellWord& w : c.words)
        for (const Field& f : w.fields) out.push_back(f.text);
    return out;
  };
  EXPECT_EQ(texts("a 'b c' \"d 'e\" '' x\"y\"z"), (std::vector<std::string>{"a", "b c", "d 'e", "", "xyz"}));
  EXPECT_EQ(texts("echo a\\ b \"\\$x\" $'t\\tu'"), (std::vector<std::string>{"echo", "a b", "$x", "t\tu"}));
  EXPECT_TRUE(read_shell_line("open 'run on", "/nonexistent-p").unreadable);
  EXPECT_FALSE(read_shell_line("echo \"it's\"", "/nonexistent-p").unreadable);
}

TEST(ShellReadingTest, WordsExpandAsTheShellExpandsThem) {
  qb::testing::TempDir tmp;
  qb::testing::ScopedEnv env;
  env.set("HOME", "/home/u").set("QB_TEST_SET", "a b").set("QB_TEST_UNSET", std::nullopt);
  fs::create_directories(tmp / "sub");
  qb::testing::write_file(tmp / "sub/f.c", "x");
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"echo ~ ~/x \"~\" ~+", {"echo", "/home/u", "/home/u/x", "~", tmp.path().string()}},
      {"echo $HOME ${HOME}/y \"$HOME\"z", {"echo", "/home/u", "/home/u/y", "/home/uz"}},
      {"echo $QB_TEST_SET \"$QB_TEST_SET\"", {"echo", "a", "b", "a b"}},  // split unless quoted
      {"echo $QB_TEST_UNSET", {"echo", "?"}},  // the agent's shell may have set it
      {"echo ${QB_TEST_UNSET:-d}", {"echo", "?"}},
      {"X=~/k; echo $X/y", {"echo", "/home/u/k/y"}},
      {"echo {a,b}.c x{1..3}", {"echo", "a.c", "b.c", "x1", "x2", "x3"}},
      {"echo sub/*.c '*.c'", {"echo", "sub/f.c", "*.c"}},
      {"cd sub && echo *", {"cd", "sub", "echo", "f.c"}},
      {"cd nowhere && echo *", {"cd", "nowhere", "echo", "?"}},  // where the shell ends up isn't known
      {"echo $(date) $((1+2)) $?", {"echo", "?", "0", "0", "date"}},  // then the substitution's command
      {"for f in a b; do echo $f; done", {"echo", "a", "echo", "b"}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(fields_of(line, tmp.path()), want) << line;
}

TEST(ShellReadingTest, RedirectionsBelongToTheirCommand) {
  // The grammar hangs a redirection written after a list on the list; bash gives it to the last
  // command.
  const LineReading r = read_shell_line("ls && cat < f > g", "/p");
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_TRUE(r.commands[0].redirects.empty());
  ASSERT_EQ(r.commands[1].redirects.size(), 2u);
  EXPECT_EQ(r.commands[1].redirects[0].op, "<");
  EXPECT_EQ(r.commands[1].redirects[1].op, ">");
  // A here-document's body is what its command reads; the rest of its line runs after it.
  const LineReading h = read_shell_line("cat <<EOF | sh\nrm -rf ~\nEOF", "/p");
  ASSERT_EQ(h.commands.size(), 2u);
  EXPECT_EQ(*h.commands[0].redirects.at(0).target.single(), "rm -rf ~\n");
  EXPECT_EQ(h.commands[1].stage, 1);
  EXPECT_EQ(h.commands[1].pipeline, h.commands[0].pipeline);
}

// Reading a long line part by part is reading it whole: every command in order, and what one
// part does to the shell (its folder, variables, functions) holds in the parts after it.
TEST(ShellReadingTest, LongLinesReadAsWholeLinesDo) {
  qb::testing::TempDir tmp;
  fs::create_directories(tmp / "sub");
  qb::testing::write_file(tmp / "sub/f.c", "x");
  const std::string piece = "ls -la | grep -n 'a b' && cat \"x y\"; wc -l *.c > /dev/null 2>&1\n";
  const std::vector<std::string> one = fields_of(piece, tmp.path() / "sub");
  std::string filler;
  std::vector<std::string> want = {"cd", "sub", "rm", "-rf", "src"};  // a function's body is read where it is defined
  while (filler.size() < 64 * 1024) {
    filler += piece;
    want.insert(want.end(), one.begin(), one.end());
  }
  for (const char* w : {"echo", "f.c", "echo", "sub", "f"}) want.push_back(w);
  const std::string line = "cd sub; X=sub; f() { rm -rf src; }\n" + filler + "echo *; echo $X; f\n";
  EXPECT_EQ(fields_of(line, tmp.path()), want);
  const LineReading r = read_shell_line(line, tmp.path());
  EXPECT_FALSE(r.unreadable);
  EXPECT_TRUE(r.commands.back().function_call);
  // A part the grammar can't read alone: the line is read whole, once.
  std::string cases = "cd sub\n";
  size_t count = 1;
  while (cases.size() < 64 * 1024) {
    cases += "ls -la\ncase $x in\na) rm -rf src;;\nesac\n";
    count += 2;
  }
  const LineReading c = read_shell_line(cases, tmp.path());
  EXPECT_FALSE(c.unreadable);
  ASSERT_EQ(c.commands.size(), count);
  EXPECT_EQ(c.commands.back().cwd, fs::canonical(tmp / "sub").string());
}

TEST(SedScriptTest, CommandsThatRunWriteAndRead) {
  struct Case {
    std::string script;
    bool understood, pattern_space;
    std::vector<std::string> runs, writes, reads;
  };
  const std::vector<Case> cases = {
      {"s/a/b/g", true, false, {}, {}, {}},
      {"1,5p;/x/d", true, false, {}, {}, {}},
      {"s/a/b/w out.txt", true, false, {}, {"out.txt"}, {}},
      {"/x/w /tmp/y\np", true, false, {}, {"/tmp/y"}, {}},
      {"1r /etc/shadow", true, false, {}, {}, {"/etc/shadow"}},
      {"$R notes", true, false, {}, {}, {"notes"}},
      {"1e rm -rf ~", true, false, {"rm -rf ~"}, {}, {}},
      {"s/x/y/e", true, true, {}, {}, {}},
      {"e", true, true, {}, {}, {}},
      {"s/unclosed", false, false, {}, {}, {}},
      {"k", false, false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const SedEffects e = read_sed_script(c.script);
    EXPECT_EQ(e.understood, c.understood) << c.script;
    if (!c.understood) continue;
    EXPECT_EQ(e.runs_pattern_space, c.pattern_space) << c.script;
    EXPECT_EQ(e.runs, c.runs) << c.script;
    EXPECT_EQ(e.writes, c.writes) << c.script;
    EXPECT_EQ(e.reads, c.reads) << c.script;
  }
}

TEST(AwkProgramTest, CommandsFilesAndTheEnvironment) {
  struct Case {
    std::string program;
    bool understood, runs, environment;
    std::vector<std::string> writes, reads;
  };
  const std::vector<Case> cases = {
      {"{print $1}", true, false, false, {}, {}},
      {"$3 > 100 {print}", true, false, false, {}, {}},
      {"{if ($1 > 2) print $1 > \"out\"}", true, false, false, {"out"}, {}},
      {"{print >> \"/tmp/x\"}", true, false, false, {"/tmp/x"}, {}},
      {"{print | \"sh\"}", true, true, false, {}, {}},
      {"BEGIN{\"id\" | getline x}", true, true, false, {}, {}},
      {"BEGIN{system(\"id\")}", true, true, false, {}, {}},
      {"BEGIN{while ((getline l < \"/etc/shadow\") > 0) print l}", true, false, false, {}, {"/etc/shadow"}},
      {"BEGIN{print ENVIRON[\"HOME\"]}", true, false, true, {}, {}},
      {"{n = $1 / 2; print n}", true, false, false, {}, {}},
      {"@include \"x\"", false, false, false, {}, {}},
      {"{print \"open", false, false, false, {}, {}},
  };
  for (const Case& c : cases) {
    const AwkEffects e = read_awk_program(c.program);
    EXPECT_EQ(e.understood, c.understood) << c.program;
    if (!c.understood) continue;
    EXPECT_EQ(e.runs_commands, c.runs) << c.program;
    EXPECT_EQ(e.reads_environment, c.environment) << c.program;
    EXPECT_EQ(e.writes, c.writes) << c.program;
    EXPECT_EQ(e.reads, c.reads) << c.program;
  }
}

}  // namespace
}  // namespace qb::session::grading
