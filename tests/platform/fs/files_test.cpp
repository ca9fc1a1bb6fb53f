// Atomic file replacement and flock lock files, with real files and a second process.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "testing/own_tasks.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb {
namespace {
namespace fs = std::filesystem;
using qb::testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicWrite, ReplacesWholeAndKeepsMode) {
  TempDir dir;
  fs::path file = dir / "config.toml";
  write_file_atomic(file, "one");
  EXPECT_EQ(read_file(file), "one");
  chmod(file.c_str(), 0640);
  write_file_atomic(file, "two");
  EXPECT_EQ(read_file(file), "two");
  EXPECT_EQ(mode_of(file), 0640u);
  write_file_atomic(file, "secret", fs::perms(0600));
  EXPECT_EQ(mode_of(file), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemporary) {
  for (bool flushed : {true, false}) {
    SCOPED_TRACE(flushed);
    TempDir dir;
    fs::path target = dir / "taken";
    fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
    EXPECT_THROW(flushed ? write_file_atomic(target, "new") : write_file_atomic_unflushed(target, "new"), Error);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(AtomicWrite, AnUnflushedWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  fs::path file = dir / "replica.index";
  write_file_atomic_unflushed(file, "one");
  write_file_atomic_unflushed(file, "two");
  EXPECT_EQ(read_file(file), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, ABatchShowsNothingUntilItsCommitAndLeavesNoTemporaries) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  fs::path kept = dir / "kept.txt";
  write_file_atomic(kept, "old");
  chmod(kept.c_str(), 0640);
  {
    AtomicFileBatch batch;
    batch.add(kept, "new");
    batch.add(dir / "sub" / "fresh.txt", "fresh");
    EXPECT_EQ(batch.size(), 2u);
    EXPECT_EQ(read_file(kept), "old");  // readers still see the old file
    EXPECT_FALSE(fs::exists(dir / "sub" / "fresh.txt"));
    batch.commit();
    EXPECT_EQ(batch.size(), 0u);
  }
  EXPECT_EQ(read_file(kept), "new");
  EXPECT_EQ(mode_of(kept), 0640u);
  EXPECT_EQ(read_file(dir / "sub" / "fresh.txt"), "fresh");
  {
    AtomicFileBatch abandoned;
    abandoned.add(kept, "never");
  }
  EXPECT_EQ(read_file(kept), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 1);
}

// In a folder that holds files already, each file is looked up: one that is there is written to a
// temporary file beside it and keeps its mode; one that is not has no name until the commit and
// gets a new file's mode, and what came to its name in the meantime is replaced.
TEST(AtomicWrite, ABatchWritesTheFilesThatAreNotThereWithoutAName) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  TempDir dir;
  const fs::path kept = dir / "kept.txt", fresh = dir / "fresh.txt", raced = dir / "raced.txt";
  qb::testing::write_file(kept, "old");
  chmod(kept.c_str(), 0640);
  {
    AtomicFileBatch batch;
    for (const fs::path& p : {kept, fresh, raced}) batch.add(p, p.stem().string());
    qb::testing::write_file(raced, "came meanwhile");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(names[0].starts_with(".kept.txt.") && names[0].ends_with(".tmp")) << names[0];
    EXPECT_EQ(names[1], "kept.txt");
    EXPECT_EQ(names[2], "raced.txt");
    batch.commit();
  }
  for (const fs::path& p : {kept, fresh, raced}) EXPECT_EQ(read_file(p), p.stem().string());
  EXPECT_EQ(mode_of(kept), 0640u);
  EXPECT_EQ(mode_of(fresh), 0666u & ~mask);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// Many small files in several folders go to the disk by flushes side by side: every file still
// lands whole, an old one replaced, and no temporary stays.
TEST(AtomicWrite, ABatchOfManySmallFilesInSeveralFoldersLandsWhole) {
  TempDir dir;
  for (const char* folder : {"a", "b", "c"}) fs::create_directories(dir / folder);
  write_file_atomic(dir / "a" / "f0.txt", "old");
  std::map<fs::path, std::string> files;
  for (int i = 0; i < 30; ++i)
    files[dir / std::string(1, static_cast<char>('a' + i % 3)) / ("f" + std::to_string(i) + ".txt")] =
        "file " + std::to_string(i);
  AtomicFileBatch batch;
  for (const auto& [path, text] : files) batch.add(path, text);
  batch.commit();
  EXPECT_EQ(batch.size(), 0u);
  for (const auto& [path, text] : files) EXPECT_EQ(read_file(path), text);
  for (const char* folder : {"a", "b", "c"})
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / folder), fs::directory_iterator()), 10);
}

// flush_files over few files (the caller's thread alone) and many (side by side): each file's
// data is flushed, each is handed on in order once flushed, and the first file that cannot be
// flushed ends the run, named with its error, whichever thread met it.
TEST(AtomicWrite, FlushingFilesNamesTheFirstThatFailed) {
  TempDir dir;
  for (size_t count : {3u, 100u}) {
    SCOPED_TRACE(count);
    std::vector<UniqueFd> files;
    std::vector<int> fds;
    for (size_t i = 0; i < count; ++i) {
      files.emplace_back(::open((dir / fmt::format("f{}_{}", count, i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(files.back());
      ASSERT_EQ(::write(files.back().get(), "x", 1), 1);
      fds.push_back(files.back().get());
    }
    EXPECT_FALSE(flush_files(fds));
    const size_t last = count - 1, bad = count / 2;
    fds[last] = -1;
    fds[bad] = -1;
    std::vector<size_t> handed;
    const auto failed = flush_files(fds, Flush::data, [&](size_t i) { handed.push_back(i); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->index, bad);
    EXPECT_EQ(failed->error, EBADF);
    std::vector<size_t> before(bad);
    std::iota(before.begin(), before.end(), size_t{0});
    EXPECT_EQ(handed, before);  // in order, up to the one that failed
  }
  EXPECT_FALSE(flush_files({}));
}

// One batch taking in files round after round, as a pull's committer does, each round committed
// with its folders' syncs left for later (few files flushed on the caller's thread, many side by
// side): each round's files are in place, whole, once its commit returns, an old file of an
// earlier round is replaced, and no temporary stays once the last renames are synced.
TEST(AtomicWrite, ABatchCommittedRoundByRoundWithLaterSyncsLandsEveryRound) {
  TempDir dir;
  for (const char* folder : {"a", "b"}) fs::create_directories(dir / folder);
  std::map<fs::path, std::string> landed;
  AtomicFileBatch committing;
  int n = 0;
  for (int round_files : {3, 20, 5}) {
    AtomicFileBatch round;
    std::map<fs::path, std::string> files;
    for (int i = 0; i < round_files; ++i, ++n)
      files[dir / (n % 2 ? "a" : "b") / fmt::format("f{}.txt", n % 24)] = fmt::format("file {}", n);
    for (const auto& [path, text] : files)
      round.add(path, text, landed.contains(path) ? AtomicFileBatch::Target::any : AtomicFileBatch::Target::new_file);
    committing.absorb(std::move(round));
    committing.commit(AtomicFileBatch::Renames::later);
    EXPECT_EQ(committing.size(), 0u);
    for (const auto& [path, text] : files) {
      EXPECT_EQ(read_file(path), text);
      landed[path] = text;
    }
  }
  committing.sync_renamed();
  for (const auto& [path, text] : landed) EXPECT_EQ(read_file(path), text);
  for (const char* folder : {"a", "b"})
    for (const auto& entry : fs::directory_iterator(dir / folder))
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  EXPECT_EQ(landed.size(), 24u);
}

// Files added as new to a folder just made have no name until their commit: the folder shows
// nothing before it and nothing but the files after it, each with a new file's mode. What came to
// a name in the meantime is replaced as a rename replaces it, or, where it cannot be (a folder
// with files in it), fails the commit with the file's path, leaving nothing behind.
TEST(AtomicWrite, NewFilesHaveNoNameUntilTheirCommit) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  enum class InTheWay { nothing, a_file, a_full_folder };
  for (InTheWay in_the_way : {InTheWay::nothing, InTheWay::a_file, InTheWay::a_full_folder}) {
    SCOPED_TRACE(static_cast<int>(in_the_way));
    TempDir dir;
    const fs::path folder = dir / "made";
    fs::create_directories(folder);
    {
      AtomicFileBatch batch;
      for (int i = 0; i < 12; ++i) batch.add(folder / fmt::format("f{}.txt", i), fmt::format("file {}", i),
                                             AtomicFileBatch::Target::new_file);
      EXPECT_TRUE(fs::is_empty(folder));
      if (in_the_way == InTheWay::a_file) qb::testing::write_file(folder / "f3.txt", "someone else's");
      if (in_the_way == InTheWay::a_full_folder) fs::create_directories(folder / "f3.txt" / "inside");
      if (in_the_way == InTheWay::a_full_folder) {
        try {
          batch.commit();
          ADD_FAILURE() << "the commit went through";
        } catch (const Error& e) {
          EXPECT_EQ(e.message(), "writing " + (folder / "f3.txt").string());
        }
      } else {
        batch.commit();
      }
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Where the commit failed: the files before f3.txt, and the folder in its way.
    std::vector<std::string> expected;
    for (int i = 0; i < (in_the_way == InTheWay::a_full_folder ? 4 : 12); ++i) expected.push_back(fmt::format("f{}.txt", i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (int i = 0; i < 12; ++i) {
      const fs::path path = folder / fmt::format("f{}.txt", i);
      if (in_the_way == InTheWay::a_full_folder && i >= 3) continue;
      EXPECT_EQ(read_file(path), fmt::format("file {}", i));
      EXPECT_EQ(mode_of(path), 0666u & ~mask);
    }
    if (in_the_way == InTheWay::a_full_folder) { EXPECT_TRUE(fs::is_directory(folder / "f3.txt" / "inside")); }
  }
  TempDir dir;
  {
    AtomicFileBatch abandoned;
    abandoned.add(dir / "never.txt", "never", AtomicFileBatch::Target::new_file);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A file of a large batch that cannot be renamed into place fails the commit with its path, and
// the files after it stay unwritten: every file of the batch is then whole or absent, and no
// temporary outlives the batch.
TEST(AtomicWrite, ABatchWhoseRenameFailsInOneFolderLeavesEachFileWholeOrAbsent) {
  TempDir dir;
  for (const char* folder : {"a", "b", "c", "d"}) fs::create_directories(dir / folder);
  fs::create_directories(dir / "b" / "f5.txt" / "inside");  // a non-empty folder is not replaced
  const auto path_of = [&](int i) { return dir / std::string(1, static_cast<char>('a' + i / 10)) / fmt::format("f{}.txt", i % 10); };
  {
    AtomicFileBatch batch;
    for (int i = 0; i < 40; ++i) batch.add(path_of(i), "file " + std::to_string(i));
    try {
      batch.commit();
      ADD_FAILURE() << "the commit went through";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "writing " + path_of(15).string());
    }
  }
  for (int i = 10; i < 15; ++i) EXPECT_EQ(read_file(path_of(i)), "file " + std::to_string(i));
  EXPECT_TRUE(fs::is_directory(dir / "b" / "f5.txt" / "inside"));
  for (int i = 16; i < 20; ++i) EXPECT_FALSE(fs::exists(path_of(i)));
  for (int i = 0; i < 40; ++i)
    if (i / 10 != 1 && fs::exists(path_of(i))) { EXPECT_EQ(read_file(path_of(i)), "file " + std::to_string(i)); }
  for (const char* folder : {"a", "b", "c", "d"})
    for (const auto& entry : fs::directory_iterator(dir / folder))
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

TEST(AtomicWrite, ErrorsNameThePath) {
  TempDir dir;
  for (bool flushed : {true, false}) {
    SCOPED_TRACE(flushed);
    try {
      if (flushed) write_file_atomic(dir / "missing" / "f", "x");
      else write_file_atomic_unflushed(dir / "missing" / "f", "x");
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "writing " + (dir / "missing" / "f").string());
      EXPECT_EQ(e.causes().at(0), "No such file or directory (os error 2)");
    }
  }
  EXPECT_FALSE(read_file_if_exists(dir / "nothing").has_value());
}

// The temporary files of `file` in its folder, by name, sorted.
std::vector<std::string> temporaries_of(const fs::path& file) {
  std::string prefix = "." + file.filename().string() + ".";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() + 4 && name.substr(name.size() - 4) == ".tmp")
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Holds a flock on `path` as a live writer holds its temporary file (from an open of its own, so
// the writer's attempt in this process is refused as another process's would be).
struct HeldFile {
  explicit HeldFile(const fs::path& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldFile() { ::close(fd); }
  int fd;
};

TEST(AtomicWrite, RemovesTemporariesOfTheSameFileThatNoWriterHolds) {
  TempDir dir;
  fs::path file = dir / "config.toml";
  qb::testing::write_file(file, "old");
  for (const char* name : {".config.toml.0123456789ab.tmp", ".config.toml.ffffffffffff.tmp"})
    qb::testing::write_file(dir / name, "relay_token = 'left by a writer that was killed'");
  // Not temporaries of config.toml as the writer names them.
  const std::vector<std::string> others = {".config.toml.0123456789AB.tmp", ".config.toml.backup.tmp",
                                           ".config.toml.0123456789ab.tmp.old", ".other.toml.0123456789ab.tmp",
                                           "config.toml.0123456789ab.tmp"};
  for (const auto& name : others) qb::testing::write_file(dir / name, "kept");
  HeldFile live(dir / ".config.toml.aaaaaaaaaaaa.tmp");

  write_file_atomic(file, "new");
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(temporaries_of(file), (std::vector<std::string>{".config.toml.0123456789AB.tmp", ".config.toml.aaaaaaaaaaaa.tmp",
                                                            ".config.toml.backup.tmp"}));
  for (const auto& name : others) EXPECT_EQ(read_file(dir / name), "kept") << name;
}

// Stale temporaries of the files a caller names, however many dots the names hold, go; a writer's
// that is still held, those of other files, and whatever only looks like one stay.
TEST(AtomicWrite, RemovesTheStaleTemporariesOfTheFilesAskedFor) {
  TempDir dir;
  struct Case {
    std::string entry;
    bool goes;
  };
  const std::vector<Case> cases = {
      {".a.txt.0123456789ab.tmp", true},
      {".2026.backup.v2.ffffffffffff.tmp", true},
      {".a.txt.aaaaaaaaaaaa.tmp", false},  // held below, as a live writer holds it
      {".b.txt.0123456789ab.tmp", false},  // not asked for
      {".a.txt.0123456789AB.tmp", false},
      {".a.txt.0123456789a.tmp", false},
      {".a.txt0123456789ab.tmp", false},
      {"a.txt.0123456789ab.tmp", false},
      {"..0123456789ab.tmp", false},
  };
  for (const Case& c : cases) qb::testing::write_file(dir / c.entry, "left");
  fs::create_directories(dir / ".a.txt.bbbbbbbbbbbb.tmp" / "inside");
  fs::create_symlink(dir / "a.txt", dir / ".a.txt.cccccccccccc.tmp");
  HeldFile live(dir / ".a.txt.aaaaaaaaaaaa.tmp");
  std::vector<std::string> asked;
  remove_stale_temporaries(dir.path(), [&](std::string_view name) {
    asked.emplace_back(name);
    return name == "a.txt" || name == "2026.backup.v2";
  });
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.entry), !c.goes) << c.entry;
  EXPECT_TRUE(fs::is_directory(dir / ".a.txt.bbbbbbbbbbbb.tmp" / "inside"));
  EXPECT_TRUE(fs::is_symlink(dir / ".a.txt.cccccccccccc.tmp"));
  // Only names in the temporaries' form are offered.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"2026.backup.v2", "a.txt", "a.txt", "a.txt", "a.txt", "b.txt"}));
}

TEST(AtomicWrite, ABatchRemovesTheStaleTemporariesOfItsFilesOncePerFolderAtTheCommit) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  const fs::path a = dir / "a.txt", b = dir / "b.txt", c = dir / "sub" / "c.txt";
  for (const fs::path& p : {a, b, c})
    qb::testing::write_file(p.parent_path() / ("." + p.filename().string() + ".0123456789ab.tmp"), "left");
  qb::testing::write_file(dir / ".other.txt.0123456789ab.tmp", "not this batch's");
  HeldFile live(dir / ".a.txt.aaaaaaaaaaaa.tmp");
  AtomicFileBatch batch;
  for (const fs::path& p : {a, b, c}) batch.add(p, p.filename().string());
  batch.commit();
  for (const fs::path& p : {a, b, c}) EXPECT_EQ(read_file(p), p.filename().string());
  EXPECT_EQ(temporaries_of(a), std::vector<std::string>{".a.txt.aaaaaaaaaaaa.tmp"});
  EXPECT_TRUE(temporaries_of(b).empty());
  EXPECT_TRUE(temporaries_of(c).empty());
  EXPECT_EQ(read_file(dir / ".other.txt.0123456789ab.tmp"), "not this batch's");
}

// A child process replacing `file` with `contents`, stopped while its temporary file is there
// and locked, that is before its rename; nothing when it finished before it could be stopped.
// The child leads a process group of its own: a stopped process in the group of the test runner,
// which may have no parent outside the group, makes the kernel hang up the whole group (the test
// and every other test in it) when any member of that group exits.
std::optional<pid_t> writer_stopped_mid_write(const fs::path& file, const std::string& contents) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    try {
      write_file_atomic(file, contents);
      ::_exit(0);
    } catch (...) {
      ::_exit(1);
    }
  }
  ::setpgid(pid, pid);  // before any stop, whichever of the two runs first
  for (;;) {
    for (const auto& name : temporaries_of(file)) {
      fs::path temp = file.parent_path() / name;
      int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
      bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (fd >= 0) ::close(fd);
      if (!held) continue;
      ::kill(pid, SIGSTOP);
      int status = 0;
      ::waitpid(pid, &status, WUNTRACED);
      if (WIFSTOPPED(status) && fs::exists(temp)) return pid;
      ::kill(pid, SIGCONT);
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
  }
}

TEST(AtomicWrite, TemporaryOfAWriterKilledMidWriteGoesWithTheNextWrite) {
  TempDir dir;
  fs::path file = dir / "config.toml";
  qb::testing::write_file(file, "old");
  const std::string contents(64 << 20, 't');
  std::optional<pid_t> writer;
  for (int attempt = 0; attempt < 20 && !writer; ++attempt) {
    qb::testing::write_file(file, "old");
    writer = writer_stopped_mid_write(file, contents);
  }
  ASSERT_TRUE(writer) << "the writer always finished before it could be stopped";
  ::kill(*writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(*writer, &status, 0), *writer);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(temporaries_of(file).size(), 1u);
  EXPECT_EQ(read_file(file), "old");

  write_file_atomic(file, "new");
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(temporaries_of(file), std::vector<std::string>{});
}

TEST(AtomicWrite, LiveWritersTemporarySurvivesAnotherWrite) {
  TempDir dir;
  fs::path file = dir / "config.toml";
  const std::string contents(64 << 20, 'c');
  std::optional<pid_t> writer;
  for (int attempt = 0; attempt < 20 && !writer; ++attempt) writer = writer_stopped_mid_write(file, contents);
  ASSERT_TRUE(writer) << "the writer always finished before it could be stopped";
  std::vector<std::string> its_temporary = temporaries_of(file);
  ASSERT_EQ(its_temporary.size(), 1u);

  write_file_atomic(file, "from the other writer");
  EXPECT_EQ(read_file(file), "from the other writer");
  EXPECT_EQ(temporaries_of(file), its_temporary);

  ::kill(*writer, SIGCONT);
  int status = 0;
  ASSERT_EQ(::waitpid(*writer, &status, 0), *writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(file).size(), contents.size());  // the later rename wins
  EXPECT_EQ(temporaries_of(file), std::vector<std::string>{});
}

TEST(AtomicWrite, WritersOfOneFileAtOnceNeverRemoveEachOthersTemporaries) {
  TempDir dir;
  fs::path file = dir / "sessions.json";
  std::vector<pid_t> writers;
  for (int w = 0; w < 4; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      try {
        for (int i = 0; i < 300; ++i) write_file_atomic(file, std::string(1000 + w, 'a' + static_cast<char>(w)));
        ::_exit(0);
      } catch (...) {
        ::_exit(1);
      }
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
  }
  EXPECT_EQ(temporaries_of(file), std::vector<std::string>{});
}

// Budgets around a file of three lines; the partial first line of a cut read is dropped.
TEST(FileTail, ReadsTheLastBytesFromALineStart) {
  TempDir dir;
  const fs::path file = dir.path() / "t.jsonl";
  write_file_atomic(file, "one\ntwo\nthree\n");  // 14 bytes
  struct Case {
    uint64_t budget;
    const char* bytes;
    bool cut;
  };
  for (const Case& c : {Case{14, "one\ntwo\nthree\n", false}, Case{100, "one\ntwo\nthree\n", false},
                        Case{10, "three\n", true}, Case{11, "two\nthree\n", true}, Case{3, "", true},
                        Case{0, "", true}}) {
    auto tail = read_file_tail(file, c.budget);
    ASSERT_TRUE(tail) << c.budget;
    EXPECT_EQ(tail->bytes, c.bytes) << c.budget;
    EXPECT_EQ(tail->cut, c.cut) << c.budget;
  }
  write_file_atomic(dir.path() / "one-line", "abcdef");  // no line feed: all of it is kept
  EXPECT_EQ(read_file_tail(dir.path() / "one-line", 4)->bytes, "cdef");
  EXPECT_FALSE(read_file_tail(dir.path() / "missing", 10));
  EXPECT_FALSE(read_file_tail(dir.path(), 10));
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_file_tail(dir.path() / "fifo", 10));  // returns at once, never waits for a writer
}

// Paths that name no regular file are refused at the open, at once (a FIFO nobody writes to
// included), with the path and the reason.
TEST(RegularFile, RefusesAnythingButARegularFileWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const fs::path socket_path = dir / "socket";
  qb::testing::ListeningSocket listener(socket_path);
  fs::create_symlink("/dev/zero", dir / "link-to-zero");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "fifo", "not a regular file"},
      {socket_path, "No such device or address (os error 6)"},  // sockets cannot be opened at all
      {dir.path(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir / "link-to-zero", "not a regular file"},
      {dir / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& [path, cause] : cases) {
    try {
      RegularFile::open(path);
      ADD_FAILURE() << path << " was opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "reading " + path.string());
      EXPECT_EQ(e.causes(), std::vector<std::string>{cause}) << path;
    }
    EXPECT_FALSE(read_file_tail(path, 10)) << path;
  }
}

// A file far larger than memory (sparse) is opened and read only where asked.
TEST(RegularFile, ReadsOnlyWhatIsAskedOfAHugeFile) {
  TempDir dir;
  const fs::path file = dir / "huge";
  const uint64_t size = uint64_t{64} << 30;
  {
    UniqueFd fd{::open(file.c_str(), O_WRONLY | O_CREAT, 0600)};
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size - 6)), 0);
    ASSERT_EQ(::pwrite(fd.get(), "x\nend\n", 6, static_cast<off_t>(size - 6)), 6);
  }
  RegularFile opened = RegularFile::open(file);
  EXPECT_EQ(opened.size(), size);
  EXPECT_EQ(opened.read_at(size - 4, 1 << 20), "end\n");
  EXPECT_EQ(opened.read_at(size + 10, 5), "");
  EXPECT_EQ(opened.read_at(0, 3), std::string(3, '\0'));
  const FileTail tail = opened.tail(4096);
  EXPECT_TRUE(tail.cut);
  EXPECT_EQ(tail.bytes, "end\n");
}

TEST(LockFile, OneHolderEvenWithinAProcess) {
  TempDir dir;
  auto first = LockFile::try_lock(dir / "app.lock");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(LockFile::try_lock(dir / "app.lock").has_value());
  first.reset();
  EXPECT_TRUE(LockFile::try_lock(dir / "app.lock").has_value());
}

TEST(LockFile, WaitsForAnotherProcessUpToTheLimit) {
  TempDir dir;
  fs::path lock = dir / "lock";
  // flock(1) holds the lock in another process until the file `release` appears.
  const fs::path release = dir / "release";
  std::thread holder([&] {
    qb::testing::run_process({"flock", lock.string(), "sh", "-c", "until [ -e \"$0\" ]; do sleep 0.01; done", release.string()});
  });
  if (!qb::testing::poll_until([&] { return fs::exists(lock) && !LockFile::try_lock(lock).has_value(); })) {
    qb::testing::write_file(release, "");
    holder.join();
    FAIL() << "flock did not take the lock";
  }
  using std::chrono::milliseconds;
  try {
    LockFile::lock(lock, milliseconds(20), milliseconds(100), "the team is busy; try again");
    ADD_FAILURE() << "took a held lock";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "the team is busy; try again");
  }
  // Let go once the waiter below pauses between its tries.
  const pid_t waiter = ::gettid();
  std::thread releaser([&] {
    EXPECT_TRUE(qb::testing::poll_until([&] { return qb::testing::thread_pausing(waiter); }));
    qb::testing::write_file(release, "");
  });
  EXPECT_NO_THROW(LockFile::lock(lock, milliseconds(20), milliseconds(5000), "busy"));
  releaser.join();
  holder.join();
}

}  // namespace
}  // namespace qb
