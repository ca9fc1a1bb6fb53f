// Git's wildcards and ignore-file lines: one table of cases, each checked against what we expect,
// against our matcher and against `git check-ignore` on a real repository holding the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/git_excludes.hpp"
#include "platform/fs/git_oracle.hpp"
#include "platform/fs/ignore_file.hpp"
#include "platform/fs/wildmatch.hpp"
#include "testing/testing.hpp"

namespace qb {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

struct IgnoreCase {
  std::string file;  // the whole .gitignore text
  std::string path;  // relative to the .gitignore's folder
  bool folder;       // the path is a folder (else a file)
  bool ignored;
};

// clang-format off
const std::vector<IgnoreCase> kIgnoreCases = {
    // Plain names match at any depth; a leading '/' anchors to the file's folder.
    {"foo\n", "foo", false, true},
    {"foo\n", "a/foo", false, true},
    {"foo\n", "foobar", false, false},
    {"Foo\n", "foo", false, false},
    {"/foo\n", "foo", false, true},
    {"/foo\n", "a/foo", false, false},
    // A trailing '/' matches folders only; what a matched folder holds is ignored with it.
    {"foo/\n", "foo", false, false},
    {"foo/\n", "foo", true, true},
    {"foo/\n", "a/foo/x", false, true},
    // A '/' inside makes the pattern relative to the file's folder.
    {"a/foo\n", "a/foo", false, true},
    {"a/foo\n", "b/a/foo", false, false},
    {"a/*.o\n", "a/x.o", false, true},
    {"a/*.o\n", "a/b/x.o", false, false},
    {"x/a?c\n", "x/a/c", false, false},
    {"*.o\n", "d/x.o", false, true},
    {"*.o\n", "x.o.c", false, false},
    // `**` as a whole component.
    {"a/**/b\n", "a/b", false, true},
    {"a/**/b\n", "a/x/y/b", false, true},
    {"a/**/b\n", "ab", false, false},
    {"**/foo\n", "foo", false, true},
    {"**/foo\n", "x/y/foo", false, true},
    {"foo/**\n", "foo/x/y", false, true},
    {"foo/**\n", "foo", true, false},
    {"a/***/b\n", "a/b", false, true},
    {"***\n", "x/y", false, true},
    {"**/\n", "f", false, false},
    {"**/\n", "d/x", false, true},
    // `**` elsewhere is a plain `*`: it stops at '/'...
    {"a/x**y/b\n", "a/xzzy/b", false, true},
    {"a/x**y/b\n", "a/xz/y/b", false, false},
    {"a/**b\n", "a/x/b", false, false},
    {"a/**b\n", "a/xb", false, true},
    // ...except right after the pattern's leading literal part, which git compares on its own:
    {"a**/b\n", "ax/y/b", false, true},
    {"c/d**/e\n", "c/dx/y/e", false, true},
    // `?` is one byte, never '/'.
    {"?\n", "a", false, true},
    {"?\n", "ab", false, false},
    {"?\n", "\xC3\xA9", false, false},
    {"??\n", "\xC3\xA9", false, true},
    // Bracket sets.
    {"[abc].txt\n", "b.txt", false, true},
    {"[abc].txt\n", "d.txt", false, false},
    {"[!abc].txt\n", "d.txt", false, true},
    {"[!abc].txt\n", "a.txt", false, false},
    {"[^abc].txt\n", "d.txt", false, true},
    {"[a-c]x\n", "bx", false, true},
    {"[a-c]x\n", "dx", false, false},
    {"[]]x\n", "]x", false, true},
    {"[!]]x\n", "ax", false, true},
    {"[!]]x\n", "]x", false, false},
    {"[a-]x\n", "-x", false, true},
    {"[a-c-e]\n", "-", false, true},
    {"[a-c-e]\n", "d", false, false},
    {"[\\]]x\n", "]x", false, true},
    {"[a\\-c]x\n", "-x", false, true},
    {"[a\\-c]x\n", "bx", false, false},
    {"[[:digit:]]x\n", "5x", false, true},
    {"[[:digit:]]x\n", "ax", false, false},
    {"[[:upper:]]*\n", "Abc", false, true},
    {"[[:upper:]]*\n", "abc", false, false},
    {"[[:punct:]]x\n", "!x", false, true},
    {"[[:xdigit:]]x\n", "fx", false, true},
    {"[[:xdigit:]]x\n", "gx", false, false},
    {"[[:space:]]x\n", "\tx", false, true},
    {"[[:alpha:]-z]\n", "-", false, true},
    {"[[:alpha:]\n", "[", false, false},  // unclosed: never matches
    {"[[:bogus:]]x\n", "ax", false, false},
    {"[abc\n", "[abc", false, false},
    {"[[:alpha]x\n", "[x", false, true},  // no ":]": '[', ':', 'a' ... are plain members
    {"x[/]y\n", "x/y", false, false},
    {"\xC3[\xA9\xA8]\n", "\xC3\xA8", false, true},
    // Escapes, comments, negation.
    {"\\!important\n", "!important", false, true},
    {"\\#hash\n", "#hash", false, true},
    {"#comment\n", "#comment", false, false},
    {"foo\\*\n", "foo*", false, true},
    {"foo\\*\n", "foox", false, false},
    {"q\\?\n", "q?", false, true},
    {"q\\?\n", "qx", false, false},
    {"trailing\\\n", "trailing\\", false, false},
    {"*.log\n!keep.log\n", "a.log", false, true},
    {"*.log\n!keep.log\n", "keep.log", false, false},
    {"!keep.log\n*.log\n", "keep.log", false, true},
    {"build/\n!build/keep\n", "build/keep", false, true},
    {"/*\n!/src\n", "src", true, false},
    {"/*\n!/src\n", "src/x", false, false},
    {"/*\n!/src\n", "other", false, true},
    // Trailing spaces go unless escaped; tabs stay; CR LF line ends; a byte-order mark.
    {"sp  \n", "sp", false, true},
    {"sp  \n", "sp  ", false, false},
    {"esc\\ \\ \n", "esc  ", false, true},
    {"esc\\  \n", "esc ", false, true},
    {"tab\t\n", "tab\t", false, true},
    {"tab\t\n", "tab", false, false},
    {"crlf\r\n", "crlf", false, true},
    {"\xEF\xBB\xBF" "bom\n", "bom", false, true},
    {"a b\n", "a b", false, true},
    {"no-newline", "no-newline", false, true},
};
// clang-format on

// Our verdict for a path as git gives it: ignored when one of the folders above it is, else by
// the path's own match.
bool our_verdict(const IgnoreFile& file, const std::string& path, bool folder) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (file.match(path.substr(0, slash), true) == IgnoreMatch::ignored) return true;
  return file.match(path, folder) == IgnoreMatch::ignored;
}

TEST(IgnoreRules, TableAgreesWithGit) {
  testing::PrivateGitHome home;
  TempDir dir;
  fs::path repo = dir / "repo";
  fs::create_directories(repo);
  testing::git({"init", "-q"}, repo);
  std::vector<std::string> asked;
  for (size_t i = 0; i < kIgnoreCases.size(); ++i) {
    const IgnoreCase& c = kIgnoreCases[i];
    fs::path folder = repo / ("c" + std::to_string(i));
    fs::create_directories(folder);
    testing::write_file(folder / ".gitignore", c.file);
    fs::path target = folder / c.path;
    if (c.folder) {
      fs::create_directories(target);
    } else {
      fs::create_directories(target.parent_path());
      testing::write_file(target, "");
    }
    asked.push_back("c" + std::to_string(i) + "/" + c.path);
  }
  auto git_says = testing::git_ignored(repo, asked);
  for (size_t i = 0; i < kIgnoreCases.size(); ++i) {
    const IgnoreCase& c = kIgnoreCases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": pattern file \"" + c.file + "\", path \"" + c.path + "\"");
    EXPECT_EQ(our_verdict(IgnoreFile::parse(c.file), c.path, c.folder), c.ignored);
    EXPECT_EQ(git_says[asked[i]], c.ignored) << "git disagrees with the table";
  }
}

// Matching that ignore files never reach: name mode with '/', and path mode on its own.
TEST(Wildmatch, ModesAndStars) {
  static const std::string kLong(4000, 'a');
  struct Case {
    const char* pattern;
    const char* text;
    WildMode mode;
    bool matches;
  };
  const Case cases[] = {
      {"*", "a/b", WildMode::name, true},
      {"*", "a/b", WildMode::path, false},
      {"?", "/", WildMode::name, true},
      {"?", "/", WildMode::path, false},
      {"[/]", "/", WildMode::name, true},
      {"[!a]", "/", WildMode::path, false},
      {"**", "a/b/c", WildMode::path, true},
      {"**", "", WildMode::path, true},
      {"a/**", "a/", WildMode::path, true},
      {"a/**", "a", WildMode::path, false},
      {"**/b", "b", WildMode::path, true},
      {"**/b", "x/b", WildMode::path, true},
      {"a**b", "ax/b", WildMode::path, false},
      {"a/**\\/b", "a/x/b", WildMode::path, true},  // `**` before an escaped '/' is whole, but must meet a '/'
      {"a/**\\/b", "a/b", WildMode::path, false},
      {"", "", WildMode::path, true},
      {"", "a", WildMode::path, false},
      {"a\\", "a\\", WildMode::path, false},
      {"*a*a*a*a*a*a*a*a*a*b", kLong.c_str(), WildMode::name, false},  // no blow-up
  };
  for (const Case& c : cases)
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.mode), c.matches)
        << c.pattern << " vs " << std::string(c.text).substr(0, 20) << (c.mode == WildMode::path ? " (path)" : " (name)");
}

// Config values read back as `git config --get` gives them, for values git itself wrote with
// quoting and for hand-written forms.
TEST(GitConfig, ValuesAsGitReadsThem) {
  testing::PrivateGitHome home;
  TempDir dir;
  fs::path config = dir / "config";
  const std::vector<std::string> written = {
      "plain", "with space", " leading and trailing ", "semi;colon # hash", "quote\"inside", "back\\slash",
      "tab\there", "~/ignore"};
  for (const std::string& value : written) {
    testing::write_file(config, "");
    testing::git({"config", "--file", config.string(), "core.excludesFile", value}, dir.path());
    EXPECT_EQ(git_config_value(testing::read_file(config), "core.excludesfile"), value) << testing::read_file(config);
  }
  const std::vector<std::string> by_hand = {
      "[core]\n\texcludesFile = a\n",
      "[CORE]\nEXCLUDESFILE=b # comment\n",
      "[core] excludesfile = c\n",
      "[core]\nexcludesfile = one\nexcludesfile = \"two  words\"\n",
      "[core]\nexcludesfile = con\\\ntinued\n",
      "[core \"sub\"]\nexcludesfile = not-this\n[core]\nexcludesfile = this\n",
      "[core.sub]\nexcludesfile = not-this\n",
      "; comment\n[core]\r\n  excludesfile =  spaced   out  \r\n",
      "[core]\nexcludesfile\n",
      "[core]\nexcludesfile = first\n[other]\nexcludesfile = second\n",
  };
  for (const std::string& text : by_hand) {
    testing::write_file(config, text);
    std::string want = testing::git({"config", "--file", config.string(), "--get", "core.excludesFile"}, dir.path());
    if (!want.empty() && want.back() == '\n') want.pop_back();
    auto ours = git_config_value(text, "core.excludesFile");
    EXPECT_EQ(ours.value_or(""), want) << text;
  }
}

}  // namespace
}  // namespace qb
