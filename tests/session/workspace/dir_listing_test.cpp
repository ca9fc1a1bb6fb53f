// The folder rules (".." and absolute paths, links leading out, broken links, git's own folder)
// and folder listings on real trees and repositories: order, cap, links, git marks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "session/workspace/dir_listing.hpp"
#include "session/workspace/folder_rules.hpp"
#include "session/workspace/workspace_testing.hpp"
#include "testing/errors.hpp"

namespace qb::session::workspace {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using qb::testing::TempDir;
using qb::testing::write_file;
using test::git_commit_all;
using test::git_init;

// Checks how paths given by a caller are resolved against a session folder and how a folder's
// entries are listed, using real directories, links and git repositories. The small helpers below
// reduce a listing to its names or pick out one entry, so a test can compare order and flags
// separately. The fixture tests share a tree with one link leading inside, one leading outside and
// one leading nowhere. The git test depends on order: files are written first, then the cached git
// status is cleared, then the folder is listed.
std::vector<std::string> listed_names(const DirListing& listing) {
  std::vector<std::string> names;
  for (const DirEntry& entry : listing.entries) names.push_back(entry.name);
  return names;
}

// Returns a reference into the listing passed in, so it must not outlive that listing. Callers
// below keep the listing in a variable, read a field within the same expression, or copy the
// entry. An absent name throws, which fails the test instead of comparing some other entry.
const DirEntry& entry_named(const DirListing& listing, const std::string& name) {
  for (const DirEntry& entry : listing.entries) {
    if (entry.name == name) return entry;
  }
  throw std::runtime_error("no entry " + name);
}

class FolderRulesTest : public ::testing::Test {
 protected:
  FolderRulesTest() {
    fs::create_directories(temp / "outside");
    fs::create_directories(temp / "work" / "src");
    // Needs the folder to exist already, since session_root throws for one that isn't there.
    // Expected paths are built from this result, not from the text of temp / "work".
    root = session_root((temp / "work").string());
    fs::create_directory_symlink(temp / "outside", root / "out-link");
    fs::create_directory_symlink(root / "src", root / "in-link");
    // Creating a link does not require its target, and nothing ever makes "nowhere".
    fs::create_symlink(root / "nowhere", root / "broken");
  }
  TempDir temp;
  fs::path root;
};

TEST_F(FolderRulesTest, WhatIsInsideAndWhatIsRefused) {
  // A ".." is fine as long as the result stays inside: src/.. returns to the root, src enters
  // again, "." drops out. The last two parts need not exist.
  EXPECT_EQ(resolve_in_folder(root, "src/../src/./new/file.txt"), root / "src" / "new" / "file.txt");
  EXPECT_EQ(resolve_in_folder(root, (root / "src").string()), root / "src");
  // A link in the middle of a path is followed, so the answer names the real folder src and not
  // in-link.
  EXPECT_EQ(resolve_in_folder(root, "in-link/a"), root / "src" / "a");
  EXPECT_EQ(resolve_in_folder(root, "."), root);
  EXPECT_EQ(resolve_item_in_folder(root, "out-link"), root / "out-link");  // the link itself

  struct Refused {
    std::string path;
    std::string message;
  };
  // The messages quote the path as the caller typed it, except for the broken link, which is named
  // by its full path because the fault lies in the link and not in the request.
  std::vector<Refused> refused = {
      {"..", ".. is outside this session's folder"},
      {"../outside/x", "../outside/x is outside this session's folder"},
      {"/etc/passwd", "/etc/passwd is outside this session's folder"},
      {"out-link/secret", "out-link/secret is outside this session's folder"},
      {"  ", "no path"},
      {"broken/x", (root / "broken").string() + " is a link to something that isn't there"},
  };
  for (const Refused& r : refused) EXPECT_EQ(error_of([&] { resolve_in_folder(root, r.path); }), r.message) << r.path;
  // The root resolves as a folder above, but it is not an item within itself, so operations on
  // single items refuse it.
  EXPECT_EQ(error_of([&] { resolve_item_in_folder(root, "."); }), ". is outside this session's folder");
  // Leaving the last part unfollowed does not loosen the rule for its parents: out-link is still
  // followed here and leads outside.
  EXPECT_EQ(error_of([&] { resolve_item_in_folder(root, "out-link/x"); }), "out-link/x is outside this session's folder");
  EXPECT_EQ(error_of([&] { session_root((temp / "gone").string()); }),
            "the session folder " + (temp / "gone").string() + " isn't there");

  // Just the parts below the root count. In the second case .git lies above the root, so a session
  // opened there can still use its own files.
  EXPECT_TRUE(inside_git_dir(root, root / "x" / ".git" / "hooks"));
  EXPECT_FALSE(inside_git_dir(root / ".git" / "sub", root / ".git" / "sub" / "x"));
  EXPECT_EQ(folder_relative_text(root, root / "src" / "a.txt"), "src/a.txt");
  EXPECT_EQ(folder_relative_text(root, root), ".");
  // A path that isn't below the root gives "." as well, never a text starting with "..".
  EXPECT_EQ(folder_relative_text(root, temp / "outside"), ".");
}

TEST_F(FolderRulesTest, ListingOrderLinksAndErrors) {
  for (const char* name : {"a10", "a9", "A1", "B", "file7", "file007"}) write_file(root / "src" / name, "x");
  fs::create_directory(root / "src" / "z");
  // This file is on disk but absent from the expected names, so the listing leaves it out.
  write_file(root / "src" / ".DS_Store", "");
  DirListing listing = dir_list((temp / "work").string(), "src");
  // Folders come first, hence z at the front. Then case is ignored and runs of digits compare as
  // numbers: 1, 9, 10 under "a", then B. 007 and 7 are equal in value, and the tie puts file007
  // ahead.
  EXPECT_EQ(listed_names(listing), (std::vector<std::string>{"z", "A1", "a9", "a10", "B", "file007", "file7"}));
  EXPECT_EQ(listing.display, "src");
  EXPECT_EQ(listing.path, (root / "src").string());

  DirListing top = dir_list((temp / "work").string(), "");
  EXPECT_EQ(top.display, ".");
  const DirEntry& out = entry_named(top, "out-link");
  EXPECT_TRUE(out.link);
  EXPECT_TRUE(out.dir);
  // A broken link is still listed, but with no target to be a folder it sorts among the files.
  // That is why in-link comes first below although "broken" is earlier in the alphabet.
  const DirEntry& broken = entry_named(top, "broken");
  EXPECT_TRUE(broken.link);
  EXPECT_FALSE(broken.dir);
  EXPECT_EQ(broken.size, (root / "nowhere").string().size());  // the link's own size
  EXPECT_EQ(listed_names(top).front(), "in-link");  // links to folders are folders

  // The same link shows up as a folder in its parent's listing, yet it cannot be opened as one.
  EXPECT_EQ(error_of([&] { dir_list((temp / "work").string(), "out-link"); }), "out-link is outside this session's folder");
  EXPECT_EQ(error_of([&] { dir_list((temp / "work").string(), "src/a9"); }), "src/a9 isn't a folder");
  EXPECT_EQ(error_of([&] { dir_list((temp / "work").string(), "nothing"); }), "nothing isn't a folder");
  // Nothing exists at x/.git/hooks, so getting this message and not "isn't a folder" shows that
  // the git rule is tested first.
  EXPECT_EQ(error_of([&] { dir_list((temp / "work").string(), "x/.git/hooks"); }), "git's own folder isn't shown here");
}

TEST(DirListing, CapKeepsFiveThousand) {
  TempDir temp;
  git_init(temp / "big");
  for (int i = 0; i < 5003; ++i) write_file(temp / "big" / ("f" + std::to_string(i)), "");
  DirListing listing = dir_list((temp / "big").string(), "");
  EXPECT_EQ(listing.entries.size(), 5000u);
  // 5000 + 3 is exactly the number of files written, so the .git folder enters neither figure.
  EXPECT_EQ(listing.more, 3u);
}

TEST(DirListing, GitMarksChangedAndIgnored) {
  TempDir temp;
  fs::path repo = temp / "repo";
  git_init(repo);
  write_file(repo / ".gitignore", "build/\n");
  write_file(repo / "tracked.txt", "t");
  git_commit_all(repo, "first");
  fs::create_directory(repo / "quiet");
  // Git does not record empty folders, so quiet needs a file to be part of the commit.
  write_file(repo / "quiet" / ".keep", "");
  git_commit_all(repo, "quiet");
  write_file(repo / "a" / "b" / "new.txt", "n");
  write_file(repo / "build" / "out" / "o.bin", "o");
  clear_git_status_cache();

  DirListing top = dir_list(repo.string(), "");
  EXPECT_EQ(listed_names(top), (std::vector<std::string>{"a", "build", "quiet", ".gitignore", "tracked.txt"}));
  // A folder takes its mark from what lies below it: new.txt two levels down sets `changed` on a,
  // while the status code stays empty because that belongs to files.
  EXPECT_TRUE(entry_named(top, "a").changed);
  EXPECT_FALSE(entry_named(top, "a").ignored);
  EXPECT_EQ(entry_named(top, "a").git, std::nullopt);
  EXPECT_TRUE(entry_named(top, "build").ignored);
  EXPECT_FALSE(entry_named(top, "build").changed);
  EXPECT_FALSE(entry_named(top, "quiet").changed);
  EXPECT_EQ(entry_named(top, "tracked.txt").git, std::nullopt);
  EXPECT_TRUE(entry_named(dir_list(repo.string(), "a"), "b").changed);
  // Copied, because the listing it comes from is a temporary that ends with this statement.
  DirEntry file = entry_named(dir_list(repo.string(), "a/b"), "new.txt");
  EXPECT_EQ(file.git, "??");
  EXPECT_FALSE(file.changed);
  EXPECT_TRUE(entry_named(dir_list(repo.string(), "build/out"), "o.bin").ignored);
  EXPECT_TRUE(entry_named(dir_list(repo.string(), "build"), "out").ignored);

  // Within 750 ms the cached status serves; a cleared cache sees the change.
  write_file(repo / "later.txt", "l");
  // The entry is already found, so the folder itself was read afresh; what lags behind is the git
  // mark.
  EXPECT_EQ(entry_named(dir_list(repo.string(), ""), "later.txt").git, std::nullopt);
  clear_git_status_cache();
  EXPECT_EQ(entry_named(dir_list(repo.string(), ""), "later.txt").git, "??");

  // Outside every repository: no marks.
  write_file(temp / "plain" / "p.txt", "p");
  DirEntry plain = entry_named(dir_list((temp / "plain").string(), ""), "p.txt");
  EXPECT_EQ(plain.git, std::nullopt);
  EXPECT_FALSE(plain.ignored);
}

TEST(DirListing, JsonForm) {
  DirListing listing{"/w/src", "src", {DirEntry{"a.txt", "/w/src/a.txt", false, true, 3, 1500, " M", false, false}}, 2};
  // ordered_json keeps keys in insertion order, so this fixes the order of the fields as well as
  // their values. The leading space in " M" is part of the status and must survive.
  EXPECT_EQ(nlohmann::ordered_json(listing).dump(),
            R"({"path":"/w/src","display":"src","entries":[{"name":"a.txt","path":"/w/src/a.txt","dir":false,)"
            R"("link":true,"size":3,"modified":1500,"git":" M","changed":false,"ignored":false}],"more":2})");
}

TEST(NaturalNameOrder, Cases) {
  struct Case {
    std::string a, b;
    int order;
  };
  // "B" after "a10" shows that case is ignored at first, as plain byte order would put B ahead.
  // When two names differ in case alone, bytes decide: "A" is 65 and "a" is 97, so "a" against "A"
  // gives 1.
  std::vector<Case> cases = {{"a9", "a10", -1},     {"file007", "file7", -1}, {"A1", "a9", -1},
                             {"B", "a10", 1},       {"x", "x", 0},            {"Éa", "éb", -1},
                             {"a", "a1", -1},       {"10", "9", 1},           {"a", "A", 1}};
  // The results are compared exactly, so the function must return -1, 0 or 1 and not just a number
  // with the right sign.
  for (const Case& c : cases) EXPECT_EQ(natural_name_order(c.a, c.b), c.order) << c.a << " " << c.b;
}

}  // namespace
}  // namespace qb::session::workspace
