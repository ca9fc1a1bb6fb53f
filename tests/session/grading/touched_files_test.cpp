// Files a session touched, read from shell command lines and chat transcripts over real trees.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json/json.hpp"
#include "session/grading/shell_paths.hpp"
#include "session/grading/touched_files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::session::grading {
namespace {

namespace fs = std::filesystem;
using qb::testing::write_file;

// Checks how file touches are read from shell lines and chat transcripts, against a small real
// tree that SetUp builds anew for each test. The project lives in root and a separate home folder
// lies beside it, with HOME pointing there so that ~ and a bare cd resolve inside the temporary
// folder. Shell cases go through touched_by, which flattens the touches into one string so that
// kind, path and order are compared at once. Transcript cases build chat items, pass them to
// touched_files and compare the flag letters that listing_of prints.
struct TouchedTree : ::testing::Test {
  qb::testing::TempDir tmp;
  // Canonical, so that expected paths still match where the temporary folder is reached through a
  // symbolic link. Members are initialised in order of declaration, so tmp has to stay above root
  // and home.
  fs::path root = fs::canonical(tmp.path()) / "w";
  fs::path home = fs::canonical(tmp.path()) / "home";
  qb::testing::ScopedEnv env;
  void SetUp() override {
    env.set("HOME", home.string());
    fs::create_directories(root / "sub" / "out");
    fs::create_directories(root / "backup");
    fs::create_directories(root / "docs");
    fs::create_directories(root / "src");
    fs::create_directories(home);
    // Both root and sub hold an a.txt, so a line resolved against the wrong folder shows up as a
    // wrong path, not just as a missing touch.
    for (const char* f : {"a.txt", "b.txt", "log.txt", "f.txt", "sub/x.txt", "sub/a.txt", "docs/guide.md",
                          "src/main.rs", "notes.txt"})
      write_file(root / f, "x\n");
    write_file(home / "notes.md", "x\n");
  }
  // "kind path-relative-to-root" per touch, and the folder after the line.
  std::string touched_by(const std::string& line) {
    // The true asks for the touches; with false, as in FolderAfterTheLine, touched stays empty and
    // just the folder is worked out.
    ShellPaths p = shell_command_paths(line, root, true);
    std::string out;
    for (const ShellTouch& t : p.touched) {
      const std::string rel = t.path.lexically_relative(root).string();
      // A path outside root becomes relative with a leading "..", and is then printed in full:
      // home's notes.md would be ../home/notes.md.
      out += t.kind + " " + (rel.rfind("..", 0) == 0 ? t.path.string() : rel) + "; ";
    }
    return out;
  }
};

TEST_F(TouchedTree, ShellLines) {
  // An empty string means that no touch is expected. Order counts: a command's redirection comes
  // before its file arguments, so out.txt precedes b.txt in the first case. Existence counts too:
  // "tee out.txt" may create its file, while "tee -a new.txt" yields nothing because new.txt isn't
  // there. In "sed -ei x f.txt" the i is the script given to -e, so nothing is edited in place.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cat a.txt | grep -n foo b.txt > out.txt", "read a.txt; written out.txt; read b.txt; "},
      {"grep -e foo a.txt", "read a.txt; "},
      {"grep foo", ""},
      {"rg --glob '*.rs' pat src/main.rs", "read src/main.rs; "},
      {"echo hi 2>&1 >> log.txt", "edited log.txt; "},
      {"echo hi > new.txt", "written new.txt; "},
      {"echo hi > missing/new.txt", ""},
      {"cat <<'EOF' > f.txt\na.txt b.txt\n\tEOF\ncat b.txt", "written f.txt; read b.txt; "},
      {"cat <<< notes.txt", ""},
      {"cd sub && cat x.txt", "read sub/x.txt; "},
      {"sed -i 's/a/b/' f.txt", "edited f.txt; "},
      {"sed -n 's/a/b/p' f.txt", "read f.txt; "},
      {"sed -i '' -e 's/a/b/' f.txt", "edited f.txt; "},
      {"sed -ei x f.txt", "read f.txt; "},
      {"perl -pi -e 's/a/b/' f.txt", "edited f.txt; "},
      {"tee -a log.txt", "edited log.txt; "},
      {"tee -a new.txt", ""},
      {"tee out.txt", "written out.txt; "},
      {"cp a.txt backup/", "read a.txt; written backup/a.txt; "},
      {"cp a.txt b.txt", "read a.txt; written b.txt; "},
      {"cp a.txt b.txt backup", "read a.txt; read b.txt; "},
      {"cd sub && cp a.txt out", "read sub/a.txt; written sub/out/a.txt; "},
      {"cat $HOME/notes.md ~/notes.md", "read " + (home / "notes.md").string() + "; read " + (home / "notes.md").string() + "; "},
      {"cat $FILE *.txt {a,b}.txt s3://bucket/key", ""},
      {"FOO=1 sudo env cat a.txt", "read a.txt; "},
      {"/usr/bin/cat a.txt", "read a.txt; "},
      {"cat.exe a.txt", ""},
      {"ls > sub; echo > /dev/null", ""},
      // Only what lies in /dev once ".." is taken out is a device.
      {"echo hi > /dev/.." + (root / "f.txt").string(), "written /dev/.." + (root / "f.txt").string() + "; "},
      {"cat a.txt\r\n", ""},
      {"cat a.txt # b.txt", "read a.txt; "},
      {"echo $(cat a.txt) `cat b.txt`", "read a.txt; read b.txt; "},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(touched_by(line), want) << line;
}

TEST_F(TouchedTree, FolderAfterTheLine) {
  // The root has no folder named a, yet the cd is followed: this function works from the text of
  // the line.
  EXPECT_EQ(shell_command_paths("cd a; cat b > c", root, false).cwd, root / "a");
  EXPECT_TRUE(shell_command_paths("cd a; cat b.txt > c", root, false).touched.empty());
  EXPECT_EQ(cwd_after_shell_command("cd", root), home);
  EXPECT_EQ(cwd_after_shell_command("cd -", root), home);
  // A cd inside parentheses counts for the folder after the line as well.
  EXPECT_EQ(cwd_after_shell_command("(cd sub); cat x", root), root / "sub");
  EXPECT_EQ(cwd_after_shell_command("ls sub", root), root);
  // Without HOME a bare cd has nowhere to go, and the folder stays as it was.
  env.set("HOME", std::nullopt);
  EXPECT_EQ(cwd_after_shell_command("cd", root), root);
}

ChatItem use_item(const std::string& id, const std::string& name, const Json& input) {
  return ChatItem{ChatItem::ToolUse{id, name, input}};
}
// The id ties a result to its tool use, so both must carry the same one.
ChatItem result_item(const std::string& id, bool error = false) {
  return ChatItem{ChatItem::ToolResult{id, "", error}};
}
ChatItem user_item(const std::string& text) { return ChatItem{ChatItem::User{text}}; }

// Each entry ends in a space, the last one too, which is why the expected strings do. A "!" marks
// a path that doesn't exist.
std::string listing_of(const std::vector<TouchedFile>& files) {
  std::string out;
  for (const TouchedFile& f : files) {
    out += f.display + ":";
    if (f.read) out += "r";
    if (f.edited) out += "e";
    if (f.written) out += "w";
    if (f.referred) out += "m";
    if (!f.exists) out += "!";
    out += " ";
  }
  return out;
}

TEST_F(TouchedTree, TranscriptWithCdAcrossCallsHeredocsAndMentions) {
  const std::vector<ChatItem> items = {
      user_item("see @docs/guide.md. and src/main.rs:12, .git/config, " + root.string() + " and nothere.txt"),
      use_item("1", "Bash", {{"command", "cd sub"}}),
      result_item("1"),
      use_item("2", "Bash", {{"command", "cat x.txt"}}),
      result_item("2"),
      use_item("3", "Read", {{"file_path", "a.txt"}}),
      result_item("3", true),
      use_item("4", "Read", {{"file_path", "b.txt"}}),  // no result yet
      use_item("5", "Bash", {{"command", "cat <<EOF > ../made.txt\nlog.txt\nEOF\nsed -i s/x/y/ ../f.txt"}}),
      result_item("5"),
      use_item("6", "Read", {{"file_path", "f.txt"}}),
      result_item("6"),
      use_item("7", "Edit", {{"file_path", "notes.txt"}, {"new_string", "log.txt"}}),
      result_item("7"),
      use_item("8", "x", {{"_kind", "execute"}, {"command", "cat a.txt"}, {"cwd", "sub"}}),
      result_item("8"),
      use_item("9", "Write", {{"file_path", "~/elsewhere.txt"}}),
      result_item("9"),
      use_item("10", "Bash", {{"command", "cp a.txt backup/"}}),  // runs in sub: no sub/backup
      result_item("10"),
  };
  // The commands in the transcript are never run, so the file that call 5 would have made is
  // created here; otherwise it would be listed with "!", as ~/elsewhere.txt is.
  write_file(root / "made.txt", "x");
  const std::vector<TouchedFile> files = touched_files(items, root.string(), {"made.txt", "notes.txt"});
  // The two names given as the third argument lead the list; the rest follow from the latest touch
  // or mention to the earliest. Call 4 has no result, so b.txt counts as mentioned but not as
  // read.
  EXPECT_EQ(listing_of(files),
            "made.txt:w notes.txt:ewm sub/a.txt:r a.txt:rm ~/elsewhere.txt:w! f.txt:rem log.txt:m b.txt:m "
            "sub/x.txt:r docs/guide.md:m src/main.rs:m ");
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(touched_file_json(files[0]).dump(),
            R"({"path":")" + (root / "made.txt").string() +
                R"(","display":"made.txt","read":false,"edited":false,"written":true,"referred":false,"exists":true,"git":null})");
  EXPECT_TRUE(touched_files({}, root.string(), {}).empty());
}

// With sub gone the cd can't have worked, so the later cat is resolved against root and finds
// x.txt there.
TEST_F(TouchedTree, MissingFolderForCdKeepsTheSessionFolder) {
  fs::remove_all(root / "sub");
  write_file(root / "x.txt", "x");
  const std::vector<ChatItem> items = {use_item("1", "Bash", {{"command", "cd sub"}}), result_item("1"),
                                       use_item("2", "Bash", {{"command", "cat x.txt"}}), result_item("2")};
  EXPECT_EQ(listing_of(touched_files(items, root.string(), {})), "x.txt:rm ");
}

// Tokens are counted from the newest item back. The b.txt of the Read comes first, then the 4000
// names use up what is left of the limit although none of them exists, so a.txt in the oldest
// message is never reached.
TEST_F(TouchedTree, MentionsStopAfterFourThousandTokens) {
  std::string many;
  for (int i = 0; i < 4000; ++i) many += "t" + std::to_string(i) + ".x ";
  const std::vector<ChatItem> items = {user_item("a.txt"), user_item(many), use_item("1", "Read", {{"file_path", "b.txt"}}),
                                       result_item("1")};
  EXPECT_EQ(listing_of(touched_files(items, root.string(), {})), "b.txt:rm ");
}

TEST(DisplayPathTest, InsideHomeAndElsewhere) {
  qb::testing::ScopedEnv env;
  env.set("HOME", "/home/u");
  EXPECT_EQ(display_path("/p/src/a.rs", "/p"), "src/a.rs");
  EXPECT_EQ(display_path("/home/u/x/y", "/p"), "~/x/y");
  // The home folder itself gets a trailing slash, while the project folder itself, below, keeps
  // its full path.
  EXPECT_EQ(display_path("/home/u", "/p"), "~/");
  EXPECT_EQ(display_path("/etc/hosts", "/p"), "/etc/hosts");
  EXPECT_EQ(display_path("/p", "/p"), "/p");
}

}  // namespace
}  // namespace qb::session::grading
