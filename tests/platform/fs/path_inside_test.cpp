// Whether a path lies inside a folder: the lexical check's hard cases, the check with links
// followed on real files, and the exact-text rule of records that keep path texts as given.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/fs/path_inside.hpp"
#include "testing/testing.hpp"

namespace qb {
namespace {
namespace fs = std::filesystem;
using qb::testing::TempDir;

TEST(PathInside, ComparesWholeComponentsOfNormalPaths) {
  struct Case {
    const char* path;
    const char* folder;
    std::optional<std::string> below;  // the relative rest, or nothing when outside
  };
  const Case cases[] = {
      {"/a/b/c", "/a/b", "c"},
      {"/a/b/c/d.txt", "/a/b", "c/d.txt"},
      {"/a/b", "/a/b", ""},
      // A shared prefix of text is not a shared component.
      {"/a/bc", "/a/b", std::nullopt},
      {"/a/b", "/a/bc", std::nullopt},
      {"/a", "/a/b", std::nullopt},
      // Trailing and repeated separators count for nothing.
      {"/a/b/", "/a/b", ""},
      {"/a/b", "/a/b/", ""},
      {"/a//b///c/", "/a/b//", "c"},
      // "." and ".." are taken out before comparing.
      {"/a/./b/./c", "/a/./b", "c"},
      {"/a/b/../c", "/a/b", std::nullopt},
      {"/a/b/../b/c", "/a/b", "c"},
      {"/a/b/../../etc/passwd", "/a", std::nullopt},
      {"/a/x/..", "/a", ""},
      {"/a/b/c", "/a/b/c/..", "c"},
      // The root holds every absolute path; nothing climbs above it.
      {"/", "/", ""},
      {"/a", "/", "a"},
      {"/..", "/", ""},
      {"/../a", "/a", ""},
      {"/", "/a", std::nullopt},
      // Relative paths lie only in relative folders, and ".." left over climbs out.
      {"a/b", "a", "b"},
      {"a", "/a", std::nullopt},
      {"/a", "a", std::nullopt},
      {"x", ".", "x"},
      {".", ".", ""},
      {"a/..", ".", ""},
      {"../x", ".", std::nullopt},
      {"a/../../x", ".", std::nullopt},
      {"../x/y", "../x", "y"},
      {"../../x", "..", std::nullopt},
      // Empty is no path and no folder.
      {"", "/a", std::nullopt},
      {"/a", "", std::nullopt},
      {"", "", std::nullopt},
      {"a", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<fs::path> below = path_below(c.path, c.folder);
    const std::optional<std::string> got = below ? std::optional(below->generic_string()) : std::nullopt;
    EXPECT_EQ(got, c.below) << c.path << " in " << c.folder;
    EXPECT_EQ(path_inside(c.path, c.folder), c.below.has_value()) << c.path << " in " << c.folder;
  }
}

TEST(PathInside, TextRuleComparesTheTextsAsGiven) {
  struct Case {
    const char* path;
    const char* folder;
    std::optional<std::string> rest;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", ""},
      {"/a/b/c", "/a/b", "/c"},
      {"/a/b/", "/a/b", "/"},
      {"/a/bc", "/a/b", std::nullopt},
      {"/a", "/a/b", std::nullopt},
      {"/a/./b", "/a", "/./b"},
      {"/a/b", "/a/./b", std::nullopt},
      {"/a/b/c", "/a/b/", std::nullopt},
      {"docs/x.md", "docs", "/x.md"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> rest = path_text_below(c.path, c.folder);
    EXPECT_EQ(rest ? std::optional<std::string>(*rest) : std::nullopt, c.rest) << c.path << " in " << c.folder;
  }
}

// A folder with a file, a folder beside it outside, and links of every kind into and out of it.
struct LinkedFolders {
  TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "root";
  fs::path outside = fs::canonical(dir.path()) / "outside";
  LinkedFolders() {
    fs::create_directories(root / "in");
    fs::create_directories(outside);
    fs::create_directory_symlink(root / "in", root / "to_in");
    fs::create_directory_symlink(outside, root / "to_outside");
    fs::create_directory_symlink("../outside", root / "relative_out");
    fs::create_symlink(outside / "missing", root / "broken");
    fs::create_directory_symlink(root, dir / "root_link");
  }
};

TEST(PathInside, ResolvedCheckFollowsLinksOutOfTheFolder) {
  LinkedFolders f;
  struct Case {
    fs::path path;
    fs::path folder;
    std::optional<fs::path> resolved;
  };
  const Case cases[] = {
      {f.root / "in" / "new.txt", f.root, f.root / "in" / "new.txt"},  // not there yet
      {f.root / "a" / "b" / "c", f.root, f.root / "a" / "b" / "c"},
      {f.root, f.root, f.root},
      {f.root / "to_in" / "x", f.root, f.root / "in" / "x"},
      {f.root / "to_outside" / "x", f.root, std::nullopt},
      {f.root / "relative_out" / "x", f.root, std::nullopt},
      {f.root / "to_outside" / ".." / "root" / "x", f.root, f.root / "x"},  // ".." from the link's target
      {f.root / "in" / "x", f.dir / "root_link", f.root / "in" / "x"},     // the folder's own link
      {f.dir / "root_link" / "in" / "x", f.root, f.root / "in" / "x"},
      {f.outside / "x", f.root, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolved_inside(c.path, c.folder), c.resolved) << c.path << " in " << c.folder;
  // The lexical check alone takes a link for what its name says.
  EXPECT_TRUE(path_inside(f.root / "to_outside" / "x", f.root));
}

TEST(PathInside, ResolvedCheckRefusesABrokenLinkOnTheWay) {
  LinkedFolders f;
  for (const fs::path& path : {f.root / "broken", f.root / "broken" / "x" / "y"}) {
    try {
      (void)resolved_inside(path, f.root);
      ADD_FAILURE() << path << " was taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain_text(), (f.root / "broken").string() + " is a link to something that isn't there");
    }
  }
}

}  // namespace
}  // namespace qb
