// Transcripts cut for phones: how many items stay, the notice in front, long tool output.
#include <gtest/gtest.h>

#include "remote/server/phone_transcript.hpp"

namespace qb::remote::server {
namespace {

Json text_items(size_t n) {
  Json items = Json::array();
  for (size_t i = 0; i < n; ++i) items.push_back(Json{{"kind", "text"}, {"text", "m" + std::to_string(i)}});
  return items;
}

TEST(PhoneTranscript, KeepsTheLast400BehindOneNotice) {
  struct Case {
    size_t n;
    bool truncated;
    std::string first;     // the first item written back
    size_t count;          // items after trimming
    std::string trimmed;   // the "trimmed" member written back, or "" when absent
  };
  std::vector<Case> cases{
      {400, false, R"({"kind":"text","text":"m0"})", 400, ""},
      {400, true, R"({"kind":"notice","text":"Earlier messages are on your computer."})", 401, ""},
      {1000, false, R"({"kind":"notice","text":"600 earlier messages are on your computer."})", 401, "600"},
      {1000, true, R"({"kind":"notice","text":"600 earlier messages are on your computer."})", 401, "600"},
      {401, false, R"({"kind":"notice","text":"1 earlier messages are on your computer."})", 401, "1"},
      {0, true, R"({"kind":"notice","text":"Earlier messages are on your computer."})", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + (c.truncated ? " truncated" : ""));
    Json t{{"items", text_items(c.n)}, {"truncated", c.truncated}};
    trim_for_phone(t);
    ASSERT_EQ(t["items"].size(), c.count);
    EXPECT_EQ(t["items"][0].dump(), c.first);
    EXPECT_EQ(t.contains("trimmed") ? t["trimmed"].dump() : "", c.trimmed);
    if (c.n > 400) {
      EXPECT_EQ(t["items"][1]["text"], "m" + std::to_string(c.n - 400));
      EXPECT_EQ(t["items"][400]["text"], "m" + std::to_string(c.n - 1));
    }
  }
  // Only the value true counts; a transcript without an item list is left alone.
  Json odd{{"items", text_items(2)}, {"truncated", "yes"}};
  trim_for_phone(odd);
  EXPECT_EQ(odd["items"].size(), 2u);
  Json none{{"items", "x"}, {"truncated", true}};
  trim_for_phone(none);
  EXPECT_EQ(none.dump(), R"({"items":"x","truncated":true})");
}

TEST(PhoneTranscript, CutsLongToolOutputAtACharacterStart) {
  const std::string suffix = "\n\u2026 (full output on your computer)";
  const std::string euro = "\u20ac";  // three bytes
  struct Case {
    std::string content;
    std::string expected;
  };
  std::vector<Case> cases{
      {std::string(8000, 'a'), std::string(8000, 'a')},
      {std::string(8001, 'a'), std::string(8000, 'a') + suffix},
      // Byte 8000 inside the euro sign: the cut falls before it.
      {std::string(7998, 'a') + euro + "tail", std::string(7998, 'a') + suffix},
      {std::string(7999, 'a') + euro, std::string(7999, 'a') + suffix},
      {std::string(7997, 'a') + euro + "x", std::string(7997, 'a') + euro + suffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    Json t{{"items", Json::array({Json{{"kind", "tool_result"}, {"content", c.content}}})}, {"truncated", false}};
    trim_for_phone(t);
    EXPECT_EQ(t["items"][0]["content"], c.expected);
  }
  // Structured output, tool inputs and text are never shortened.
  const std::string big(9000, 'z');
  Json t{{"items", Json::array({Json{{"kind", "tool_result"}, {"content", Json::array({big})}},
                                Json{{"kind", "tool_use"}, {"input", {{"command", big}}}},
                                Json{{"kind", "text"}, {"text", big}}})},
         {"truncated", false}};
  const std::string before = t.dump();
  trim_for_phone(t);
  EXPECT_EQ(t.dump(), before);
}

}  // namespace
}  // namespace qb::remote::server
