// File views on real files: text, markdown, pictures, binary and oversized files, touched files
// outside the folder, read-only reasons, FIFOs never opened, and the diff of a changed file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/text/base64.hpp"
#include "session/workspace/file_view.hpp"
#include "session/workspace/workspace_testing.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::session::workspace {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using qb::testing::TempDir;
using qb::testing::write_file;

// Opens files the way a viewer would and checks what comes back: the kind of content, language,
// version stamp, diff and the reason a file can't be edited. The `view` helper passes the list of
// touched files, empty by default, together with the session folder. A path is served if it lies
// in the folder or is on that list; otherwise view_file throws. Being on the list grants reading
// but not editing.
class FileViewTest : public test::SessionFolderTest {
 protected:
  FileView view(const std::string& path, const std::vector<TouchedPath>& touched = {}) {
    return view_file(touched, folder, "no-session", path);
  }
};

TEST_F(FileViewTest, WholeFormOfASmallFile) {
  write_file(root / "a.txt", "abc");
  // The version is the content stamp of "abc", the same value the save tests use as a base, so a
  // viewed file can be saved back against it.
  EXPECT_EQ(nlohmann::ordered_json(view("a.txt")).dump(),
            R"({"path":")" + (root / "a.txt").string() +
                R"(","display":"a.txt","language":"txt","content":{"kind":"text","text":"abc","truncated":false},)"
                R"("diff":null,"version":"he71fa2190541574b","readonly":null})");
}

TEST_F(FileViewTest, KindsOfContent) {
  std::string big;
  while (big.size() < 600000) big += "é";
  write_file(root / "big.txt", big);
  // The zero byte comes so late that the file still counts as text, as checked further down.
  std::string late_nul(9000, 'a');
  late_nul += '\0';
  write_file(root / "late-nul.txt", late_nul);
  // A byte that isn't valid UTF-8 makes the whole file binary here, whereas the content search
  // replaces it and goes on.
  write_file(root / "bad.txt", "ok\xff");
  write_file(root / "empty.txt", "");
  write_file(root / "README.MD", "# t");
  write_file(root / "Makefile", "all:");
  // The bytes are no real picture, so the kind comes from the extension, and in any case of
  // letters. This size is the largest shown; huge.png is one byte over.
  write_file(root / "photo.JPG", std::string(kMaxShownImage, 'p'));
  write_file(root / "huge.png", std::string(kMaxShownImage + 1, 'p'));
  fs::create_directory(root / "dir");
  ::mkfifo((root / "pipe").c_str(), 0600);

  FileView b = view("big.txt");
  EXPECT_EQ(b.content.kind, "text");
  EXPECT_EQ(b.content.text.size(), 524288u);  // é is two bytes: the limit falls between characters
  EXPECT_TRUE(b.content.truncated);
  // Just the first part was loaded, and saving that back would lose the rest.
  EXPECT_EQ(b.readonly, "Too large to edit here.");
  // At 600000 bytes the file is past the size stamped by content, so it gets the stamp made of
  // time and size.
  EXPECT_TRUE(b.version->starts_with("m"));

  struct Case {
    std::string path;
    std::string json;  // the content's JSON form
    std::optional<std::string> language;
  };
  // The language is the extension in lower case, and a name without one has none. A folder and a
  // FIFO exist but are not regular files, so both are shown as missing.
  std::vector<Case> cases = {
      {"late-nul.txt", "", "txt"},
      {"bad.txt", R"({"kind":"binary","size":3})", "txt"},
      {"empty.txt", R"({"kind":"text","text":"","truncated":false})", "txt"},
      {"README.MD", R"({"kind":"markdown","text":"# t","truncated":false})", "md"},
      {"Makefile", R"({"kind":"text","text":"all:","truncated":false})", std::nullopt},
      {"huge.png", R"({"kind":"too_large","size":4194305})", "png"},
      {"dir", R"({"kind":"missing"})", std::nullopt},
      {"pipe", R"({"kind":"missing"})", std::nullopt},
  };
  for (const Case& c : cases) {
    FileView v = view(c.path);
    // An empty text means the JSON is not compared, which keeps the 9000 characters of
    // late-nul.txt out of the table; its kind is tested on its own below.
    if (!c.json.empty()) { EXPECT_EQ(nlohmann::ordered_json(v.content).dump(), c.json) << c.path; }
    EXPECT_EQ(v.language, c.language) << c.path;
  }
  EXPECT_EQ(view("late-nul.txt").content.kind, "text");
  FileView photo = view("photo.JPG");
  EXPECT_EQ(photo.content.kind, "image");
  EXPECT_EQ(photo.content.mime, "image/jpeg");
  EXPECT_EQ(photo.content.data, base64_encode(std::string(kMaxShownImage, 'p')));
  EXPECT_EQ(view("pipe").version, std::nullopt);
}

TEST_F(FileViewTest, DevicesAreNeverOpened) {
  // A device that would hand out zeros for ever: it is not a regular file, so nothing reads it.
  if (::mknod((root / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) GTEST_SKIP() << "no mknod here";
  FileView zero = view("zero");
  // Something is there, but it is reported like a missing file and not as an error.
  EXPECT_EQ(nlohmann::ordered_json(zero.content).dump(), R"({"kind":"missing"})");
  EXPECT_EQ(zero.version, std::nullopt);
}

TEST_F(FileViewTest, InsideOutsideAndTouched) {
  write_file(temp / "elsewhere.txt", "e");
  const std::string elsewhere = (temp / "elsewhere.txt").string();
  // The message repeats the path as it was asked for, absolute here and relative in the "../"
  // case.
  EXPECT_EQ(error_of([&] { view(elsewhere); }), elsewhere + " isn't in this session's folder or a file it touched");
  // Inside the folder but absent is a different error from being outside it.
  EXPECT_EQ(error_of([&] { view("nothing.txt"); }), "nothing.txt isn't there");
  EXPECT_EQ(error_of([&] { view("../elsewhere.txt"); }), "../elsewhere.txt isn't in this session's folder or a file it touched");

  // The display text is taken from the touched entry, not worked out from the path.
  FileView touched = view(elsewhere, {{elsewhere, "~/elsewhere.txt"}});
  EXPECT_EQ(touched.display, "~/elsewhere.txt");
  EXPECT_EQ(touched.content.text, "e");
  EXPECT_EQ(touched.readonly, "Outside this session's folder, so it can't be changed here.");

  // A touched file that is gone is shown as missing, not refused.
  const std::string gone = (root / "gone.txt").string();
  // Unlike nothing.txt above, which throws: being on the touched list is enough to get a view.
  EXPECT_EQ(view(gone, {{gone, "gone.txt"}}).content.kind, "missing");

  // Through .git: outside the folder unless touched, and then not editable.
  write_file(root / ".git" / "config", "[core]");
  EXPECT_EQ(error_of([&] { view(".git/config"); }), ".git/config isn't in this session's folder or a file it touched");
  // The entry is matched by the same relative text that is asked for. The file can then be read,
  // but it still counts as outside.
  EXPECT_EQ(view(".git/config", {{".git/config", ".git/config"}}).readonly,
            "Outside this session's folder, so it can't be changed here.");

  write_file(root / "locked.txt", "l");
  fs::permissions(root / "locked.txt", fs::perms(0444));
  EXPECT_EQ(view("locked.txt").readonly, "This file is read-only.");
}

TEST_F(FileViewTest, ChangedFileShowsItsStatusAndDiff) {
  test::git_init(root);
  write_file(root / "f.txt", "old\n");
  // The commit provides the old side of the diff; the second write stays uncommitted.
  test::git_commit_all(root, "first");
  write_file(root / "f.txt", "new\n");
  FileView v = view("f.txt");
  // Stops the test here if there is no diff, since the next lines dereference it.
  ASSERT_TRUE(v.diff);
  EXPECT_EQ(v.diff->source, "uncommitted");
  // Looks for just the changed lines, as the header of a diff holds details that don't matter
  // here. The leading newline ties "-old" to the start of a line.
  EXPECT_NE(v.diff->text.find("\n-old\n+new\n"), std::string::npos);
}

}  // namespace
}  // namespace qb::session::workspace
