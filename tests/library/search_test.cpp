/*
 * Checks the order, scores, line ranges and snippets that search_library returns from folders
 * indexed on disk. Files are written to a temporary folder, taken in by add_folder, and then
 * queried. Hits from a chunk's content carry a snippet, while hits from a file's name alone carry
 * none.
 */
#include "library/search.hpp"

#include <gtest/gtest.h>

#include "core/embed/embedder.hpp"
#include "library/indexing.hpp"
#include "library/library_fixture.hpp"

namespace qb::library {
namespace {

namespace fs = std::filesystem;
using testing_lib::TempLibrary;

// Three files hold the same sentence, so one content must give a hit for each of them across both
// collections. The name 100%_done.txt has both characters that SQL's LIKE treats as wildcards.
struct SearchLibrary : TempLibrary {
  SearchLibrary() {
    testing::write_file(dir / "a" / "deploy.md", "How to deploy the app to production with the release script.\n");
    testing::write_file(dir / "a" / "copy.md", "How to deploy the app to production with the release script.\n");
    testing::write_file(dir / "a" / "cooking.md", "Boil the pasta in salted water for nine minutes.\n");
    testing::write_file(dir / "a" / "100%_done.txt", "finished\n");
    testing::write_file(dir / "b" / "deploy.md", "How to deploy the app to production with the release script.\n");
    testing::write_file(dir / "b" / "README.md", "");  // no chunks: found by its name only
    add_folder(lib, (dir / "a").string(), std::string("alpha"), std::nullopt, std::nullopt);
    add_folder(lib, (dir / "b").string(), std::string("beta"), std::nullopt, std::nullopt);
  }
};

TEST(LibrarySearch, ContentHitsPerFileThenNameMatchesInScore) {
  SearchLibrary t;
  auto hits = search_library(t.lib, "  deploy production  ", 10, std::nullopt);
  ASSERT_GE(hits.size(), 3u);
  // One chunk held by three files: three hits with one score, collection then path.
  EXPECT_EQ(hits[0].collection, "alpha");
  EXPECT_EQ(hits[0].path, "copy.md");
  EXPECT_EQ(hits[1].path, "deploy.md");
  EXPECT_EQ(hits[2].collection, "beta");
  EXPECT_EQ(hits[0].score, hits[2].score);
  EXPECT_EQ(hits[0].snippet, "How to deploy the app to production with the release script.");
  EXPECT_EQ(hits[0].start_line, 1u);
  EXPECT_EQ(hits[0].end_line, 1u);

  auto scoped = search_library(t.lib, "deploy", 10, std::string("beta"));
  for (const auto& h : scoped) EXPECT_EQ(h.collection, "beta");
  EXPECT_TRUE(search_library(t.lib, "deploy", 10, std::string("nope")).empty());
  EXPECT_TRUE(search_library(t.lib, " \t", 10, std::nullopt).empty());
}

TEST(LibrarySearch, FileNameMatchesAreLiteralAndScoredAsAFirstRank) {
  SearchLibrary t;
  auto hits = search_library(t.lib, "readme", 50, std::string("beta"));
  // Looked up by path because content hits from deploy.md may share the list with it.
  auto it = std::find_if(hits.begin(), hits.end(), [](const LibraryHit& h) { return h.path == "README.md"; });
  ASSERT_NE(it, hits.end());
  // With no chunk behind it, a name hit has line numbers 0 and 0 and an empty snippet. Its score
  // is fixed at 1.0f / 61, about 0.0164.
  EXPECT_EQ(*it, (LibraryHit{"beta", "README.md", 0, 0, "", 1.0f / 61}));
  // "%" and "_" match themselves only.
  auto pct = search_library(t.lib, "0%_", 50, std::nullopt);
  ASSERT_FALSE(pct.empty());
  EXPECT_EQ(pct[0].path, "100%_done.txt");
  // Name hits have empty snippets, so a snippet on every hit shows that no name matched. Content
  // hits may still come back.
  for (const auto& h : search_library(t.lib, "x%x", 50, std::nullopt)) EXPECT_FALSE(h.snippet.empty());
  // Limit 1 still runs the name phase and returns the best after sorting.
  EXPECT_EQ(search_library(t.lib, "deploy", 1, std::nullopt).size(), 1u);
}

TEST(LibrarySearch, SnippetsAreCutAt600Characters) {
  TempLibrary t;
  // Each \xc3\xa9 is one character in two bytes, so the line has 601 characters in 603 bytes. The
  // cut keeps 599 x and one whole accented letter, then adds an ellipsis. Exactly 600 characters,
  // as in exact.txt, stay uncut.
  testing::write_file(t.dir / "s" / "long.txt", std::string(599, 'x') + "\xc3\xa9\xc3\xa9" + "\n");
  testing::write_file(t.dir / "s" / "exact.txt", std::string(600, 'y') + "\n");
  add_folder(t.lib, (t.dir / "s").string(), std::nullopt, std::nullopt, std::nullopt);
  // Every chunk is a vector candidate, so both files give content hits.
  std::map<std::string, std::string> snippets;
  for (const auto& h : search_library(t.lib, "xxx yyy", 10, std::nullopt)) snippets[h.path] = h.snippet;
  EXPECT_EQ(snippets, (std::map<std::string, std::string>{{"exact.txt", std::string(600, 'y')},
                                                          {"long.txt", std::string(599, 'x') + "\xc3\xa9\u2026"}}));
}

}  // namespace
}  // namespace qb::library
