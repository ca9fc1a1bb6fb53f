// The workspace commands through handle_session_command on a live registry with a real shell
// tab: arguments read after the session's folder, answers as the operations build them, the
// files-made notes and the `files` event after a change, and a worktree session.
#include <gtest/gtest.h>

#include "platform/text/base64.hpp"
#include "session/api/dispatch.hpp"
#include "session/runtime/runtime_fixture.hpp"
#include "session/workspace/files_made.hpp"
#include "session/workspace/workspace_testing.hpp"
#include "testing/errors.hpp"

namespace qb::session::workspace {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using qb::testing::read_file;
using qb::testing::write_file;

class WorkspaceCommands : public runtime::test::RuntimeTest {
 protected:
  // Opens the real shell session that the commands are addressed to. Answers carry canonical
  // paths, so `root` is resolved once here for the comparisons.
  WorkspaceCommands() {
    id = open_shell().id;
    root = fs::canonical(work);
  }
  // Takes the arguments by value because it adds the session's id to them.
  Json run(std::string_view name, Json args) {
    args["id"] = id;
    return api::handle_session_command(manager, name, args);
  }
  // Passes the arguments on untouched, so a case can name another session or leave the id out.
  std::string error(std::string_view name, const Json& args) {
    return error_of([&] { api::handle_session_command(manager, name, args); });
  }
  size_t files_events() {
    size_t count = 0;
    // Each comparison adds 1 or 0 to the count.
    for (const std::string& type : events.types(id)) count += type == "files";
    return count;
  }
  std::string id;
  fs::path root;
};

TEST_F(WorkspaceCommands, ChangesAnswerAndAreNoted) {
  // Drops what opening the shell raised, so the counts below start from zero.
  events.clear();
  EXPECT_EQ(run("file_save", {{"path", "a.txt"}, {"text", "abc"}}),
            (Json{{"saved", true}, {"conflict", nullptr}, {"version", "he71fa2190541574b"}}));
  // Neither `base` nor `force` is given, so a file that already exists is a conflict. The version
  // returned is that of the file on disk, the same as after the first save, so the "x" was not
  // written.
  EXPECT_EQ(run("file_save", {{"path", "a.txt"}, {"text", "x"}}),
            (Json{{"saved", false}, {"conflict", "exists"}, {"version", "he71fa2190541574b"}}));
  EXPECT_EQ(files_events(), 1u) << "a conflict raises no event";
  EXPECT_EQ(run("file_version", {{"path", "a.txt"}}), (Json{{"version", "he71fa2190541574b"}}));
  // A missing file is an ordinary answer with a null version, not an error.
  EXPECT_EQ(run("file_version", {{"path", "none.txt"}}), (Json{{"version", nullptr}}));

  EXPECT_EQ(run("file_create", {{"path", "d"}, {"dir", true}}), (Json{{"path", (root / "d").string()}}));
  EXPECT_EQ(run("file_upload", {{"path", "d/u.bin"}, {"data", base64_encode("up")}}),
            (Json{{"path", (root / "d" / "u.bin").string()}, {"conflict", false}}));
  write_file(temp / "outside" / "i.txt", "i");
  EXPECT_EQ(run("file_import", {{"dir", "d"}, {"sources", {(temp / "outside" / "i.txt").string()}}}),
            (Json{{"done", {{{"path", (root / "d" / "i.txt").string()}, {"conflict", false}}}}}));
  EXPECT_EQ(run("file_rename", {{"from", "a.txt"}, {"to", "b.txt"}}), (Json{{"path", (root / "b.txt").string()}}));
  // The rename moved the note from a.txt to b.txt. The folder d was created too but isn't listed,
  // only the files in it, and i.txt comes before u.bin although it was made later.
  EXPECT_EQ(files_made_for(manager, id),
            (std::vector<std::string>{(root / "b.txt").string(), (root / "d" / "i.txt").string(),
                                      (root / "d" / "u.bin").string()}));
  EXPECT_EQ(run("file_delete", {{"paths", {(root / "d").string()}}, {"permanent", true}}), Json::object());
  // Deleting the folder removes the notes of both files under it, though only d was named.
  EXPECT_EQ(files_made_for(manager, id), (std::vector<std::string>{(root / "b.txt").string()}));
  // One for each of save, create, upload, import, rename and delete. The conflict and the version
  // queries add none.
  EXPECT_EQ(files_events(), 6u);

  // Without a `path` the session's own folder is listed, shown as ".". After the deletion b.txt is
  // all that is left in it.
  Json listing = run("dir_list", Json::object());
  EXPECT_EQ(listing["display"], ".");
  EXPECT_EQ(listing["entries"].size(), 1u);
  EXPECT_EQ(listing["entries"][0]["name"], "b.txt");
}

TEST_F(WorkspaceCommands, ArgumentsAfterTheFolder) {
  struct Case {
    std::string command;
    Json args;
    std::string message;
  };
  // The first case is wrong twice, with an unknown session and a number as path. The session is
  // what gets reported, so the folder is looked up before the other arguments are read.
  // create_worktree works from `cwd` and needs no id.
  std::vector<Case> cases = {
      {"file_save", {{"id", "nope"}, {"path", 3}}, "no session nope"},
      {"file_save", {{"id", id}, {"path", "a"}, {"text", "t"}, {"base", 1}}, "bad `base`"},
      {"file_save", {{"id", id}, {"path", "a"}, {"text", "t"}, {"force", "yes"}}, "bad `force`"},
      {"file_upload", {{"id", id}, {"path", "a"}, {"data", ""}, {"on_conflict", 1}}, "bad `on_conflict`"},
      {"file_import", {{"id", id}, {"sources", "a"}}, "bad `sources`"},
      {"file_rename", {{"id", id}, {"from", "a"}}, "bad `to`"},
      {"file_version", {{"id", id}, {"path", "../x"}}, "../x is outside this session's folder"},
      {"dir_list", {{"id", id}, {"path", ".."}}, ".. is outside this session's folder"},
      {"create_worktree", {{"cwd", work.string()}}, work.string() + " isn't in a git repository"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.command, c.args), c.message) << c.command << " " << c.args.dump();
}

TEST_F(WorkspaceCommands, WorktreeSession) {
  // git_in shields its own runs from the machine's config, but create_worktree starts git by
  // itself and takes its settings from the environment.
  env.set("GIT_CONFIG_GLOBAL", "/dev/null").set("GIT_CONFIG_NOSYSTEM", "1");
  test::git_init(work / "app");
  write_file(work / "app" / "a.txt", "a");
  test::git_commit_all(work / "app", "first");
  // Called directly because `run` would add the id of the shell session. The repository needs its
  // commit first, as the new branch has to start from one.
  Json session = api::handle_session_command(manager, "create_worktree", {{"cwd", (work / "app").string()}})["session"];
  EXPECT_EQ(session["worktree"]["repo"], (work / "app").string());
  EXPECT_TRUE(fs::exists(fs::path(session["cwd"].get<std::string>()) / "a.txt"));
  // The parent folder is named after the repository's folder, here "app", which keeps the
  // worktrees of one repository together.
  EXPECT_EQ(fs::path(session["cwd"].get<std::string>()).parent_path(), home / ".quillbarrow" / "worktrees" / "app");
}

}  // namespace
}  // namespace qb::session::workspace
