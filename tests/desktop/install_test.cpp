// `cmake --install` of the built program into a prefix: the program and its `qb` hard link in
// bin, the desktop entry named by the app's identifier, its icon in the hicolor theme.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/testing.hpp"

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;

ino_t file_inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(Install, PutsTheProgramItsLinkTheEntryAndTheIconIntoThePrefix) {
  testing::TempDir dir;
  const fs::path prefix = dir / "the prefix";
  auto installed =
      testing::run_process({"cmake", "--install", testing::bin_dir().string(), "--prefix", prefix.string()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  EXPECT_EQ(file_inode(prefix / "bin/qb"), file_inode(prefix / "bin/quillbarrow"));
  auto version = testing::run_process({(prefix / "bin/qb").string(), "--version"});
  EXPECT_EQ(version.out, "qb 0.1.0\n");

  const fs::path entry = prefix / "share/applications/com.quillbarrow.desktop.desktop";
  EXPECT_EQ(testing::read_file(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Quillbarrow\n"
            "Comment=Local-first task agent and workbench for AI coding agents\n"
            "Exec=\"" + (prefix / "bin/quillbarrow").string() + "\"\n"
            "Icon=com.quillbarrow.desktop\n"
            "Terminal=false\n"
            "Categories=Development;\n"
            "StartupWMClass=quillbarrow\n");
  auto valid = testing::run_process({"desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out + valid.err, "");
  EXPECT_EQ(testing::read_file(prefix / "share/icons/hicolor/scalable/apps/com.quillbarrow.desktop.svg"),
            testing::read_file(testing::source_dir() / "src/desktop/shell/icon.svg"));
}

}  // namespace
}  // namespace qb::desktop
