// The official MCP SDK's client against the built `qb mcp` (see sdk_client.mjs): the handshake,
// both tool lists and every call's result pass the SDK's own checks.
#include <gtest/gtest.h>

#include "cli/mcp/mcp_support.hpp"

namespace qb::cli::mcp_testing {
namespace {

TEST(McpSdkInterop, ClientAcceptsEveryAnswer) {
  QbHome home;
  qb::testing::ProcessOptions options;
  options.cwd = home.work();
  options.env["QB"] = qb::testing::qb_path().string();
  options.env["QB_NODE_MODULES"] = qb::testing::node_modules().string();
  options.env["QUILLBARROW_HOME"] = home.path().string();
  options.env["HOME"] = (home.path() / "user").string();
  options.env["ANTHROPIC_API_KEY"] = std::nullopt;
  const std::string script = (qb::testing::source_dir() / "tests/cli/mcp/sdk_client.mjs").string();
  auto r = qb::testing::run_process({"node", script}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  const json s = json::parse(r.out);
  EXPECT_EQ(s["server"], json({{"name", "quillbarrow"}, {"version", "0.1.0"}}));
  EXPECT_TRUE(s["instructions"].get<std::string>().starts_with("Quillbarrow tracks goals"));
  EXPECT_EQ(s["tools"].size(), 18u);
  EXPECT_EQ(s["tools_after_off"].size(), 9u);
  EXPECT_EQ(s["unknown"]["code"], -32602);

  const std::vector<std::pair<bool, std::string>> expected = {
      {false, ""},
      {true, "missing required argument title"},
      {false, ""},
      {false, ""},
      {true, "count must be a positive integer"},
      {true, "no task with id nosuch"},
      {true, "use complete_task to finish a task"},
      {true, "invalid Outcome: maybe"},
      {false, ""},
      {false, ""},
      {true, "notify_user is not available yet: its subsystem is not built"},
      {true, "`list_goals` is turned off in Quillbarrow (turn it on with `qb agent on goals`)"},
  };
  ASSERT_EQ(s["calls"].size(), expected.size()) << r.out;
  for (size_t i = 0; i < expected.size(); ++i) {
    const json& call = s["calls"][i];
    EXPECT_EQ(call["isError"], expected[i].first) << call.dump();
    if (expected[i].first) EXPECT_EQ(call["text"], expected[i].second) << call.dump();
  }
  EXPECT_EQ(json::parse(s["calls"][2]["text"].get<std::string>())["goals"][0]["goal"]["title"], "Interop goal");
}

}  // namespace
}  // namespace qb::cli::mcp_testing
