// Uploads and imports into a session folder on real files: the base64 limit and damaged data,
// the three answers to a taken name, tree copies without links or FIFOs, and the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/text/base64.hpp"
#include "session/workspace/incoming.hpp"
#include "session/workspace/workspace_testing.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::session::workspace {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using qb::testing::read_file;
using qb::testing::TempDir;
using qb::testing::write_file;

class IncomingTest : public test::SessionFolderTest {
 protected:
  // ordered_json keeps the keys in the order they were written, so the answers can be compared as
  // plain text, key order included.
  std::string placed_json(const PlacedFile& placed) { return nlohmann::ordered_json(placed).dump(); }
  std::string done_json(const std::vector<PlacedFile>& done) { return nlohmann::ordered_json(done).dump(); }
  // Pastes the path in unescaped, so it only suits paths without quotes, backslashes or control
  // characters.
  std::string at(const fs::path& p) { return R"({"path":")" + p.string() + R"(","conflict":false})"; }
};

TEST_F(IncomingTest, UploadLimitAndDamagedData) {
  // 10485760 bytes are 3495253 groups of three and one byte over, so 3495254 groups of four
  // characters: 13981016 in all. The assertion ties kMaxUploadText to exactly that length.
  std::string data = base64_encode(std::string(10485760, 'u'));
  ASSERT_EQ(data.size(), kMaxUploadText);
  EXPECT_EQ(placed_json(file_upload(folder, "big.bin", data, std::nullopt)), at(root / "big.bin"));
  EXPECT_EQ(fs::file_size(root / "big.bin"), 10485760u);
  // The added space would be harmless to decode, since blanks around the data are accepted further
  // down. It is refused because the limit counts the text as it was sent.
  EXPECT_EQ(error_of([&] { file_upload(folder, "big2.bin", data + " ", std::nullopt); }),
            "too large to upload (10 MB at most)");

  // A line break inside the data is damage, unlike one at either end.
  EXPECT_EQ(error_of([&] { file_upload(folder, "x.txt", "aGVs\nbG8=", std::nullopt); }), "the upload is damaged");
  // Seven characters: the padding that would complete the last group is missing.
  EXPECT_EQ(error_of([&] { file_upload(folder, "x.txt", "aGVsbG9", std::nullopt); }), "the upload is damaged");
  // In the last group, "9" stands for 61, binary 111101, and its two low bits belong to no byte.
  // The proper ending "8" is 60, binary 111100, with those bits zero.
  EXPECT_EQ(error_of([&] { file_upload(folder, "x.txt", "aGVsbG9=", std::nullopt); }), "the upload is damaged")
      << "unused bits must be zero";
  // This also shows that the refused uploads left no x.txt behind: with the name taken and no
  // choice given, the answer would be a conflict and nothing would be written.
  file_upload(folder, "x.txt", " \naGVsbG8=\n ", std::nullopt);
  EXPECT_EQ(read_file(root / "x.txt"), "hello");
  // The data here and in the next check is valid, so the refusal is about the path alone.
  EXPECT_EQ(error_of([&] { file_upload(folder, ".git/x", "aGVsbG8=", std::nullopt); }),
            "files inside .git can't be changed here");
  EXPECT_EQ(error_of([&] { file_upload(folder, "../x", "aGVsbG8=", std::nullopt); }),
            "../x is outside this session's folder");
}

TEST_F(IncomingTest, TakenNames) {
  write_file(root / "notes.txt", "old");
  const std::string data = base64_encode("new");
  // No choice, "ask" and an unknown word all get the same answer: a conflict, no path, and the old
  // file untouched. A misspelt choice therefore can't overwrite anything.
  EXPECT_EQ(placed_json(file_upload(folder, "notes.txt", data, std::nullopt)), R"({"path":null,"conflict":true})");
  EXPECT_EQ(placed_json(file_upload(folder, "notes.txt", data, "ask")), R"({"path":null,"conflict":true})");
  EXPECT_EQ(placed_json(file_upload(folder, "notes.txt", data, "whatever")), R"({"path":null,"conflict":true})");
  EXPECT_EQ(read_file(root / "notes.txt"), "old");
  // Numbering starts at 2 and takes the first free name, so the same upload again moves on to 3.
  EXPECT_EQ(placed_json(file_upload(folder, "notes.txt", data, "keep_both")), at(root / "notes 2.txt"));
  EXPECT_EQ(placed_json(file_upload(folder, "notes.txt", data, "keep_both")), at(root / "notes 3.txt"));
  EXPECT_EQ(placed_json(file_upload(folder, "notes.txt", data, "replace")), at(root / "notes.txt"));
  EXPECT_EQ(read_file(root / "notes.txt"), "new");

  fs::create_directory(root / "src");
  // "replace" covers files only; a folder of that name is refused instead of being removed for an
  // upload.
  EXPECT_EQ(error_of([&] { file_upload(folder, "src", data, "replace"); }), "a folder named src is there");
  write_file(root / "archive.tar.gz", "");
  write_file(root / ".bashrc", "");
  // The number goes before the last extension, so ".tar" counts as part of the name. A folder
  // without a dot and a name whose only dot comes first have no extension, and the number goes at
  // the end.
  EXPECT_EQ(place_incoming(root / "archive.tar.gz", "keep_both"), root / "archive.tar 2.gz");
  EXPECT_EQ(place_incoming(root / "src", "keep_both"), root / "src 2");
  EXPECT_EQ(place_incoming(root / ".bashrc", "keep_both"), root / ".bashrc 2");
}

TEST_F(IncomingTest, ImportsTreesWithoutLinksOrFifos) {
  fs::path from = temp / "from";
  write_file(from / "one.txt", "1");
  write_file(from / "two.txt", "2");
  write_file(from / "three.txt", "3");
  write_file(from / "tree" / "a" / "deep.txt", "d");
  fs::create_symlink(temp / "from" / "one.txt", from / "tree" / "link.txt");
  ::mkfifo((from / "tree" / "pipe").c_str(), 0600);
  // This link is named as a source itself, unlike link.txt, which is met inside a tree. The first
  // is followed and copied as a regular file, the second is left out.
  fs::create_symlink(from / "two.txt", temp / "alias.txt");
  write_file(root / "in" / "two.txt", "taken");

  // A taken name in the middle doesn't stop the import. The answers follow the order of the
  // sources, with the conflict in second place and three.txt copied after it.
  std::vector<PlacedFile> done = file_import(
      folder, "in", {(from / "one.txt").string(), (from / "two.txt").string(), (from / "three.txt").string()}, "ask");
  EXPECT_EQ(done_json(done), "[" + at(root / "in" / "one.txt") + R"(,{"path":null,"conflict":true},)" +
                                 at(root / "in" / "three.txt") + "]");
  EXPECT_EQ(read_file(root / "in" / "two.txt"), "taken");

  // The third source ends in "..", which gives no name to copy to. It is passed over without an
  // error or an entry, so three sources give two answers.
  done = file_import(folder, "", {(from / "tree").string(), (temp / "alias.txt").string(), (from / "..").string()},
                     std::nullopt);
  EXPECT_EQ(done_json(done), "[" + at(root / "tree") + "," + at(root / "alias.txt") + "]");
  EXPECT_EQ(read_file(root / "tree" / "a" / "deep.txt"), "d");
  // symlink_status looks at the name itself. A plain `exists` follows links and would report a
  // copied link with a missing target as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree" / "link.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree" / "pipe")));
  EXPECT_FALSE(fs::is_symlink(root / "alias.txt"));
  EXPECT_EQ(read_file(root / "alias.txt"), "2");

  // Replacing a name that is a link replaces the link, never what it points at.
  write_file(temp / "outside.txt", "outside");
  fs::create_symlink(temp / "outside.txt", root / "three.txt");
  file_import(folder, "", {(from / "three.txt").string()}, "replace");
  EXPECT_EQ(read_file(temp / "outside.txt"), "outside");
  EXPECT_EQ(read_file(root / "three.txt"), "3");
}

TEST_F(IncomingTest, ImportRefusals) {
  write_file(root / "src" / "main.rs", "m");
  // Copying src into a folder below itself would keep meeting its own output, so it is refused
  // before src/sub exists.
  EXPECT_EQ(error_of([&] { file_import(folder, "src/sub", {(root / "src").string()}, std::nullopt); }),
            "a folder can't be copied into itself");
  // Here the source is also the name it would be copied to. "keep_both" turns that into a
  // duplicate beside it.
  std::vector<PlacedFile> done = file_import(folder, "", {(root / "src").string()}, "keep_both");
  EXPECT_EQ(done_json(done), "[" + at(root / "src 2") + "]");
  EXPECT_EQ(read_file(root / "src 2" / "main.rs"), "m");

  write_file(temp / "first.txt", "f");
  const std::string missing = (temp / "missing.txt").string();
  // Sources are taken one by one in order, so the first is already in place when the second turns
  // out to be missing. The error doesn't undo it.
  EXPECT_EQ(error_of([&] { file_import(folder, "", {(temp / "first.txt").string(), missing}, std::nullopt); }),
            missing + " isn't there");
  EXPECT_TRUE(fs::exists(root / "first.txt")) << "what earlier sources copied stays";
  EXPECT_EQ(error_of([&] { file_import(folder, ".git", {(temp / "first.txt").string()}, std::nullopt); }),
            "files inside .git can't be changed here");
  ::mkfifo((temp / "fifo").c_str(), 0600);
  // A FIFO named as a source is an error, while one found inside a tree is skipped.
  EXPECT_EQ(error_of([&] { file_import(folder, "", {(temp / "fifo").string()}, std::nullopt); }),
            "can't copy " + (temp / "fifo").string());
}

}  // namespace
}  // namespace qb::session::workspace
