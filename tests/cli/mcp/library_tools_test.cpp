// The library tools of the built `qb mcp` over a collection added to the data folder's library:
// list, search and read with the library's own defaults and bounds, and a file holding bytes
// that are not UTF-8.
#include <gtest/gtest.h>

#include "cli/mcp/mcp_support.hpp"
#include "library/commands.hpp"
#include "testing/scoped_env.hpp"

namespace qb::cli::mcp_testing {
namespace {

TEST(McpLibraryTools, ListSearchAndReadAddedCollection) {
  QbHome home;
  qb::testing::TempDir docs;
  std::string long_text;
  for (int i = 1; i <= 3000; ++i) long_text += "line " + std::to_string(i) + (i == 42 ? " the zanzibar token\n" : "\n");
  qb::testing::write_file(docs / "long.md", long_text);
  qb::testing::write_file(docs / "bad.md", "before \xff\xfe broken \xc3 bytes\nzanzibar again\n");
  {
    qb::testing::ScopedEnv env;
    env.set("QUILLBARROW_HOME", home.path().string()).set("HOME", (home.path() / "user").string());
    library::library_command("library_add", {{"path", docs.path().string()}, {"id", "docs"}, {"title", "Docs"}});
  }

  auto answers = run_mcp(
      home, {tool_request(1, "library_list"), tool_request(2, "library_search", {{"query", "zanzibar token"}}),
             tool_request(3, "library_search", {{"query", "  "}}), tool_request(4, "library_search", {{"query", "zanzibar"}, {"limit", 0}}),
             tool_request(5, "library_search", {{"query", "zanzibar"}, {"limit", "x"}}),
             tool_request(6, "library_read", {{"collection", "docs"}, {"path", "long.md"}, {"start_line", 10}}),
             tool_request(7, "library_read", {{"collection", "docs"}, {"path", "long.md"}, {"end_line", 5000}}),
             tool_request(8, "library_read", {{"collection", "docs"}}),
             tool_request(9, "library_read", {{"collection", "docs"}, {"path", "bad.md"}})});
  ASSERT_EQ(answers.size(), 9u);
  std::vector<ToolAnswer> a;
  for (const json& answer : answers) a.push_back(tool_answer(answer));

  ASSERT_FALSE(a[0].is_error) << a[0].text;
  ASSERT_EQ(a[0].value["collections"].size(), 1u);
  EXPECT_EQ(a[0].value["collections"][0]["id"], "docs");
  EXPECT_EQ(a[0].value["collections"][0]["files"], 2);
  EXPECT_EQ(a[0].value["home"], (home.path() / "library").string());

  ASSERT_FALSE(a[1].is_error) << a[1].text;
  ASSERT_FALSE(a[1].value["hits"].empty());
  EXPECT_EQ(a[1].value["hits"][0]["path"], "long.md");
  EXPECT_EQ(a[2].text, "`query` is required");
  EXPECT_FALSE(a[3].is_error) << a[3].text;
  EXPECT_FALSE(a[4].is_error) << a[4].text;

  ASSERT_FALSE(a[5].is_error) << a[5].text;
  EXPECT_EQ(a[5].value["start_line"], 10);
  EXPECT_EQ(a[5].value["end_line"], 2009);
  EXPECT_TRUE(a[5].value["text"].get<std::string>().starts_with("line 10\n"));
  EXPECT_EQ(a[6].value["end_line"], 2000);
  EXPECT_EQ(a[7].text, "`path` is required");

  // A file that is not UTF-8 text gets a clear answer, not a broken line.
  EXPECT_TRUE(a[8].is_error);
  EXPECT_EQ(a[8].text, "bad.md is binary (40 bytes); use pull to save it");
}

}  // namespace
}  // namespace qb::cli::mcp_testing
