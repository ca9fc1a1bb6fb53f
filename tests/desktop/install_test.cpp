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

// Everything below `folder`, sorted, one path a line relative to it.
std::string tree_of(const fs::path& folder) {
  return testing::run_process({"sh", "-c", "cd \"$0\" && find . -mindepth 1 | sort", folder.string()}).out;
}

// Started from the prefix, the app names the prefix's own qb in what it writes for the agents
// and writes nothing into the prefix.
TEST(Install, TheInstalledAppWritesNothingIntoItsPrefix) {
  for (const char* program : {"Xvfb", "dbus-run-session"})
    if (testing::run_process({"sh", "-c", std::string("command -v ") + program}).status != 0)
      GTEST_SKIP() << program << " is not installed";
  testing::TempDir dir;
  const fs::path prefix = dir / "prefix";
  auto installed =
      testing::run_process({"cmake", "--install", testing::bin_dir().string(), "--prefix", prefix.string()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const std::string before = tree_of(prefix);
  testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
  fs::create_directories(dir / "home");

  testing::ProcessOptions options;
  options.env["APP"] = (prefix / "bin" / "quillbarrow").string();
  options.env["QUILLBARROW_HOME"] = (dir / "data").string();
  options.env["QB_MEMORY_HOME"] = std::nullopt;
  options.env["HOME"] = (dir / "home").string();
  options.env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  options.timeout_seconds = 120;
  // The hooks file is the last the start writes that names the command (written whole, by the
  // atomic writer). The session bus and the display print lines of their own too.
  auto ran = testing::run_process(testing::on_own_desktop({"bash", "-c", R"SH(
"$APP" > "$QUILLBARROW_HOME.out" 2>&1 &
app=$!
for i in $(seq 1 600); do
  set -- "$QUILLBARROW_HOME"/memory/claude-settings-*.json
  [ -s "$1" ] && break; sleep 0.1
done
echo "hook: $(grep -o "'[^']*' memory hook session-start" "$1" | head -1)"
kill $app; wait $app
)SH"}),
                                  options);
  EXPECT_NE(ran.out.find("hook: '" + (prefix / "bin" / "qb").string() + "' memory hook session-start\n"),
            std::string::npos)
      << ran.out << ran.err << testing::read_file(dir / "data.out");
  EXPECT_EQ(tree_of(prefix), before);
}

}  // namespace
}  // namespace qb::desktop
