// Saving, creating, renaming and deleting in a session folder on real files: version stamps and
// conflicts, the size limit, read-only files, case-only renames that must not destroy another
// file, FIFOs never opened, the Trash and permanent deletion.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/error.hpp"
#include "session/workspace/file_ops.hpp"
#include "session/workspace/workspace_testing.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::session::workspace {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using qb::testing::read_file;
using qb::testing::TempDir;
using qb::testing::write_file;

using FileOpsTest = test::SessionFolderTest;

// Runs saving, creating, renaming and deleting against a real session folder and then looks at the
// disk to see what was changed or left alone. Paths go in relative to `folder`, and results are
// checked through `root`. Version stamps tie the saves together: a save returns the stamp of what
// it wrote, and a later save passes it back as its base to prove it has seen the current file. A
// mismatch comes back as a conflict in the result, while a forbidden request throws an error whose
// text is compared.
TEST_F(FileOpsTest, VersionStamps) {
  write_file(root / "empty", "");
  write_file(root / "abc", "abc");
  // One byte over the limit, which moves the file from a stamp of its content to one of its time
  // and size.
  write_file(root / "big", std::string(kStampedByContent + 1, 'x'));
  ::mkfifo((root / "fifo").c_str(), 0600);
  EXPECT_EQ(file_version_stamp(root / "empty"), "hcbf29ce484222325");
  EXPECT_EQ(file_version_stamp(root / "abc"), "he71fa2190541574b");
  struct stat st {};
  ::stat((root / "big").c_str(), &st);
  // A big file's stamp is "m", the modification time in nanoseconds, a dash and the size. A time
  // of 2 s and 5 ns would give m2000000005-524289. Writing the same bytes again at a later time
  // therefore changes this stamp, unlike a content stamp.
  std::string nanos = std::to_string(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + st.st_mtim.tv_nsec);
  EXPECT_EQ(file_version_stamp(root / "big"), "m" + nanos + "-524289");
  // Never opened, so never waited on.
  EXPECT_EQ(file_version_stamp(root / "fifo"), std::nullopt);
  EXPECT_EQ(file_version_stamp(root), std::nullopt);
  EXPECT_EQ(file_version_stamp(root / "missing"), std::nullopt);
  // The same stamp as through the full path, as it depends on the bytes alone; the save test below
  // relies on that for another file.
  EXPECT_EQ(file_version(folder, "abc"), "he71fa2190541574b");
}

TEST_F(FileOpsTest, SaveConflictsByStamp) {
  // Each call writes to the same file, so the steps below build on one another and their order
  // matters.
  auto answer = [&](const std::optional<std::string>& base, bool force, const std::string& text) {
    return nlohmann::ordered_json(file_save(folder, "notes/n.txt", text, base, force)).dump();
  };
  const std::string one = "he71fa2190541574b";  // "abc"
  EXPECT_EQ(answer(std::nullopt, false, "abc"), R"({"saved":true,"conflict":null,"version":")" + one + "\"}");
  // No base means the caller believes the file is new. The text is identical to what is on disk,
  // yet the save is still a conflict, because contents are not compared.
  EXPECT_EQ(answer(std::nullopt, false, "abc"), R"({"saved":false,"conflict":"exists","version":")" + one + "\"}");
  // The answer carries the stamp now on disk, not the stale one, so the caller can tell which
  // version it ran into.
  EXPECT_EQ(answer("hstale", false, "x"), R"({"saved":false,"conflict":"changed","version":")" + one + "\"}");
  EXPECT_EQ(read_file(root / "notes" / "n.txt"), "abc");
  // With the right base even an empty text is saved, and the returned stamp is that of the new
  // content, ready to be the next base.
  EXPECT_EQ(answer(one, false, ""), R"({"saved":true,"conflict":null,"version":"hcbf29ce484222325"})");
  fs::remove(root / "notes" / "n.txt");
  // A base with no file behind it means it was removed in the meantime, so there is no version to
  // report.
  EXPECT_EQ(answer(one, false, "x"), R"({"saved":false,"conflict":"deleted","version":null})");
  // The same outdated base goes through with force, which creates the file again.
  EXPECT_EQ(answer(one, true, "abc"), R"({"saved":true,"conflict":null,"version":")" + one + "\"}");
}

TEST_F(FileOpsTest, SaveLimitsAndRefusals) {
  std::string limit(kMaxSavedText, 'a');
  EXPECT_TRUE(file_save(folder, "big.txt", limit, std::nullopt, false).saved);
  // Force overrides conflicts but not the limit: exactly kMaxSavedText bytes pass above, and one
  // more is refused.
  EXPECT_EQ(error_of([&] { file_save(folder, "big.txt", limit + "a", std::nullopt, true); }),
            "too large to save from here (10 MB at most)");
  fs::create_directory(root / "src");
  EXPECT_EQ(error_of([&] { file_save(folder, "src", "x", std::nullopt, true); }), "src is a folder");
  write_file(root / "locked.txt", "l");
  fs::permissions(root / "locked.txt", fs::perms(0444));
  // Refused before any conflict test, even with a stale base.
  EXPECT_EQ(error_of([&] { file_save(folder, "locked.txt", "x", "hstale", false); }), "locked.txt is read-only");
  EXPECT_EQ(error_of([&] { file_save(folder, ".git/config", "x", std::nullopt, true); }),
            "files inside .git can't be changed here");
  EXPECT_EQ(error_of([&] { file_save(folder, "../x", "x", std::nullopt, true); }), "../x is outside this session's folder");

  // The old permissions stay; no temporary file is left beside it.
  write_file(root / "run.sh", "old");
  fs::permissions(root / "run.sh", fs::perms(0750));
  file_save(folder, "run.sh", "new", std::nullopt, true);
  EXPECT_EQ(qb::testing::mode_of(root / "run.sh"), 0750u);
  size_t count = 0;
  // Adds 1 for each name that starts with ".run.sh". The script itself has no leading dot and is
  // not counted.
  for (const auto& entry : fs::directory_iterator(root)) count += entry.path().filename().string().starts_with(".run.sh");
  EXPECT_EQ(count, 0u);
}

TEST_F(FileOpsTest, Create) {
  // The missing folders a and b are made on the way, and the full path comes back.
  EXPECT_EQ(file_create(folder, "a/b/c.txt", false), (root / "a" / "b" / "c.txt").string());
  EXPECT_TRUE(fs::is_regular_file(root / "a" / "b" / "c.txt"));
  EXPECT_EQ(error_of([&] { file_create(folder, "a/b/c.txt", false); }), "a/b/c.txt already exists");
  EXPECT_EQ(file_create(folder, "d/e", true), (root / "d" / "e").string());
  EXPECT_TRUE(fs::is_directory(root / "d" / "e"));
  fs::create_symlink(root / "nowhere", root / "dangling");
  // A plain existence test follows links and would call this name free, and creating through the
  // link would then make the file at root/nowhere.
  EXPECT_EQ(error_of([&] { file_create(folder, "dangling", false); }),
            (root / "dangling").string() + " is a link to something that isn't there");
  // The .git part counts anywhere along the path, not just at the start.
  EXPECT_EQ(error_of([&] { file_create(folder, "x/.git/y", true); }), "files inside .git can't be changed here");
}

TEST_F(FileOpsTest, Rename) {
  write_file(root / "readme.md", "lower");
  write_file(root / "README.md", "upper");
  // Two files on this file system: the case-only rename must not destroy the other one.
  EXPECT_EQ(error_of([&] { file_rename(folder, "readme.md", "README.md"); }), "README.md already exists");
  EXPECT_EQ(read_file(root / "readme.md"), "lower");
  EXPECT_EQ(read_file(root / "README.md"), "upper");
  fs::remove(root / "README.md");
  // With the other file gone, the change of case is an ordinary rename; the content "lower" shows
  // that the right file was moved.
  EXPECT_EQ(file_rename(folder, "readme.md", "README.md"), (root / "README.md").string());
  EXPECT_EQ(read_file(root / "README.md"), "lower");

  // "./README.md" is the same place once tidied, so this succeeds without moving anything instead
  // of reporting that the name exists.
  EXPECT_EQ(file_rename(folder, "README.md", "./README.md"), (root / "README.md").string());
  EXPECT_EQ(file_rename(folder, "README.md", "docs/deep/R.md"), (root / "docs" / "deep" / "R.md").string());
  EXPECT_EQ(error_of([&] { file_rename(folder, "docs", "docs/deep/inner"); }), "a folder can't be moved into itself");
  EXPECT_EQ(error_of([&] { file_rename(folder, ".", "x"); }), ". is outside this session's folder");
  EXPECT_EQ(error_of([&] { file_rename(folder, "gone", "x"); }), "gone isn't there any more");
  EXPECT_EQ(error_of([&] { file_rename(folder, "docs", ".git/docs"); }), "files inside .git can't be changed here");

  // A link is moved itself, not its target.
  fs::create_symlink("docs", root / "link");
  file_rename(folder, "link", "moved-link");
  EXPECT_TRUE(fs::is_symlink(root / "moved-link"));
  EXPECT_TRUE(fs::is_directory(root / "docs"));
}

TEST_F(FileOpsTest, PermanentDelete) {
  write_file(root / "src" / "main.rs", "m");
  write_file(root / "keep.txt", "k");
  // Deleting src takes main.rs with it, so the second path is already gone when its turn comes,
  // and gone.txt never existed. Neither is an error.
  file_delete(folder, {"src", "src/main.rs", "gone.txt"}, true);
  EXPECT_FALSE(fs::exists(root / "src"));
  EXPECT_TRUE(fs::exists(root / "keep.txt"));
  file_delete(folder, {}, true);
  // A link to a folder: the link goes, the folder stays.
  write_file(root / "target" / "t.txt", "t");
  fs::create_directory_symlink(root / "target", root / "to-target");
  file_delete(folder, {"to-target"}, true);
  EXPECT_FALSE(fs::is_symlink(root / "to-target"));
  EXPECT_TRUE(fs::exists(root / "target" / "t.txt"));
  // keep.txt comes first in the list but must survive, so all paths have to be checked before the
  // first one is deleted.
  EXPECT_EQ(error_of([&] { file_delete(folder, {"keep.txt", ".git/HEAD"}, true); }),
            "files inside .git can't be changed here");
  EXPECT_TRUE(fs::exists(root / "keep.txt")) << "nothing is deleted when one path is refused";
  EXPECT_EQ(error_of([&] { file_delete(folder, {"keep.txt", "/etc"}, true); }), "/etc is outside this session's folder");
}

TEST_F(FileOpsTest, DeleteToTheTrash) {
  qb::testing::ScopedEnv env;
  // Points the Trash into the temporary folder, so that the test does not fill the Trash of
  // whoever runs it.
  env.set("HOME", temp.path().string()).set("XDG_DATA_HOME", (temp / "data").string());
  write_file(root / "a.txt", "a");
  write_file(root / "dir" / "b.txt", "b");
  file_delete(folder, {"a.txt", "dir"}, false);
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_EQ(read_file(temp / "data" / "Trash" / "files" / "a.txt"), "a");
  EXPECT_EQ(read_file(temp / "data" / "Trash" / "files" / "dir" / "b.txt"), "b");
  // The Trash keeps a .trashinfo record beside the stored item, under the same name; a folder gets
  // one for itself as a whole.
  EXPECT_TRUE(fs::exists(temp / "data" / "Trash" / "info" / "dir.trashinfo"));

  // A Trash that cannot be made: the error says so and the file stays.
  write_file(root / "c.txt", "c");
  // A regular file where the data folder should be, so no Trash folder can be made below it.
  write_file(temp / "blocked", "");
  env.set("XDG_DATA_HOME", (temp / "blocked").string());
  std::string error = error_of([&] { file_delete(folder, {"c.txt"}, false); });
  EXPECT_TRUE(error.starts_with("couldn't move it to the Trash: trashing " + (root / "c.txt").string() + ": ")) << error;
  // A failed move must not turn into a permanent deletion.
  EXPECT_TRUE(fs::exists(root / "c.txt"));
}

}  // namespace
}  // namespace qb::session::workspace
