// The official MCP SDK's client against the built `qb mcp` (see sdk_client.mjs): the handshake,
// both tool lists and every call's result pass the SDK's own checks.
#include <gtest/gtest.h>

#include "cli/mcp/mcp_support.hpp"
#include "core/webtest/chrome.hpp"
#include "testing/loopback_pages.hpp"

namespace qb::cli::mcp_testing {
namespace {

// Runs the SDK client script under node against the built program and checks the single JSON
// report it prints. The environment hands the script the program path, the node modules, the home
// folders and, with a browser, a recorded test and its pages. The report's calls are compared by
// position with a list built here, so that list must keep the report's order and grow by one entry
// when chromium is found.
TEST(McpSdkInterop, ClientAcceptsEveryAnswer) {
  QbHome home;
  qb::testing::ProcessOptions options;
  options.cwd = home.work();
  options.env["QB"] = qb::testing::qb_path().string();
  options.env["QB_NODE_MODULES"] = qb::testing::node_modules().string();
  options.env["QUILLBARROW_HOME"] = home.path().string();
  options.env["HOME"] = (home.path() / "user").string();
  options.env["ANTHROPIC_API_KEY"] = std::nullopt;
  // A passing web test when chromium is here.
  const bool chromium = core::webtest::find_on_path("chromedriver") && core::webtest::find_on_path("chromium");
  // Declared outside the block because the page server must still be alive when the node process
  // runs further down; without chromium it stays empty.
  std::optional<qb::testing::LoopbackPages> pages;
  if (chromium) {
    pages.emplace(qb::testing::source_dir() / "tests" / "data" / "side_compat");
    const std::filesystem::path side = home.work() / "ok.side";
    qb::testing::write_file(side, R"({"id":"p","version":"2.0","name":"s","url":"http://unused.invalid","tests":[
      {"id":"t","name":"title","commands":[{"id":"c1","command":"open","target":"/compat.html","targets":[],"value":""},
      {"id":"c2","command":"assertTitle","target":"Compat page","targets":[],"value":""}]}],"suites":[],"urls":[],"plugins":[]})");
    // These two variables are set under the same condition that adds the web test's entry to the
    // expected list; the two must change together.
    options.env["QB_SIDE"] = side.string();
    options.env["QB_PAGES"] = pages->base();
    options.timeout_seconds = 240;
  }
  const std::string script = (qb::testing::source_dir() / "tests/cli/mcp/sdk_client.mjs").string();
  auto r = qb::testing::run_process({"node", script}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  const json s = json::parse(r.out);
  EXPECT_EQ(s["server"], json({{"name", "quillbarrow"}, {"version", "0.1.0"}}));
  EXPECT_TRUE(s["instructions"].get<std::string>().starts_with("Quillbarrow tracks goals"));
  EXPECT_EQ(s["tools"].size(), 18u);
  EXPECT_EQ(s["tools_after_off"].size(), 9u);
  // This is JSON-RPC's code for invalid params.
  EXPECT_EQ(s["unknown"]["code"], -32602);

  // An entry holds whether the call is an error and, if so, its exact text. These fixed ones take
  // indices 0 to 17.
  std::vector<std::pair<bool, std::string>> expected = {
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
      {false, ""},
      {true, "missing required argument message"},
      {false, ""},
      {true, "unknown memory space `Team` (use private or team)"},
      {false, ""},
      {true, "limit must be a positive integer"},
      {false, ""},
      {true, "missing required argument query"},
  };
  // Has to come before the tail: the web test is call 18, so the total is 25 with a browser and 24
  // without.
  if (chromium) expected.push_back({false, ""});
  for (std::pair<bool, std::string> tail : std::vector<std::pair<bool, std::string>>{
           {true, "--shared-browser means --target microbrowser; it can't go with --target headless"},
           {false, ""},
           {false, ""},
           {true, "`path` is required"},
           {true, "no run is open in a remote browser; use start first"},
           {true, "`list_goals` is turned off in Quillbarrow (turn it on with `qb agent on goals`)"}})
    expected.push_back(tail);
  // Stops on a different count, since the loop below indexes both lists by the same number.
  ASSERT_EQ(s["calls"].size(), expected.size()) << r.out;
  for (size_t i = 0; i < expected.size(); ++i) {
    const json& call = s["calls"][i];
    EXPECT_EQ(call["isError"], expected[i].first) << call.dump();
    // Text is compared for errors alone; the empty string beside a success is a filler and is
    // never checked.
    if (expected[i].first) { EXPECT_EQ(call["text"], expected[i].second) << call.dump(); }
  }
  // The text of an answer is itself JSON, so it is parsed a second time.
  EXPECT_EQ(json::parse(s["calls"][2]["text"].get<std::string>())["goals"][0]["goal"]["title"], "Interop goal");
  EXPECT_EQ(s["calls"][10]["text"], "{\"sent\":true}");
  if (chromium) { EXPECT_EQ(json::parse(s["calls"][18]["text"].get<std::string>())["passed"], true); }
}

}  // namespace
}  // namespace qb::cli::mcp_testing
