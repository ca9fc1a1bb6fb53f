// The files beside sessions.json: claude-tabs.txt, trusted-folders.json and files-made.json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "session/model/saved_state.hpp"
#include "session/model/side_files.hpp"
#include "session/model/state_file.hpp"
#include "testing/testing.hpp"

namespace qb::session::model {
namespace {
namespace fs = std::filesystem;
using qb::testing::read_file;
using qb::testing::TempDir;
using qb::testing::write_file;

TEST(ClaudeTabs, NotesEachIdOnceByExactLine) {
  TempDir dir;
  fs::path tabs = dir / "claude-tabs.txt";
  write_claude_tabs(dir.path(), "a");
  write_claude_tabs(dir.path(), "b");
  write_claude_tabs(dir.path(), "a");
  EXPECT_EQ(read_file(tabs), "a\nb\n");

  write_file(tabs, "x\r\n y\n");
  write_claude_tabs(dir.path(), "x");  // the carriage return is not part of the line
  write_claude_tabs(dir.path(), "y");  // a leading space is: noted again
  EXPECT_EQ(read_file(tabs), "x\r\n y\ny\n");
}

TEST(ClaudeTabs, ALastLineWithoutLineFeedIsNotJoinedToTheNewId) {
  TempDir dir;
  // Appending straight to this text would give "bc", one wrong id in place of two, so a line feed
  // has to go in before c.
  write_file(dir / "claude-tabs.txt", "a\nb");
  write_claude_tabs(dir.path(), "c");
  EXPECT_EQ(read_file(dir / "claude-tabs.txt"), "a\nb\nc\n");
  EXPECT_EQ(read_claude_tabs(dir.path()), (std::set<std::string>{"a", "b", "c"}));
}

TEST(ClaudeTabs, ReadTrimsLinesAndAddsPlainClaudeSessionsFromTheStateFile) {
  TempDir dir;
  // The bytes E2 80 83 are U+2003, an em space, so trimming covers Unicode white space as well as
  // ASCII. Blank lines give no id.
  write_file(dir / "claude-tabs.txt", "\n  spaced \r\n\xE2\x80\x83wide\xE2\x80\x83\nplain\n\n");
  // A document the full reader would refuse (no cwd) still yields its ids here.
  write_file(dir / "sessions.json", R"({
    "sessions": [
      {"id": "s-plain", "shell": false},
      {"id": "s-null-engine", "engine": null},
      {"id": "s-kiro", "engine": "kiro"},
      {"id": "s-shell", "shell": true},
      {"id": "s-command", "custom_command": "dev"},
      {"id": 5},
      "not an object"
    ],
    "recent": [{"id": "r-plain", "custom_command": null}]
  })");
  // A session counts when engine and custom_command are absent or null and shell is absent or
  // false. That leaves out s-kiro, s-shell and s-command. The entry whose id is a number and the
  // one that is not an object are passed over without spoiling the rest.
  EXPECT_EQ(read_claude_tabs(dir.path()),
            (std::set<std::string>{"spaced", "wide", "plain", "s-plain", "s-null-engine", "r-plain"}));
}

TEST(ClaudeTabs, UnreadableSourcesAddNothing) {
  TempDir dir;
  EXPECT_TRUE(read_claude_tabs(dir.path()).empty());
  write_file(dir / "claude-tabs.txt", "ok\n\xff\n");  // not UTF-8: the whole file counts as empty
  write_file(dir / "sessions.json", "{");
  EXPECT_TRUE(read_claude_tabs(dir.path()).empty());
}

TEST(ClaudeTabs, AFailedNoteIsPrinted) {
  TempDir dir;
  // A folder with the file's name makes the write fail. The call does not throw; stderr is where
  // the failure shows.
  fs::create_directories(dir / "claude-tabs.txt");
  ::testing::internal::CaptureStderr();
  write_claude_tabs(dir.path(), "abc");
  std::string err = ::testing::internal::GetCapturedStderr();
  // Searching with rfind from position 0 can match only at the start, so this is a prefix test;
  // the text after it is left open.
  EXPECT_EQ(err.rfind("could not note session abc: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
}

// Each of the session files can be the first thing written to a new data folder: the folder is
// then made readable by its owner only.
TEST(SessionFiles, ANewDataFolderIsPrivate) {
  // Each writer is given a folder that does not exist yet and has to make it itself. Another file
  // that can be the first one in the data folder belongs in this table.
  const std::pair<const char*, std::function<void(const fs::path&)>> writers[] = {
      {"sessions.json", [](const fs::path& data) { SessionStateFile::in_data_dir(data).save(saved_state_json(SavedState{})); }},
      {"trusted-folders.json",
       [](const fs::path& data) {
         TrustedFolders trusted = load_trusted_folders(data);
         add_trusted_folder(trusted, "/work");
       }},
      {"files-made.json",
       [](const fs::path& data) {
         FilesMade made = load_files_made(data);
         record_files_made(made, "s1", {"/work/a.txt"});
         save_files_made(made);
       }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    TempDir dir;
    write(dir / "data");
    EXPECT_TRUE(fs::exists(dir / "data" / name));
    struct stat st;
    ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
    // The mask drops the file type bits but keeps the set-id and sticky bits, so the mode must be
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST(TrustedFolders, AddsCanonicalPathsOnceAndWritesAPrettyArray) {
  TempDir dir;
  TempDir work;
  fs::create_directories(work / "real");
  fs::create_symlink(work / "real", work / "link");
  TrustedFolders trusted = load_trusted_folders(dir.path());
  EXPECT_TRUE(trusted.folders.empty());

  add_trusted_folder(trusted, work / "link");
  // Nothing exists at this path to resolve, so it is kept as given.
  add_trusted_folder(trusted, work / "missing");
  add_trusted_folder(trusted, work / "real");  // already there through the link
  // Resolved here as well, because the temporary folder may itself lie behind a symbolic link.
  const std::string real = fs::canonical(work / "real").string();
  ASSERT_EQ(trusted.folders, (std::vector<std::string>{real, (work / "missing").string()}));
  const std::string expected = "[\n  \"" + real + "\",\n  \"" + (work / "missing").string() + "\"\n]";
  EXPECT_EQ(read_file(dir / "trusted-folders.json"), expected);
  EXPECT_EQ(load_trusted_folders(dir.path()).folders, trusted.folders);
}

TEST(TrustedFolders, AnInvalidFileLoadsEmptyAndIsReplacedByTheNextWrite) {
  TempDir dir;
  // One wrong element drops the whole list, "ok" included. The last pass leaves an empty file
  // behind, which is what the write below replaces.
  for (const char* bad : {R"({"a": 1})", R"(["ok", 5])", "[", ""}) {
    write_file(dir / "trusted-folders.json", bad);
    EXPECT_TRUE(load_trusted_folders(dir.path()).folders.empty()) << bad;
  }
  TrustedFolders trusted = load_trusted_folders(dir.path());
  add_trusted_folder(trusted, "/nonexistent/folder");
  EXPECT_EQ(read_file(dir / "trusted-folders.json"), "[\n  \"/nonexistent/folder\"\n]");
}

TEST(TrustedFolders, AFailedWriteIsReturnedAndTheListKeepsTheFolder) {
  TempDir dir;
  write_file(dir / "data", "a file");
  TrustedFolders trusted = load_trusted_folders(dir / "data");
  EXPECT_ANY_THROW(add_trusted_folder(trusted, "/x"));
  // The folder enters the list before the write is tried. A caller that catches the error still
  // has it in memory, so the list alone does not prove what is on disk.
  EXPECT_EQ(trusted.folders, std::vector<std::string>{"/x"});
}

TEST(FilesMade, RecordingMovesPathsToTheFrontAndKeepsFiveHundred) {
  TempDir dir;
  FilesMade made = load_files_made(dir.path());
  record_files_made(made, "s", {});
  EXPECT_FALSE(fs::exists(dir / "files-made.json"));

  std::vector<std::string> many;
  // Paths are put at the front one by one, so f498 ends up first and f0 last. Adding n1 to n3
  // makes 499 + 3 = 502 entries; the cap of 500 drops the two oldest, f0 and f1, which leaves f2
  // at index 499.
  for (int i = 0; i < 499; ++i) many.push_back("f" + std::to_string(i));
  record_files_made(made, "s", many);
  record_files_made(made, "s", {"n1", "n2", "n3"});
  const std::vector<std::string>& list = made.sessions["s"];
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list[0], "n3");
  EXPECT_EQ(list[1], "n2");
  EXPECT_EQ(list[2], "n1");
  EXPECT_EQ(list[3], "f498");
  EXPECT_EQ(list[499], "f2");

  record_files_made(made, "s", {"f100"});
  EXPECT_EQ(made.sessions["s"][0], "f100");
  EXPECT_EQ(std::count(made.sessions["s"].begin(), made.sessions["s"].end(), "f100"), 1);
  EXPECT_EQ(load_files_made(dir.path()).sessions, made.sessions);
}

TEST(FilesMade, WrittenCompactAndReadBack) {
  TempDir dir;
  FilesMade made = load_files_made(dir.path());
  record_files_made(made, "s1", {"a.txt", "src/b.rs"});
  EXPECT_EQ(read_file(dir / "files-made.json"), R"({"s1":["src/b.rs","a.txt"]})");
}

TEST(FilesMade, RenameAndDeleteRewriteEntriesAtAndUnderThePath) {
  TempDir dir;
  FilesMade made = load_files_made(dir.path());
  // The list is stored newest first: other, docs2/b.md, docs/a.md, docs. The rename changes docs
  // itself and what lies under docs/, and keeps the order. Comparing bare prefixes would have
  // turned docs2/b.md into notes2/b.md.
  record_files_made(made, "s", {"docs", "docs/a.md", "docs2/b.md", "other"});
  files_made_renamed(made, "s", "docs", "notes");
  EXPECT_EQ(made.sessions["s"], (std::vector<std::string>{"other", "docs2/b.md", "notes/a.md", "notes"}));
  EXPECT_EQ(load_files_made(dir.path()).sessions, made.sessions);

  // With the file gone, a write that was not needed would bring it back and be seen.
  fs::remove(dir / "files-made.json");
  files_made_deleted(made, "s", "nothing-here");
  EXPECT_FALSE(fs::exists(dir / "files-made.json"));  // nothing removed: nothing written
  files_made_deleted(made, "s", "notes");
  EXPECT_EQ(made.sessions["s"], (std::vector<std::string>{"other", "docs2/b.md"}));
  EXPECT_EQ(load_files_made(dir.path()).sessions, made.sessions);
}

TEST(FilesMade, AnInvalidFileLoadsEmpty) {
  TempDir dir;
  for (const char* bad : {"[]", R"({"s": "a"})", R"({"s": [1]})", "{"}) {
    write_file(dir / "files-made.json", bad);
    EXPECT_TRUE(load_files_made(dir.path()).sessions.empty()) << bad;
  }
  // White space around the document is accepted, and the empty list of t still counts as an entry,
  // hence 2.
  write_file(dir / "files-made.json", " {\"s\": [\"a\"], \"t\": []}\n");
  EXPECT_EQ(load_files_made(dir.path()).sessions.size(), 2u);
}

}  // namespace
}  // namespace qb::session::model
