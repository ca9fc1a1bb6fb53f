// Driving the built `qb mcp` in a data folder of its own: the whole standard input written at
// once, the answer lines read back.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cli/commands/commands_support.hpp"

namespace qb::cli::mcp_testing {

using nlohmann::json;
using qb::cli::commands::QbHome;

// The output split at "\n" (the last line must end with one).
inline std::vector<std::string> mcp_output_lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  EXPECT_EQ(start, out.size()) << "output does not end with a line break: " << out;
  return lines;
}

// Runs `qb mcp` over `input`; expects exit status 0 and nothing on standard error.
inline std::string run_mcp_raw(const QbHome& home, const std::string& input) {
  qb::testing::ProcessOptions options;
  options.stdin_text = input;
  auto r = home.qb({"mcp"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

// A tools/call request.
inline json tool_request(int id, const std::string& name, const json& args = json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}};
}

// Sends the requests, one a line, and gives back the parsed answers in order.
inline std::vector<json> run_mcp(const QbHome& home, const std::vector<json>& requests) {
  std::string input;
  for (const json& r : requests) input += r.dump() + "\n";
  std::vector<json> answers;
  for (const std::string& line : mcp_output_lines(run_mcp_raw(home, input))) answers.push_back(json::parse(line));
  return answers;
}

// One tool call's result: the value of a success (checked to be sent twice, as text and as
// structuredContent), or the error text of a failure (as a string).
struct ToolAnswer {
  bool is_error = false;
  json value;        // structuredContent of a success
  std::string text;  // the text item
};

inline ToolAnswer tool_answer(const json& answer) {
  ToolAnswer out;
  const json& result = answer.at("result");
  out.is_error = result.at("isError").get<bool>();
  EXPECT_EQ(result.at("content").size(), 1u) << answer.dump();
  out.text = result.at("content").at(0).at("text").get<std::string>();
  if (!out.is_error) {
    out.value = result.at("structuredContent");
    EXPECT_EQ(out.text, out.value.dump()) << "the text item must be the compact value";
  } else {
    EXPECT_FALSE(result.contains("structuredContent"));
  }
  return out;
}

// Calls one tool in a run of its own.
inline ToolAnswer call_one(const QbHome& home, const std::string& name, const json& args = json::object()) {
  std::vector<json> answers = run_mcp(home, {tool_request(1, name, args)});
  EXPECT_EQ(answers.size(), 1u);
  return answers.empty() ? ToolAnswer{} : tool_answer(answers[0]);
}

}  // namespace qb::cli::mcp_testing
