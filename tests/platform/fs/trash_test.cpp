// Moving to the Trash, with `gio trash` as the oracle: the same items trashed by both into two
// private homes (and, where the test may mount file systems, into two file systems of their own)
// must leave the same Trash folders, names, modes and records, dates aside.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/trash.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Makes the same items under `root`: files, a folder with content, a link to nothing, names
// with dots, hidden names and bytes that the record must encode. Returns their paths.
std::vector<fs::path> make_items(const fs::path& root) {
  fs::create_directories(root / "dir" / "inner");
  testing::write_file(root / "dir" / "inner" / "f", "deep");
  testing::write_file(root / "a.txt", "a");
  testing::write_file(root / "a.b.c", "abc");
  testing::write_file(root / ".bashrc", "rc");
  testing::write_file(root / "noext", "n");
  testing::write_file(root / "we ird%#\xC3\xBC[1]+&=~'!@$;,?\t.tar.gz", "w");
  fs::create_symlink("nowhere", root / "lnk");
  std::vector<fs::path> items;
  for (const char* name : {"dir", "a.txt", "a.b.c", ".bashrc", "noext", "lnk"}) items.push_back(root / name);
  items.push_back(root / "we ird%#\xC3\xBC[1]+&=~'!@$;,?\t.tar.gz");
  return items;
}

// A Trash folder as text: each entry with its kind and mode; records with the date masked and
// `root` written as <root>; file contents.
std::map<std::string, std::string> snapshot(const fs::path& trash, const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(trash); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    std::string rel = it->path().lexically_relative(trash).generic_string();
    std::string mode = fmt::format("{:o}", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link to " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "folder " + mode;
    } else {
      std::string text = testing::read_file(it->path());
      if (size_t at = text.find("Path=" + root); at != std::string::npos) text.replace(at + 5, root.size(), "<root>");
      if (size_t at = text.find("DeletionDate="); at != std::string::npos)
        text.replace(at + 13, text.find('\n', at) - at - 13, "<date>");
      out[rel] = "file " + mode + " " + text;
    }
  }
  return out;
}

void gio_trash(const std::vector<fs::path>& items, std::map<std::string, std::optional<std::string>> env) {
  std::vector<std::string> argv{"gio", "trash"};
  for (const auto& item : items) argv.push_back(item.string());
  testing::ProcessOptions options;
  options.env = std::move(env);
  options.env["GIO_USE_VFS"] = "local";  // gio itself, even where a desktop's file daemons are installed
  auto r = testing::run_process(argv, options);
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string local_now_text() {
  time_t t = ::time(nullptr);
  struct tm local;
  ::localtime_r(&t, &local);
  char text[32];
  ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

TEST(Trash, HomeTrashAsGioMakesIt) {
  TempDir ours, theirs;
  for (bool xdg : {false, true}) {
    SCOPED_TRACE(xdg ? "XDG_DATA_HOME set" : "XDG_DATA_HOME unset");
    const std::string run = xdg ? "xdg" : "default";
    auto data_home = [&](const TempDir& home) -> std::optional<std::string> {
      if (!xdg) return std::nullopt;
      return (home.path() / "data-home").string();
    };
    // The time zone is read again once the variables are set and once they are back.
    struct ReadTimeZone {
      ~ReadTimeZone() { ::tzset(); }
    } read_time_zone;
    ScopedEnv env;
    env.set("HOME", ours.path().string()).set("XDG_DATA_HOME", data_home(ours)).set("TZ", "Asia/Kolkata");
    ::tzset();
    // Twice, so that the second round meets every name taken.
    for (int round = 0; round < 2; ++round) {
      move_to_trash(make_items(ours / run));
      gio_trash(make_items(theirs / run), {{"HOME", theirs.path().string()}, {"XDG_DATA_HOME", data_home(theirs)}});
    }
    fs::path our_trash = xdg ? ours / "data-home" / "Trash" : ours / ".local" / "share" / "Trash";
    fs::path their_trash = xdg ? theirs / "data-home" / "Trash" : theirs / ".local" / "share" / "Trash";
    auto mine = snapshot(our_trash, ours.path().string());
    EXPECT_EQ(mine, snapshot(their_trash, theirs.path().string()));
    EXPECT_TRUE(mine.count("files/a.2.txt") && mine.count("files/.2.bashrc") && mine.count("files/noext.2") &&
                mine.count("files/a.2.b.c") && mine.count("files/dir.2/inner/f"));
    EXPECT_TRUE(fs::is_empty(ours / run));

    // A whole record: the local time of the deletion to the second.
    std::string record = testing::read_file(our_trash / "info" / "we ird%#\xC3\xBC[1]+&=~'!@$;,?\t.tar.gz.trashinfo");
    std::string date = record.substr(record.find("DeletionDate=") + 13, 19);
    EXPECT_EQ(record, "[Trash Info]\nPath=" + (ours / run).string() +
                          "/we%20ird%25%23%C3%BC%5B1%5D%2B%26%3D~%27%21%40%24%3B%2C%3F%09.tar.gz\nDeletionDate=" + date +
                          "\n");
    EXPECT_LE(date, local_now_text());
    EXPECT_GE(date.substr(0, 13), local_now_text().substr(0, 13));  // the same local hour (give or take its turn)
  }
}

// Several items: the first that fails stops the request, those before it stay in the Trash.
TEST(Trash, StopsAtTheFirstFailure) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string()).set("XDG_DATA_HOME", std::nullopt);
  testing::write_file(home / "one", "1");
  testing::write_file(home / "three", "3");
  try {
    move_to_trash({home / "one", home / "two", home / "three"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "trashing " + (home / "two").string());
    EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  }
  fs::path trash = home / ".local" / "share" / "Trash";
  EXPECT_TRUE(fs::exists(trash / "files" / "one"));
  EXPECT_TRUE(fs::exists(trash / "info" / "one.trashinfo"));
  EXPECT_FALSE(fs::exists(trash / "info" / "two.trashinfo"));
  EXPECT_TRUE(fs::exists(home / "three"));
}

// Something left in files/ without its record keeps its name: the item takes the next one.
TEST(Trash, NeverReplacesWhatIsInTheTrash) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string()).set("XDG_DATA_HOME", std::nullopt);
  fs::path trash = home / ".local" / "share" / "Trash";
  fs::create_directories(trash / "files");
  testing::write_file(trash / "files" / "a.txt", "left over");
  testing::write_file(home / "a.txt", "new");
  move_to_trash({home / "a.txt"});
  EXPECT_EQ(testing::read_file(trash / "files" / "a.txt"), "left over");
  EXPECT_FALSE(fs::exists(trash / "info" / "a.txt.trashinfo"));
  EXPECT_EQ(testing::read_file(trash / "files" / "a.2.txt"), "new");
  EXPECT_TRUE(fs::exists(trash / "info" / "a.2.txt.trashinfo"));
}

// File systems of the test's own, mounted in a mount namespace private to this test process (so
// nothing is seen outside it, and everything goes when it ends). Needs root and loop devices.
class OtherFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  }
  // Mounts a fresh ext4 file system (or a tmpfs) on a new folder and returns that folder.
  std::optional<fs::path> mount_new(const std::string& name, bool tmpfs = false) {
    fs::path point = dir / name;
    fs::create_directories(point);
    if (tmpfs) {
      if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=4m") != 0) return std::nullopt;
      return point;
    }
    fs::path image = dir / (name + ".img");
    auto mkfs = testing::run_process({"mkfs.ext4", "-q", "-F", image.string(), "4M"});
    if (mkfs.status != 0) return std::nullopt;
    auto mount = testing::run_process({"mount", "-o", "loop", image.string(), point.string()});
    if (mount.status != 0) return std::nullopt;
    ::chmod(point.c_str(), 0755);
    return point;
  }
  void TearDown() override {
    for (auto it = fs::directory_iterator(dir.path()); it != fs::directory_iterator(); ++it)
      ::umount2(it->path().c_str(), MNT_DETACH);
  }
  TempDir dir;
  TempDir home;
};

TEST_F(OtherFileSystem, TopFolderTrashAsGioMakesIt) {
  ScopedEnv env;
  env.set("HOME", home.path().string()).set("XDG_DATA_HOME", std::nullopt);
  // Three layouts of the top folder: nothing prepared; an administrator's shared .Trash (sticky,
  // so used); a .Trash without the sticky bit, and one that is a link (both passed over).
  const std::vector<std::string> layouts = {"none", "shared", "not-sticky", "link"};
  for (const std::string& layout : layouts) {
    SCOPED_TRACE(layout);
    auto ours = mount_new("ours-" + layout), theirs = mount_new("theirs-" + layout);
    if (!ours || !theirs) GTEST_SKIP() << "cannot mount an ext4 image here (mkfs.ext4, loop devices)";
    for (const fs::path& top : {*ours, *theirs}) {
      if (layout == "shared" || layout == "not-sticky") {
        fs::create_directory(top / ".Trash");
        ::chmod((top / ".Trash").c_str(), layout == "shared" ? 01777 : 0777);
      } else if (layout == "link") {
        fs::create_directory(top / "elsewhere");
        ::chmod((top / "elsewhere").c_str(), 01777);
        fs::create_directory_symlink("elsewhere", top / ".Trash");
      }
    }
    for (int round = 0; round < 2; ++round) {
      move_to_trash(make_items(*ours / "work"));
      gio_trash(make_items(*theirs / "work"), {{"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt}});
    }
    const std::string trash_name = layout == "shared" ? ".Trash/0" : ".Trash-0";
    auto mine = snapshot(*ours / trash_name, ours->string());
    EXPECT_EQ(mine, snapshot(*theirs / trash_name, theirs->string()));
    EXPECT_EQ(mine.at("info/a.2.txt.trashinfo"), "file 600 [Trash Info]\nPath=work/a.txt\nDeletionDate=<date>\n");
    struct stat st;
    ASSERT_EQ(::lstat((*ours / trash_name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(home / ".local" / "share" / "Trash"));
  }
}

TEST_F(OtherFileSystem, SystemMountsHaveNoTrash) {
  ScopedEnv env;
  env.set("HOME", home.path().string()).set("XDG_DATA_HOME", std::nullopt);
  auto point = mount_new("memory", true);
  if (!point) GTEST_SKIP() << "cannot mount a tmpfs here";
  testing::write_file(*point / "f", "x");
  try {
    move_to_trash({*point / "f"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain_text(), "trashing " + (*point / "f").string() + ": " + point->string() +
                                  " is a system mount, which has no Trash");
  }
  EXPECT_TRUE(fs::exists(*point / "f"));
  EXPECT_FALSE(fs::exists(*point / ".Trash-0"));
  // gio refuses it too.
  testing::ProcessOptions options;
  options.env = {{"HOME", home.path().string()}, {"GIO_USE_VFS", "local"}};
  EXPECT_NE(testing::run_process({"gio", "trash", (*point / "f").string()}, options).status, 0);
}

}  // namespace
}  // namespace qb
