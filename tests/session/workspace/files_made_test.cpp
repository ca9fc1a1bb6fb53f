// The bookkeeping after file commands, on a live registry with a real shell tab: what is recorded
// in files-made.json (folders walked, at most 200 files each), renames and deletions, and when
// the `files` event is raised.
#include <gtest/gtest.h>

#include "session/runtime/lifecycle.hpp"
#include "session/runtime/runtime_fixture.hpp"
#include "session/workspace/file_ops.hpp"
#include "session/workspace/files_made.hpp"
#include "session/workspace/incoming.hpp"

namespace qb::session::workspace {
namespace {

namespace fs = std::filesystem;
using qb::testing::read_file;
using qb::testing::write_file;

class FilesMadeTest : public runtime::test::RuntimeTest {
 protected:
  FilesMadeTest() {
    id = open_shell().id;
    root = fs::canonical(work);
  }
  // Runs the bookkeeping of `command` and returns how many `files` events it raised.
  size_t note(const std::string& command, const Json& args, const Json& result,
              const std::vector<std::string>& touched = {}) {
    events.clear();
    note_file_changes(manager, command, args, id, result, [&] { return touched; });
    size_t count = 0;
    for (const std::string& type : events.types(id)) count += type == "files";
    return count;
  }
  std::vector<std::string> made() { return files_made_for(manager, id); }
  std::string id;
  fs::path root;
};

TEST_F(FilesMadeTest, CreatedSavedAndUploadedFilesAreRecorded) {
  std::string a = file_create(work.string(), "a.txt", false);
  EXPECT_EQ(note("file_create", {{"id", id}, {"path", "a.txt"}}, {{"path", a}}), 1u);
  EXPECT_EQ(note("file_save", {{"id", id}, {"path", "b.txt"}, {"text", ""}},
                 {{"saved", true}, {"conflict", nullptr}, {"version", "h"}}),
            1u);
  EXPECT_EQ(made(), (std::vector<std::string>{(root / "b.txt").string(), a}));
  EXPECT_EQ(note("file_create", {{"path", "a.txt"}}, {{"path", a}}), 1u);
  EXPECT_EQ(made(), (std::vector<std::string>{a, (root / "b.txt").string()}));
  EXPECT_EQ(read_file(data / "files-made.json"),
            R"({")" + id + R"(":[")" + a + R"(",")" + (root / "b.txt").string() + R"("]})");

  // Nothing saved or placed: nothing noted, no event.
  EXPECT_EQ(note("file_save", {{"path", "c.txt"}}, {{"saved", false}, {"conflict", "changed"}, {"version", nullptr}}), 0u);
  EXPECT_EQ(note("file_upload", {{"path", "c.txt"}}, {{"path", nullptr}, {"conflict", true}}), 0u);
  EXPECT_EQ(note("file_import", {{"sources", Json::array()}}, {{"done", Json::array()}}), 0u);
  EXPECT_EQ(made().size(), 2u);

  // The list survives a restart.
  shutdown_sessions(manager);
  manager = load();
  EXPECT_EQ(files_made_for(manager, id).size(), 2u);
}

TEST_F(FilesMadeTest, ImportedFoldersCountByTheirFiles) {
  fs::path from = temp / "from";
  for (int i = 0; i < 250; ++i) write_file(from / "tree" / fmt::format("f{:03}", i), "");
  write_file(from / "tree" / ".hidden", "");
  write_file(from / "one.txt", "1");
  std::vector<PlacedFile> done =
      file_import(work.string(), "", {(from / "tree").string(), (from / "one.txt").string(), (from / "one.txt").string()},
                  std::nullopt);
  EXPECT_EQ(note("file_import", {{"dir", ""}}, {{"done", nlohmann::ordered_json(done)}}), 1u);
  std::vector<std::string> list = made();
  ASSERT_EQ(list.size(), 201u);
  EXPECT_EQ(list[0], (root / "one.txt").string());  // the conflict added nothing
  EXPECT_EQ(list.back(), (root / "tree" / ".hidden").string());  // walk order: byte order, newest first
  EXPECT_EQ(list[1], (root / "tree" / "f198").string());

  std::string empty = file_create(work.string(), "empty", true);
  EXPECT_EQ(note("file_create", {{"dir", true}}, {{"path", empty}}), 1u);
  EXPECT_EQ(made().size(), 201u);
}

TEST_F(FilesMadeTest, RenamesAndDeletesKeepTheListInStep) {
  write_file(root / "dir" / "x.txt", "x");
  note_files_made(manager, id, {(root / "dir").string(), (root / "dirx.txt").string()});
  ASSERT_EQ(made(), (std::vector<std::string>{(root / "dirx.txt").string(), (root / "dir" / "x.txt").string()}));

  // A folder the agent never touched: the entries under it move, nothing new is recorded.
  std::string moved = file_rename(work.string(), "dir", "moved");
  EXPECT_EQ(note("file_rename", {{"from", "dir"}, {"to", "moved"}}, {{"path", moved}}), 1u);
  EXPECT_EQ(made(), (std::vector<std::string>{(root / "dirx.txt").string(), (root / "moved" / "x.txt").string()}));

  // A file the agent never touched: its new name is recorded.
  write_file(root / "plain.txt", "p");
  std::string renamed = file_rename(work.string(), "plain.txt", "renamed.txt");
  EXPECT_EQ(note("file_rename", {{"from", "plain.txt"}, {"to", "renamed.txt"}}, {{"path", renamed}}), 1u);
  EXPECT_EQ(made().front(), renamed);

  // Files the agent touched under the renamed folder are recorded under their new names.
  write_file(root / "moved" / "agent.txt", "a");
  std::string again = file_rename(work.string(), "moved", "again");
  EXPECT_EQ(note("file_rename", {{"from", "moved"}, {"to", "again"}}, {{"path", again}},
                 {(root / "moved" / "agent.txt").string(), (root / "other.txt").string()}),
            1u);
  EXPECT_EQ(made().front(), (root / "again" / "agent.txt").string());

  EXPECT_EQ(note("file_delete", {{"paths", {(root / "again").string()}}}, Json::object()), 1u);
  EXPECT_EQ(made(), (std::vector<std::string>{renamed, (root / "dirx.txt").string()}));
}

}  // namespace
}  // namespace qb::session::workspace
