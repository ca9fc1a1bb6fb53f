// Git status codes and diffs on real repositories, the safety switches of every question (a
// repository's file-system monitor never runs), and the time limit on a git that hangs.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "session/workspace/git_query.hpp"
#include "session/workspace/git_status.hpp"
#include "session/workspace/workspace_testing.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"

namespace qb::session::workspace {
namespace {

namespace fs = std::filesystem;
using qb::testing::TempDir;
using qb::testing::write_file;
using test::git_commit_all;
using test::git_in;
using test::git_init;

// git_status works on a vector of this test's own record type through its two member names: it
// reads `path` and writes the answer into `git` in place.
struct StatusRecord {
  std::string path;
  // Two characters as git's porcelain format prints them, index first and working tree second, so
  // " M" is an unstaged edit and "M " would be a staged one. An empty optional means there is no
  // code to show.
  std::optional<std::string> git;
};

TEST(GitStatusCodes, RealRepositoriesOfEveryShape) {
  TempDir temp;
  fs::path repo = temp / "repo";
  git_init(repo);
  write_file(repo / ".gitignore", "*.log\n");
  write_file(repo / "clean.txt", "clean\n");
  write_file(repo / "changed.txt", "one\n");
  write_file(repo / "old.txt", "moved\n");
  git_commit_all(repo, "first");
  // Everything from here on happens after the commit, so it shows up as a difference from it. This
  // edit is not staged, which is why its code starts with a space: " M".
  write_file(repo / "changed.txt", "two\n");
  // `git mv` stages the rename, so the new name gets "R " with a blank second column. The old name
  // is no longer on disk and is expected to end up with no code.
  git_in(repo, {"mv", "old.txt", "renamed.txt"});
  write_file(repo / "sub" / "deep" / "new.txt", "new\n");
  // Matches the committed "*.log" pattern. An ignored file is expected to have no code, not "!!".
  write_file(repo / "build.log", "ignored\n");
  // A repository inside the first: its files are asked of it, not of the outer one.
  git_init(repo / "inner");
  write_file(repo / "inner" / "x.txt", "x\n");
  // A linked worktree (its .git is a file), on a detached HEAD.
  git_in(repo, {"worktree", "add", "-q", "--detach", (temp / "linked").string()});
  // The main checkout has a clean.txt too, and that one stays unchanged. Getting " M" here and
  // nothing there shows that the worktree was asked about its own files.
  write_file(temp / "linked" / "clean.txt", "edited in the worktree\n");
  // A repository without commits, with one file staged.
  git_init(temp / "empty");
  write_file(temp / "empty" / "staged.txt", "s\n");
  git_in(temp / "empty", {"add", "staged.txt"});
  write_file(temp / "outside.txt", "none\n");

  // The starting values matter. "stale" on files inside a repository must be cleared when git has
  // nothing to say about them, while "kept" on the file outside all the repositories must survive,
  // because there is no git to ask.
  std::vector<StatusRecord> records = {
      {(repo / "clean.txt").string(), "stale"},
      {(repo / "changed.txt").string(), std::nullopt},
      {(repo / "renamed.txt").string(), std::nullopt},
      {(repo / "old.txt").string(), "stale"},
      {(repo / "sub" / "deep" / "new.txt").string(), std::nullopt},
      {(repo / "build.log").string(), std::nullopt},
      {(repo / "inner" / "x.txt").string(), std::nullopt},
      {(temp / "linked" / "clean.txt").string(), std::nullopt},
      {(temp / "empty" / "staged.txt").string(), std::nullopt},
      {(temp / "outside.txt").string(), "kept"},
  };
  git_status(records);
  std::vector<std::optional<std::string>> codes;
  for (const StatusRecord& record : records) codes.push_back(record.git);
  // Matched to the records by position, so a new record needs its code at the same index here.
  // Comparing whole vectors shows all the codes at once when one is wrong.
  std::vector<std::optional<std::string>> expected = {
      std::nullopt, " M", "R ", std::nullopt, "??", std::nullopt, "??", " M", "A ", "kept",
  };
  EXPECT_EQ(codes, expected);
}

TEST(GitQuery, RepositoryConfigRunsNoProgram) {
  TempDir temp;
  fs::path repo = temp / "repo";
  git_init(repo);
  write_file(repo / "a.txt", "a\n");
  git_commit_all(repo, "first");
  fs::path marker = temp / "ran";
  fs::path monitor = temp / "monitor.sh";
  // The script leaves the marker file behind when it runs, so the marker's existence is the
  // evidence. Its failing exit makes git fall back to looking for changes itself, so the plain
  // status below still succeeds.
  write_file(monitor, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  fs::permissions(monitor, fs::perms::owner_all);
  git_in(repo, {"config", "core.fsmonitor", monitor.string()});
  write_file(repo / "a.txt", "changed\n");

  // Plain git runs the monitor: the repository really is set up to run it.
  git_in(repo, {"status", "--porcelain"});
  // Without this check the last expectation would also pass for a monitor that could not run at
  // all. The marker is then removed so that it can only come back through the queries below.
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  std::vector<StatusRecord> records = {{(repo / "a.txt").string(), std::nullopt}};
  git_status(records);
  EXPECT_EQ(records[0].git, " M");
  // The status and the diff are both asked before the marker is looked at, so one check covers the
  // two paths. The session id has no transcript, which leaves just the uncommitted change to show.
  EXPECT_TRUE(file_diff((repo / "a.txt").string(), " M", "no-such-session"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(GitQuery, SafetySwitchesOnEveryQuestion) {
  // Settings given with -c override the repository's own config, and git accepts them only before
  // the subcommand, so the order is part of what is checked. /dev/null is not a folder, so no hook
  // can be found in it.
  EXPECT_EQ(git_query_args("/r", {"status"}),
            (std::vector<std::string>{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-C", "/r",
                                      "status"}));
}

TEST(GitQuery, AHangingGitIsKilledAtTheLimit) {
  TempDir temp;
  fs::path pid_file = temp / "child.pid";
  fs::path fake = temp / "git";
  // Prints a little, leaves a child running, and never ends.
  write_file(fake, "#!/bin/sh\necho partial\nsleep 1000 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  fs::permissions(fake, fs::perms::owner_all);
  auto started = std::chrono::steady_clock::now();
  // The script has already printed "partial" when the limit strikes. The answer is still nullopt:
  // output cut short by the time limit is dropped, not returned as if it were complete.
  EXPECT_EQ(query_git_with(fake, temp.path(), {"status"}, {}, std::chrono::milliseconds(500)), std::nullopt);
  // The background sleep inherits the script's standard output and would hold it open for 1000
  // seconds. A query that waited for the end of that output would go far past this bound, even
  // with the script itself dead.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The child is killed with the program's process group: gone, or a zombie until init reaps it
  // (a killed process may take a moment to die on a busy machine).
  std::string pid = qb::testing::read_file(pid_file);
  // `echo` ended the number with a newline, which would otherwise land in the middle of the /proc
  // path.
  pid.pop_back();
  // A stat line begins with the pid, the program name in brackets and the state. A file that can't
  // be read means the process is gone, and "Z" means it is dead but not yet reaped. The name is
  // compared because the system may give the same pid to another process.
  const bool gone = qb::testing::poll_until([&] {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string pid_field, name, state;
    return !((stat >> pid_field >> name >> state) && name == "(sleep)" && state != "Z");
  }, std::chrono::seconds(2), std::chrono::milliseconds(20));
  EXPECT_TRUE(gone) << "the git's own child outlived the query";

  // Exit statuses: 0 and the accepted ones answer, others don't.
  write_file(fake, "#!/bin/sh\necho out\nexit 1\n");
  // The script prints "out" and exits with 1 in both calls. With no accepted statuses the output
  // is discarded; with 1 in the list the same run yields "out\n". Git itself uses 1 as an answer
  // in places, such as `diff --no-index` on files that differ.
  EXPECT_EQ(query_git_with(fake, temp.path(), {}, {}, std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(query_git_with(fake, temp.path(), {}, {1}, std::chrono::seconds(5)), "out\n");
}

TEST(GitText, CapsAndBlankOutput) {
  EXPECT_EQ(git_text(" \n\t"), std::nullopt);
  // The byte 0xFF can't occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD.
  // The final newline is kept: blank output counts as none, but other text isn't trimmed.
  EXPECT_EQ(git_text("a\xff\n"), "a\xEF\xBF\xBD\n");
  // One byte short of the limit plus a two-byte character makes kMaxShownText + 1 bytes. A cut
  // exactly at the limit would keep C3 without its A9, so the cap has to step back to the start of
  // the character and returns one byte less than it may.
  std::string text(kMaxShownText - 1, 'a');
  text += "\xC3\xA9";  // é across the limit
  CappedText capped = cap_text(text);
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(capped.text, std::string(kMaxShownText - 1, 'a'));
  // Text of exactly the limit passes whole; truncation starts one byte later.
  CappedText whole = cap_text(std::string(kMaxShownText, 'b'));
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.text.size(), kMaxShownText);
}

TEST(GitText, PorcelainFields) {
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NULs; a plain literal would end at the first one. A rename
  // is followed by a second field holding the old path without a code. If it weren't skipped,
  // "old.txt" would read as code "ol" for ".txt". The input also has an empty field, a repeated
  // entry and paths out of order.
  std::string out = "R  new.txt\0old.txt\0?? dir/\0 M b\0 M a\0!! x/y/\0\0 M a\0"s;
  auto table = parse_porcelain(out, true);
  // With `true` the slash that marks a folder is dropped, so "dir/" is found as "dir" and "x/y/"
  // as "x/y". With `false`, below, the key stays "dir/".
  EXPECT_EQ(table, (std::map<std::string, std::string>{{"new.txt", "R "}, {"dir", "??"}, {"a", " M"}, {"b", " M"}, {"x/y", "!!"}}));
  EXPECT_EQ(parse_porcelain(out, false).count("dir/"), 1u);
}

class GitDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = temp / "repo";
    git_init(repo);
    // git_in passes this address on the command line for its own commits. Storing it in the
    // repository lets a git run without those options find it too.
    git_in(repo, {"config", "user.email", "tester@example.com"});
    write_file(repo / "f.txt", "old\n");
    // Made before a test writes its transcript, so this commit falls outside the session.
    git_commit_all(repo, "before the session");
    // Points the transcript lookup at the temporary folder that start_session writes to, so
    // transcripts in the real home play no part.
    env.set("CLAUDE_CONFIG_DIR", (temp / "claude").string());
  }
  // A transcript made now: commits from now on are the session's.
  void start_session(const std::string& id) { write_file(temp / "claude" / "projects" / "p" / (id + ".jsonl"), "{}\n"); }
  // A commit by `email`, dated a minute from now.
  void commit_later(const std::string& email, const std::string& message) {
    // Git reads "@seconds +0000" as a Unix time in UTC. The extra 60 seconds put the commit
    // clearly after the transcript, even though commit dates have a resolution of one second.
    std::string date = fmt::format("@{} +0000", std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                        .count() +
                                                    60);
    // git_in has already given a user.email, and the later -c wins, so this is the author's
    // address. The name stays "Tester" for both authors, which leaves the address to tell them
    // apart. `-a` takes in tracked files only, which is enough for f.txt.
    git_in(repo, {"-c", "user.email=" + email, "commit", "-qam", message},
           {{"GIT_COMMITTER_DATE", date}, {"GIT_AUTHOR_DATE", date}});
  }

  TempDir temp;
  fs::path repo;
  qb::testing::ScopedEnv env;
};

TEST_F(GitDiffTest, UncommittedUntrackedAndNoCommits) {
  write_file(repo / "f.txt", "new\n");
  std::optional<FileDiff> diff = file_diff((repo / "f.txt").string(), " M", "none");
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->source, "uncommitted");
  // With one kind of change the text starts right at git's own header, without a heading above it.
  EXPECT_TRUE(diff->text.starts_with("diff --git a/f.txt b/f.txt\n")) << diff->text;
  EXPECT_NE(diff->text.find("\n-old\n+new\n"), std::string::npos) << diff->text;
  EXPECT_FALSE(diff->truncated);

  write_file(repo / "u.txt", "fresh\n");
  // A plain `git diff` leaves out untracked files, so the whole content has to be produced as an
  // addition to a new file.
  diff = file_diff((repo / "u.txt").string(), "??", "none");
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->text.find("new file mode"), std::string::npos) << diff->text;
  EXPECT_NE(diff->text.find("\n+fresh\n"), std::string::npos) << diff->text;

  fs::path bare = temp / "nocommits";
  git_init(bare);
  write_file(bare / "s.txt", "staged\n");
  git_in(bare, {"add", "s.txt"});
  // With no commit there is no HEAD to compare against, and the staged content must still come out
  // as added lines.
  diff = file_diff((bare / "s.txt").string(), "A ", "none");
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->text.find("\n+staged\n"), std::string::npos) << diff->text;

  // Clean tracked file, no transcript; a file in no repository.
  EXPECT_FALSE(file_diff((repo / ".gitignore").string(), std::nullopt, "none"));
  write_file(temp / "loose.txt", "x");
  // The code passed in claims an untracked file, but outside a repository there is still no diff.
  EXPECT_FALSE(file_diff((temp / "loose.txt").string(), "??", "none"));
}

TEST_F(GitDiffTest, CommittedBySessionAndBoth) {
  // The transcript has to exist before the commits, since its time is what separates the session's
  // commits from earlier ones.
  start_session("s1");
  write_file(repo / "f.txt", "mine\n");
  commit_later("tester@example.com", "by the session");
  write_file(repo / "f.txt", "other\n");
  commit_later("someone@else.org", "by someone else");

  // No status code is passed, as for a clean file, so the diff can only come from commits.
  std::optional<FileDiff> diff = file_diff((repo / "f.txt").string(), std::nullopt, "s1");
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->source, "committed");
  EXPECT_TRUE(diff->text.starts_with("commit ")) << diff->text;
  EXPECT_NE(diff->text.find(" by the session\n"), std::string::npos);
  EXPECT_EQ(diff->text.find("someone else"), std::string::npos) << "another author's commit is not the session's";

  write_file(repo / "f.txt", "uncommitted\n");
  diff = file_diff((repo / "f.txt").string(), " M", "s1");
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->source, "both");
  // The committed part comes first, then a heading line, then the ordinary diff. Looking for the
  // heading together with the diff header proves that they are adjacent. Its offset then serves to
  // check that the commit stands before it and the new line after it.
  size_t marker = diff->text.find("\nUncommitted changes\ndiff --git a/f.txt b/f.txt\n");
  ASSERT_NE(marker, std::string::npos) << diff->text;
  EXPECT_LT(diff->text.find(" by the session\n"), marker);
  EXPECT_NE(diff->text.find("\n+uncommitted\n", marker), std::string::npos);
}

}  // namespace
}  // namespace qb::session::workspace
