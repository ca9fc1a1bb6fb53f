// What a short `qb add` syncs to disk, seen with strace: the store's first commit in a new folder
// also syncs the folder (so the new log's name survives a power cut); later commits sync their
// log frames only, once, and nothing else.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "cli/commands/commands_support.hpp"

namespace qb::cli::commands {
namespace {

// The files `qb args` synced, in order, named relative to the data folder ("." for the folder);
// a file without a name is "{its folder}/(unnamed)", so that its flush is not taken for the
// folder's.
std::vector<std::string> synced_files(const QbHome& home, const std::vector<std::string>& args) {
  TempDir trace_dir;
  const std::filesystem::path trace = trace_dir.path() / "trace";
  std::vector<std::string> argv{"strace", "-f", "-qq", "-e", "trace=openat,fsync,fdatasync,sync_file_range",
                                "-o", trace.string(), qb::testing::qb_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.cwd = home.work();
  options.env.emplace("QUILLBARROW_HOME", home.path().string());
  options.env.emplace("HOME", (home.path() / "user").string());
  ProcessResult r = qb::testing::run_process(argv, options);
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> open_files;  // descriptor -> path
  std::vector<std::string> synced;
  static const std::regex opened(R"re(openat\([^"]*"([^"]*)".*\) = (\d+)$)re");
  static const std::regex sync(R"re((fsync|fdatasync|sync_file_range)\((\d+))re");
  std::istringstream lines(qb::testing::read_file(trace));
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, opened)) {
      open_files[m[2]] = line.find("O_TMPFILE") == std::string::npos ? m[1].str() : m[1].str() + "/(unnamed)";
    } else if (std::regex_search(line, m, sync)) {
      std::filesystem::path path = open_files[m[2]];
      synced.push_back(path == home.path() ? "." : path.lexically_relative(home.path()).string());
    }
  }
  return synced;
}

TEST(CommandsDurability, AnAddSyncsItsLogOnceAndTheFolderOnlyWhenTheLogIsNew) {
  if (qb::testing::run_process({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  QbHome home;
  std::vector<std::string> first = synced_files(home, {"add", "first goal"});
  EXPECT_NE(std::find(first.begin(), first.end(), "."), first.end()) << "a new store's folder is synced";
  EXPECT_EQ(synced_files(home, {"add", "second goal"}), (std::vector<std::string>{"quillbarrow.db-wal"}));
  EXPECT_EQ(synced_files(home, {"add", "third goal"}), (std::vector<std::string>{"quillbarrow.db-wal"}));
  EXPECT_EQ(home.sql("SELECT title FROM goals ORDER BY created_at, title"), "first goal\nsecond goal\nthird goal\n");
}

// A pull into folders that are not there yet: the files' folder is synced after the renames, and
// the parent of every folder the pull made, so that the folders' names survive a power cut too.
TEST(CommandsDurability, APullSyncsTheFoldersItMade) {
  if (qb::testing::run_process({"strace", "-V"}).status != 0) GTEST_SKIP() << "strace is not installed";
  QbHome home;
  const std::filesystem::path docs = home.path() / "user" / "docs";
  qb::testing::write_file(docs / "notes" / "guide.md", "# Guide\nrotate the keys monthly\n");
  auto added = home.qb({"library", "add", docs.string()});
  ASSERT_EQ(added.status, 0) << added.err;
  std::vector<std::string> synced = synced_files(home, {"library", "pull", "docs", (home.path() / "out" / "new").string()});
  for (const char* folder : {".", "out", "out/new", "out/new/notes"})
    EXPECT_NE(std::find(synced.begin(), synced.end(), folder), synced.end()) << folder << " is not synced";
  EXPECT_EQ(qb::testing::read_file(home.path() / "out" / "new" / "notes" / "guide.md"), "# Guide\nrotate the keys monthly\n");
}

}  // namespace
}  // namespace qb::cli::commands
