// Small memory operations: kind and space words, the tool-error summary, similarities of a list,
// and the team files to pull with their decoding.
#include <gtest/gtest.h>

#include "memory/recall/recall_support.hpp"
#include "memory/recall/search.hpp"
#include "memory/teamsync/team_pull.hpp"
#include "memory/text/tool_error.hpp"

namespace qb::memory::test {
namespace {

TEST(SmallOps, KindAndSpaceWords) {
  struct Case {
    std::string text;
    Kind want;
  } kinds[] = {{" FaIlUrE\t", Kind::failed}, {"Failed", Kind::failed}, {"ENV", Kind::environment},
               {"success", Kind::worked},    {"Decision", Kind::decision}, {"procedure", Kind::procedure},
               {"", Kind::note},             {"\u00c9NV", Kind::note},   {"bogus", Kind::note}};
  for (const auto& c : kinds) EXPECT_EQ(parse_kind(c.text), c.want) << c.text;
  EXPECT_EQ(parse_space(" private\n"), Space::private_);
  EXPECT_EQ(parse_space("team"), Space::team);
  EXPECT_EQ(error_of([] { parse_space("  Team "); }), "unknown memory space `Team` (use private or team)");
}

TEST(SmallOps, SummarizeToolError) {
  using text::summarize_tool_error;
  EXPECT_EQ(summarize_tool_error("\n  \nExit code 1\n"), "");
  EXPECT_EQ(summarize_tool_error("Exit code 2\r\n  error:  a  b \r\nexit code kept\n"), "error:  a  b exit code kept");
  std::string long_line(500, 'x');
  EXPECT_EQ(summarize_tool_error(long_line), std::string(300, 'x'));
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += std::string(9, 'a' + i % 26) + "\n";
  std::string want;
  for (int i = 0; i < 31; ++i) want += (i ? " " : "") + std::string(9, 'a' + i % 26);
  EXPECT_EQ(summarize_tool_error(lines), want.substr(0, 300));
}

TEST(SmallOps, EpisodeSimilarities) {
  std::vector<Episode> eps = {make_episode("a", "t", "x"), make_episode("b", "t", "y")};
  auto none = recall::episode_similarities(eps, {}, {1, 0});
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].first, 0.0f);
  EXPECT_EQ(none[1].second, &eps[1]);
  auto some = recall::episode_similarities(eps, {{"b", {0.5f, 1.0f}}}, {1, 0});
  EXPECT_EQ(some[0].first, 0.0f);
  EXPECT_EQ(some[1].first, 0.5f);
}

using TeamPullTest = LedgerTest;

TEST_F(TeamPullTest, FilesToPullAndDecoding) {
  ledger::mark_seen(ledger_, "team/t1/episodes/bob/seen.jsonl");
  std::vector<teamsync::ListedObject> objects;
  for (const char* key : {"team/t1/episodes/bob/a.jsonl", "team/t1/episodes/bob/x/b.jsonl",
                          "team/t1/episodes/bob/c.json", "team/t1/episodes/me/d.jsonl",
                          "team/t1/episodes/bob/seen.jsonl", "team/t2/episodes/bob/e.jsonl",
                          "team/t1/batches/bob/f.jsonl", "team/t1/episodes/carol/g.jsonl"})
    objects.push_back({key, "2025-01-01"});
  EXPECT_EQ(teamsync::team_files_to_pull(objects, "team/t1/", "me", ledger_),
            (std::vector<std::string>{"team/t1/episodes/bob/a.jsonl", "team/t1/episodes/carol/g.jsonl"}));

  std::vector<teamsync::Download> downloads;
  downloads.push_back({"a", std::string("fine")});
  downloads.push_back({"b", std::string("bad \xff byte")});
  downloads.push_back({"c", Error("download failed")});
  auto out = teamsync::decode_downloads(std::move(downloads));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<std::string>(out[0].body), "fine");
  EXPECT_TRUE(std::holds_alternative<Error>(out[1].body));
  EXPECT_EQ(std::get<Error>(out[2].body).message(), "download failed");
  EXPECT_EQ(out[1].key, "b");
}

}  // namespace
}  // namespace qb::memory::test
