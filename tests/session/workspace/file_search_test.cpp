// Searching touched files on real files: literal and regular-expression content search with
// case, excerpts and UTF-16 offsets, per-file and overall caps, skipped files, and the ranked
// name search.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "session/workspace/file_search.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::session::workspace {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using qb::testing::TempDir;
using qb::testing::write_file;

// Searches an explicit list of touched files, either in their contents or by their displayed
// names, and checks the hits, their positions and the limits. The fixture writes each file and
// returns the entry that goes into that list; nothing is found by walking a folder. The first
// search option selects contents, which the `contents` helper sets, while the name tests leave it
// off. Content hits carry a line, an excerpt and offsets, and name hits leave these empty.
class FileSearchTest : public ::testing::Test {
 protected:
  // A file in the temporary folder, as a touched entry shown by its name.
  TouchedPath file(const std::string& name, const std::string& content) {
    write_file(temp / name, content);
    return TouchedPath{(temp / name).string(), name};
  }
  FileSearchResult contents(const std::vector<TouchedPath>& entries, const std::string& query, bool match_case = false,
                            bool regex = false) {
    return file_search(entries, query, SearchOptions{true, match_case, regex});
  }
  TempDir temp;
};

std::string hits_json(const FileSearchResult& result) { return nlohmann::ordered_json(result).dump(); }

TEST_F(FileSearchTest, LiteralRegexAndCase) {
  TouchedPath a = file("a.txt", "a.b axb\r\nREADME here\n x y\nlast readme");
  struct Case {
    std::string query;
    bool match_case, regex;
    std::vector<std::pair<uint64_t, uint64_t>> line_column;
  };
  // The dot is an ordinary character in a literal search, so "a.b" finds one place, but as a
  // pattern it also matches "axb". The space in " x" is kept and not trimmed, and "^" and "$"
  // apply to single lines. "x*" could match emptily almost anywhere, yet just the two real x's
  // count.
  std::vector<Case> cases = {
      {"a.b", false, false, {{1, 0}}},
      {"a.b", false, true, {{1, 0}, {1, 4}}},
      {"readme", false, false, {{2, 0}, {4, 5}}},
      {"readme", true, false, {{4, 5}}},
      {" x", false, false, {{3, 0}}},
      {"^ x", false, true, {{3, 0}}},
      {"b$", false, true, {{1, 6}}},  // the "\r" is not part of the line
      {"z*", false, true, {}},        // empty matches give no hit
      {"x*", false, true, {{1, 5}, {3, 1}}},
  };
  for (const Case& c : cases) {
    FileSearchResult result = contents({a}, c.query, c.match_case, c.regex);
    std::vector<std::pair<uint64_t, uint64_t>> found;
    for (const FileSearchHit& hit : result.hits) found.emplace_back(*hit.line, hit.column);
    EXPECT_EQ(found, c.line_column) << c.query << " case " << c.match_case << " regex " << c.regex;
    // `files` counts the files with a hit, not the files searched.
    EXPECT_EQ(result.files, c.line_column.empty() ? 0u : 1u);
  }
  EXPECT_TRUE(error_of([&] { contents({a}, "(", false, true); }).starts_with("not a valid pattern: "));
  EXPECT_EQ(hits_json(contents({a}, "  \t", false, true)), R"({"hits":[],"files":0,"truncated":false})");
}

TEST_F(FileSearchTest, ExcerptsAndUtf16Offsets) {
  // é is one UTF-16 unit and the emoji two, so x is at 3. Counting bytes would give 6 and counting
  // characters 2.
  TouchedPath wide = file("wide.txt", "é😀x\n" + std::string(100, 'p') + "needle" + std::string(300, 's') + "\n\xff!");
  FileSearchResult x = contents({wide}, "x");
  EXPECT_EQ(hits_json(x), R"({"hits":[{"path":")" + wide.path +
                              R"(","display":"wide.txt","line":1,"text":"é😀x","start":3,"len":1,"column":3}],)"
                              R"("files":1,"truncated":false})");
  FileSearchHit needle = contents({wide}, "NEEDLE").hits.at(0);
  // The excerpt keeps 66 units before the match and 200 after its end. `start` is the position
  // within this excerpt, while `column` is still that in the full line: 34 of the 100 p's were
  // cut.
  EXPECT_EQ(needle.text, std::string(66, 'p') + "needle" + std::string(200, 's'));
  EXPECT_EQ(needle.start, 66u);
  EXPECT_EQ(needle.column, 100u);
  EXPECT_EQ(needle.len, 6u);
  // Invalid UTF-8 is matched as U+FFFD.
  EXPECT_EQ(contents({wide}, "\xEF\xBF\xBD!").hits.at(0).line, 3u);
}

TEST_F(FileSearchTest, CapsAndSkippedFiles) {
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "m ";
  // 61 matches, 60 in the first line and one in the second, against a limit of 50 for one file.
  TouchedPath many = file("many.txt", sixty + "\nm\n");
  FileSearchResult one = contents({many}, "m");
  EXPECT_EQ(one.hits.size(), 50u);
  EXPECT_EQ(one.files, 1u);
  // Reaching the limit of a single file does not count as truncated; that flag belongs to the
  // overall limit.
  EXPECT_FALSE(one.truncated);

  // 19 files of 50 hits make 950; the 20th is searched to its own cap, then the search stops.
  std::vector<TouchedPath> entries;
  // 22 files could give 1100 hits at 50 each, so the last two are left out once 1000 is reached.
  for (int i = 0; i < 22; ++i) entries.push_back(file("f" + std::to_string(i), sixty));
  FileSearchResult capped = contents(entries, "m");
  EXPECT_EQ(capped.hits.size(), 1000u);
  EXPECT_EQ(capped.files, 20u);
  EXPECT_TRUE(capped.truncated);

  std::string at_limit(2097152, 'k');
  TouchedPath limit = file("limit.txt", at_limit);
  // One byte beyond the largest size that is searched.
  TouchedPath over = file("over.txt", at_limit + "k");
  // The zero byte is the 8192nd, the last one looked at when deciding whether a file is binary. In
  // later.txt it comes one byte further on, so that file is searched.
  std::string nul_8192(8191, 'k');
  nul_8192 += '\0';
  TouchedPath binary = file("binary.txt", nul_8192 + "k");
  std::string nul_later(8192, 'k');
  nul_later += '\0';
  TouchedPath later = file("later.txt", nul_later);
  ::mkfifo((temp / "fifo").c_str(), 0600);
  // Opening a FIFO that has no writer would block, so it has to be skipped by its type. The
  // missing file is passed over too, without an error.
  TouchedPath fifo{(temp / "fifo").string(), "fifo"};
  TouchedPath gone{(temp / "gone").string(), "gone"};
  FileSearchResult result = contents({limit, over, binary, later, fifo, gone}, "kk", true);
  std::vector<std::string> found;
  for (const FileSearchHit& hit : result.hits) {
    // Hits of one file come together, so comparing with the last name is enough to reduce up to 50
    // hits to one.
    if (found.empty() || found.back() != hit.display) found.push_back(hit.display);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"limit.txt", "later.txt"}));
  EXPECT_EQ(result.files, 2u);
}

TEST_F(FileSearchTest, NameSearchRanks) {
  std::vector<TouchedPath> entries;
  for (const char* display : {"src/main.rs", "main/lib.rs", "a/main.rs", "docs/me/readme.txt", "docs/read.txt"}) {
    write_file(temp / display, "");
    entries.push_back({(temp / display).string(), display});
  }
  auto names = [&](const std::string& query, bool regex = false) {
    std::vector<std::string> out;
    FileSearchResult result = file_search(entries, query, SearchOptions{false, false, regex});
    for (const FileSearchHit& hit : result.hits) out.push_back(hit.display);
    // A name gives one hit per file, so the two numbers must agree.
    EXPECT_EQ(result.files, out.size());
    return out;
  };
  // A match in the file name ranks above one in a folder name, which puts main/lib.rs last
  // although it came second in the list.
  EXPECT_EQ(names("main"), (std::vector<std::string>{"a/main.rs", "src/main.rs", "main/lib.rs"}));
  // The words are looked up separately, as no path contains "read me" with the space.
  // docs/read.txt has no "me" and drops out.
  EXPECT_EQ(names("read me"), (std::vector<std::string>{"docs/me/readme.txt"}));
  EXPECT_EQ(names("README"), (std::vector<std::string>{"docs/me/readme.txt"}));
  // The pattern runs over the whole displayed path, hence "^docs/". The shorter path leads,
  // although both list order and alphabet would put it second.
  EXPECT_EQ(names("^docs/.*\\.txt$", true), (std::vector<std::string>{"docs/read.txt", "docs/me/readme.txt"}));
  FileSearchHit hit = file_search(entries, "lib", SearchOptions{}).hits.at(0);
  EXPECT_EQ(nlohmann::ordered_json(hit).dump(), R"({"path":")" + entries[1].path +
                                                    R"(","display":"main/lib.rs","line":null,"text":null,)"
                                                    R"("start":0,"len":0,"column":0})");

  std::vector<TouchedPath> lots;
  // The same entry 250 times: repeats are not merged, so they are enough to reach the limit of
  // 200.
  for (int i = 0; i < 250; ++i) lots.push_back(entries[0]);
  FileSearchResult capped = file_search(lots, "main", SearchOptions{});
  EXPECT_EQ(capped.hits.size(), 200u);
  EXPECT_EQ(capped.files, 200u);
  EXPECT_TRUE(capped.truncated);
}

}  // namespace
}  // namespace qb::session::workspace
