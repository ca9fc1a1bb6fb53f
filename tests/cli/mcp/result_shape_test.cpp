// How a tool's value is put on the wire: whole result texts.
#include <gtest/gtest.h>

#include "cli/mcp/server.hpp"
#include "platform/json/dump.hpp"

namespace qb::cli::mcp {
namespace {

TEST(McpResultShape, ValuesAndImages) {
  using nlohmann::json;
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"b", 1}, {"a", "x"}},
       R"({"content":[{"text":"{\"a\":\"x\",\"b\":1}","type":"text"}],"isError":false,"structuredContent":{"a":"x","b":1}})"},
      {json{{"path", "s.png"}, {"_image", {{"data", "iVBO"}, {"mimeType", "image/png"}}}},
       R"({"content":[{"data":"iVBO","mimeType":"image/png","type":"image"},{"text":"{\"path\":\"s.png\"}","type":"text"}],"isError":false})"},
      {json{{"_image", {{"data", "AA"}}}},
       R"({"content":[{"data":"AA","mimeType":null,"type":"image"},{"text":"{}","type":"text"}],"isError":false})"},
      // Text that is not UTF-8 (a file, a transcript) is written with U+FFFD rather than failing.
      {json{{"line", std::string("ok \xff\n")}},
       "{\"content\":[{\"text\":\"{\\\"line\\\":\\\"ok \xef\xbf\xbd\\\\n\\\"}\",\"type\":\"text\"}],\"isError\":false,"
       "\"structuredContent\":{\"line\":\"ok \xef\xbf\xbd\\n\"}}"},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(dump_json(tool_value_result(value)), expected) << dump_json(value);
}

}  // namespace
}  // namespace qb::cli::mcp
