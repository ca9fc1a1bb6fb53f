// Project names and repository identities read from real git repositories, and the hook sessions
// queue whose folders the backfill registers.
#include <gtest/gtest.h>

#include "memory/ledger/project_identity.hpp"
#include "memory/memory_test_support.hpp"

namespace qb::memory::test {
namespace {

namespace fs = std::filesystem;
using sqlite::Stmt;

// Shuts out the machine's and the user's git settings and supplies an identity, so `git commit`
// works where no user.name is set and a personal setting such as commit signing cannot change a
// result. The ASSERT inside returns only from this helper: after a failed git call the calling
// test still runs on.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  qb::testing::ProcessOptions o;
  o.cwd = dir;
  o.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "t"},
           {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@t"}};
  auto r = qb::testing::run_process(args, o);
  ASSERT_EQ(r.status, 0) << r.err;
}

// A repository in `dir` with one commit and `origin` set to `url`.
void make_repo(const fs::path& dir, const std::string& url) {
  // git runs with `dir` as its working folder, so the folder has to exist before the first call.
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"remote", "add", "origin", url});
  // The empty commit gives HEAD something to point at; `git worktree add` on this repository needs
  // it.
  git(dir, {"commit", "-q", "--allow-empty", "-m", "first"});
}

// Sorted by name and then repo, so the expected rows do not depend on the order of registration.
std::vector<std::tuple<std::string, std::string, std::string>> project_rows(ledger::Ledger& l) {
  Stmt st(l.db(), "SELECT name, repo, short FROM projects ORDER BY name, repo");
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  while (st.step()) out.emplace_back(st.text(0), st.text(1), st.text(2));
  return out;
}

TEST(Projects, RepoFromUrl) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://Host/Owner/Repo.git", "host/owner/repo"},
      {"ssh://git@host:2222/team/tool/", "host/team/tool"},
      {"git@Host:Owner/Repo.git", "host/owner/repo"},
      {"git@Host:Team/Sub/Tool.git", "host/team/sub/tool"},
      {"https://user@host/a/b", "host/a/b"},
      {"https://user:pw@host/a/b", "host/a/b"},
      {"https://host:pw/a/b", "host/a/b"},
      {"file:///srv/git/x.git", std::nullopt},
      {"FILE://srv/git/x", "srv/git/x"},
      {"C:\\repos\\x", std::nullopt},
      {"../other/x", std::nullopt},
      {"/srv/x.git", std::nullopt},
      {"https://host", std::nullopt},
      {"https://host/", std::nullopt},
      {"https:///a/b", std::nullopt},
      {"host:", std::nullopt},
      {"h\u00c9:\u039f\u0394\u039f\u03a3", "h\u00e9/\u03bf\u03b4\u03bf\u03c2"},
  };
  for (auto& [url, want] : cases) EXPECT_EQ(ledger::repo_from_url(url), want) << url;
  EXPECT_EQ(ledger::repo_short("host/team/tool"), "tool");
  EXPECT_EQ(ledger::repo_short("plain"), "plain");
}

TEST(Projects, ProjectOfDir) {
  qb::testing::TempDir dir;
  // An empty `.git` folder is enough here: the name comes from the folder that holds it, and
  // nothing inside is read for it.
  fs::create_directories(dir / "repo" / ".git");
  fs::create_directories(dir / "repo" / "src" / "deep");
  fs::create_directories(dir / "plain" / "x");
  qb::testing::write_file(dir / "wt" / ".git", "gitdir: /nowhere\n");
  EXPECT_EQ(ledger::project_of_dir(dir / "repo" / "src" / "deep"), "repo");
  EXPECT_EQ(ledger::project_of_dir(dir / "repo"), "repo");
  EXPECT_EQ(ledger::project_of_dir(dir / "wt"), "wt");  // a .git file counts
  EXPECT_EQ(ledger::project_of_dir(dir / "plain" / "x"), "x");
  EXPECT_EQ(ledger::project_of_dir(dir / "plain" / "x/"), "x");
  // The root and a path ending in `..` have no last part that could serve as a name, so both fall
  // back to `home`.
  EXPECT_EQ(ledger::project_of_dir("/"), "home");
  EXPECT_EQ(ledger::project_of_dir(dir / "plain" / ".."), "home");
  // This folder was never created, so the name comes from the path alone; the byte that is not
  // UTF-8 turns into U+FFFD.
  EXPECT_EQ(ledger::project_of_dir(dir / "plain" / "bad\xff"), "bad\uFFFD");

  ledger::HookInput in{(dir / "plain" / "x").string()};
  EnvGuard env({{"CLAUDE_PROJECT_DIR", (dir / "repo" / "src").string()}});
  // The variable set above does not change the hook's folder, only the project name worked out
  // from it.
  EXPECT_EQ(ledger::hook_cwd(in), dir / "plain" / "x");
  // The variable points at `repo/src`, yet the name is `repo`: that folder is also looked up
  // through its git tree.
  EXPECT_EQ(ledger::hook_project(in), "repo");  // outside a git tree, the agent's project folder
  in.cwd = (dir / "repo" / "src").string();
  EnvGuard env2({{"CLAUDE_PROJECT_DIR", (dir / "plain").string()}});
  EXPECT_EQ(ledger::hook_project(in), "repo");  // inside one, the tree wins
  EnvGuard env3({{"CLAUDE_PROJECT_DIR", std::nullopt}});
  in.cwd = (dir / "plain" / "x").string();
  EXPECT_EQ(ledger::hook_project(in), "x");
}

TEST(Projects, RegisterFromRealRepositories) {
  qb::testing::TempDir dir;
  ledger::Ledger l = ledger::open_ledger(dir / "ledger.db");
  make_repo(dir / "app", "git@Host:Team/Tool.git");
  fs::create_directories(dir / "app" / "src");
  // Registering from a subfolder and then from the root must leave one row, named after the root
  // `app` and not `src`.
  ledger::register_project(l, dir / "app" / "src");
  ledger::register_project(l, dir / "app");

  // A second clone under another name, and a linked worktree of the first.
  make_repo(dir / "app-copy", "https://host/team/tool.git");
  // The https url and the `git@Host:` url both reduce to `host/team/tool`, and this shared
  // identity is what relates the two clones.
  ledger::register_project(l, dir / "app-copy");
  git(dir / "app", {"worktree", "add", "-q", (dir / "wt2").string()});
  // Makes sure that git left a pointer file and not a folder, or the next call would not go
  // through the linked worktree case.
  ASSERT_TRUE(fs::is_regular_file(dir / "wt2" / ".git"));
  ledger::register_project(l, dir / "wt2");

  // No repository: nothing written.
  fs::create_directories(dir / "loose");
  ledger::register_project(l, dir / "loose");

  using Row = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(project_rows(l), (std::vector<Row>{{"app", "host/team/tool", "tool"},
                                               {"app-copy", "host/team/tool", "tool"},
                                               {"wt2", "host/team/tool", "tool"}}));
  // The set holds each name registered for the same repository plus its short name `tool`,
  // although no project was registered as `tool`.
  EXPECT_EQ(ledger::related_projects(l, "app"), (std::set<std::string>{"app", "app-copy", "tool", "wt2"}));
  EXPECT_EQ(ledger::related_projects(l, "unknown"), (std::set<std::string>{"unknown"}));
  // Names are compared with case: `App` does not find `app` and is related only to itself.
  EXPECT_EQ(ledger::related_projects(l, "App"), (std::set<std::string>{"App"}));
  EXPECT_EQ(ledger::all_projects(l), (std::map<std::string, std::set<std::string>>{{"host/team/tool", {"app", "app-copy", "wt2"}}}));
}

TEST(Projects, SubmoduleAndConfigRules) {
  qb::testing::TempDir dir;
  ledger::Ledger l = ledger::open_ledger(dir / "ledger.db");
  // A submodule: .git is a file pointing at a git folder without commondir.
  fs::create_directories(dir / "modules" / "lib");
  // Only the first url under `origin` counts: those under `core` and `upstream` are passed over,
  // and so is the second one of origin itself. The `\r\n` endings must not end up in the stored
  // identity.
  qb::testing::write_file(dir / "modules" / "lib" / "config",
                          "[core]\n\turl = git@wrong:x/y\n[remote \"upstream\"]\n\turl = git@up:a/b\n"
                          "[remote \"origin\"]\r\n\tfetch = +refs/heads/*\r\n\turl = git@Host:A/B.git\r\n"
                          "\turl = git@other:c/d\n");
  fs::create_directories(dir / "sub");
  // The relative pointer is resolved from the folder that holds the `.git` file, so it leads to
  // `modules/lib`.
  qb::testing::write_file(dir / "sub" / ".git", "gitdir: ../modules/lib\n");
  ledger::register_project(l, dir / "sub");

  // An origin whose first url is a local path stores nothing, even with a later good url.
  fs::create_directories(dir / "local" / ".git");
  qb::testing::write_file(dir / "local" / ".git" / "config",
                          "[remote \"origin\"]\n\turl = /srv/x.git\n\turl = git@h:o/r\n");
  ledger::register_project(l, dir / "local");
  // A url that follows a later section header does not count.
  fs::create_directories(dir / "later" / ".git");
  qb::testing::write_file(dir / "later" / ".git" / "config",
                          "[remote \"origin\"]\n\tfetch = x\n[branch \"main\"]\n\turl = git@h:o/r\n");
  ledger::register_project(l, dir / "later");
  // Unreadable pointers and section headers with trailing text.
  fs::create_directories(dir / "odd");
  qb::testing::write_file(dir / "odd" / ".git", "not a pointer\n");
  ledger::register_project(l, dir / "odd");
  fs::create_directories(dir / "hdr" / ".git");
  qb::testing::write_file(dir / "hdr" / ".git" / "config", "[remote \"origin\"] # x\n\turl = git@h:o/r\n");
  ledger::register_project(l, dir / "hdr");

  using Row = std::tuple<std::string, std::string, std::string>;
  // Of the five folders registered so far only `sub` has a row; the other four were passed over
  // without an error.
  EXPECT_EQ(project_rows(l), (std::vector<Row>{{"sub", "host/a/b", "b"}}));

  // A worktree whose commondir leads to the shared git folder of another checkout.
  fs::create_directories(dir / "main" / ".git" / "worktrees" / "w");
  qb::testing::write_file(dir / "main" / ".git" / "config", "[remote \"origin\"]\n url=https://h/o/main\n");
  // `../..` counts from the folder of this file, so `main/.git/worktrees/w` leads to `main/.git`,
  // where the config with the url is.
  qb::testing::write_file(dir / "main" / ".git" / "worktrees" / "w" / "commondir", "../..\n");
  fs::create_directories(dir / "w");
  // This pointer is absolute and has no newline at its end, unlike the one in `sub`.
  qb::testing::write_file(dir / "w" / ".git", "gitdir: " + (dir / "main" / ".git" / "worktrees" / "w").string());
  ledger::register_project(l, dir / "w");
  EXPECT_EQ(project_rows(l), (std::vector<Row>{{"sub", "host/a/b", "b"}, {"w", "h/o/main", "main"}}));
}

TEST(Projects, BackfillRunsOnce) {
  qb::testing::TempDir dir;
  ledger::Ledger l = ledger::open_ledger(dir / "ledger.db");
  make_repo(dir / "one", "git@h:o/one.git");
  make_repo(dir / "two", "git@h:o/two.git");
  ledger::queue_session(l, "s1", "/t/1.jsonl", (dir / "one").string());
  // A session marked done without being queued has a row with no folder, which the backfill has to
  // step over.
  ledger::session_done(l, "s0");  // no folder
  ledger::backfill_projects(l);
  // The map is keyed by repository, so its size counts repositories and not project names.
  EXPECT_EQ(ledger::all_projects(l).size(), 1u);
  ledger::queue_session(l, "s2", "/t/2.jsonl", (dir / "two").string());
  // `two` was queued after the first run. The mark `projects_backfilled` makes this second run do
  // nothing, so its repository stays out.
  ledger::backfill_projects(l);
  EXPECT_EQ(ledger::all_projects(l).size(), 1u);
  EXPECT_TRUE(ledger::meta_get(l, "projects_backfilled").has_value());
}

TEST(HookSessions, Queue) {
  qb::testing::TempDir dir;
  ledger::Ledger l = ledger::open_ledger(dir / "ledger.db");
  EXPECT_TRUE(ledger::pending_sessions(l).empty());
  ledger::queue_session(l, "a", "/t/a1", "/w");
  // Moves the time far into the past, so the check below sees the update even when both calls fall
  // within the same second.
  l.db().execute("UPDATE sessions SET updated_at = '2000-01-01T00:00:00Z'");
  // Queueing a pending session again replaces its transcript and folder in the same row.
  ledger::queue_session(l, "a", "/t/a2", "/w2");
  auto list = ledger::pending_sessions(l);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].transcript, "/t/a2");
  EXPECT_EQ(list[0].cwd, "/w2");
  EXPECT_GT(list[0].updated_at, "2000-01-01T00:00:00Z");

  ledger::session_done(l, "b");
  EXPECT_TRUE(ledger::session_is_done(l, "b"));
  // `then` is no time at all; a write to this row by the next call would replace it and show up
  // below.
  l.db().execute("UPDATE sessions SET updated_at = 'then' WHERE id = 'b'");
  // A finished session is not reopened: state, time and the missing transcript all stay as they
  // were.
  ledger::queue_session(l, "b", "/t/b", "/w");
  EXPECT_TRUE(ledger::session_is_done(l, "b"));
  Stmt st(l.db(), "SELECT updated_at, transcript IS NULL FROM sessions WHERE id = 'b'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "then");
  EXPECT_EQ(st.int64(1), 1);

  ledger::session_done(l, "a");
  EXPECT_TRUE(ledger::pending_sessions(l).empty());
  // These rows leave transcript and folder NULL, which are read back as empty strings. `n` must
  // come first because 1999 is the older time; by id `m` would lead.
  l.db().execute("INSERT INTO sessions (id, state, updated_at) VALUES ('n', 'pending', '1999')");
  l.db().execute("INSERT INTO sessions (id, state, updated_at) VALUES ('m', 'pending', '2001')");
  list = ledger::pending_sessions(l);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "n");
  EXPECT_EQ(list[0].transcript, "");
  EXPECT_EQ(list[0].cwd, "");
  EXPECT_FALSE(ledger::session_is_done(l, "n"));
  EXPECT_FALSE(ledger::session_is_done(l, "zzz"));
}

}  // namespace
}  // namespace qb::memory::test
