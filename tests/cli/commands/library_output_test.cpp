/*
 * Calls two text helpers of the library command directly, without starting the program, and
 * compares their results word for word: line_range turns an optional range text into two JSON
 * ends, and upload_summary_text turns an upload result into the lines a user reads.
 */
#include "cli/commands/library.hpp"

#include <gtest/gtest.h>

namespace qb::cli::commands {
namespace {

TEST(LibraryOutput, LineRangesReadEachEndOnItsOwn) {
  struct Case {
    std::optional<std::string> lines;
    Json start, end;
  };
  // A colon is needed before either end counts, so a bare "40" yields two nulls. An end that is no
  // plain number becomes null alone: in "40:80:90" the rest after the first colon is "80:90", yet
  // 40 is kept.
  const std::vector<Case> cases = {
      {std::nullopt, nullptr, nullptr}, {"40:80", 40, 80},       {"40:", 40, nullptr},
      {":80", nullptr, 80},             {"40", nullptr, nullptr}, {"a:b", nullptr, nullptr},
      {"40:80:90", 40, nullptr},        {"+40:+80", 40, 80},      {"-1:5", nullptr, 5},
  };
  for (const Case& c : cases) {
    auto [start, end] = line_range(c.lines);
    EXPECT_EQ(start, c.start) << c.lines.value_or("(none)");
    EXPECT_EQ(end, c.end) << c.lines.value_or("(none)");
  }
}

TEST(LibraryOutput, UploadSummaryPrintsCountsOnlyWhenFilesMoved) {
  EXPECT_EQ(upload_summary_text(nullptr),
            "Team library sync is not configured (qb team cloud set …); kept locally, uploaded once it is.\n");
  // The 1536 bytes are printed as 1 KB: the half kilobyte is dropped, not rounded up.
  const Json moved = {{"collections", {"docs", "src"}}, {"blobs_uploaded", 2},      {"blobs_already_there", 1},
                      {"bytes_uploaded", 1536},          {"indexes_uploaded", 3},   {"queued", {"big"}}};
  EXPECT_EQ(upload_summary_text(moved),
            "Uploaded docs\nUploaded src\n  2 file(s) uploaded (1 KB), 1 already in the team library, 3 index(es)\n"
            "Queued (offline?): big\n");
  // Also leaves out bytes_uploaded and queued, so the summary must cope with missing keys.
  const Json only_indexes = {{"collections", Json::array()}, {"blobs_uploaded", 0}, {"blobs_already_there", 0},
                             {"indexes_uploaded", 4}};
  EXPECT_EQ(upload_summary_text(only_indexes), "");
}

}  // namespace
}  // namespace qb::cli::commands
