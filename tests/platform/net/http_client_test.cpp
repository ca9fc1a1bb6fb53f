// The HTTP client's small helpers (status texts, lossy UTF-8, header values) and its set-up.
#include <gtest/gtest.h>

#include "fakes/fake_llm.hpp"
#include "platform/error.hpp"
#include "platform/net/http_client.hpp"

namespace qb {
namespace {

TEST(LlmHttp, StatusTexts) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(529), "529 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(LlmHttp, Utf8LossyReplacesEachBrokenSequence) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a" + fffd + "b"},
      {"\xe2\x82", fffd},                      // cut-off sequence: one replacement
      {"\xe2\x82x", fffd + "x"},
      {"\xc0\xaf", fffd + fffd},               // overlong form
      {"\xed\xa0\x80", fffd + fffd + fffd},    // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want);
}

TEST(LlmHttp, HeaderValues) {
  EXPECT_TRUE(is_valid_header_value("sk-ant-abc_123"));
  EXPECT_TRUE(is_valid_header_value("a b\tc"));
  EXPECT_TRUE(is_valid_header_value(""));
  for (std::string bad : std::vector<std::string>{"a\rb", "a\nb", std::string("a\0b", 3), "a\x7f", "\x01"})
    EXPECT_FALSE(is_valid_header_value(bad));
}

TEST(LlmHttp, RefusesBadHeadersBeforeConnecting) {
  qb::testing::FakeLlm fake(nlohmann::json::object());
  HttpClient http;
  try {
    http.post(fake.url() + "/api/chat", {{"authorization", "secret\r\nx: y"}}, "{}");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain_text().find("secret"), std::string::npos);
  }
  EXPECT_TRUE(fake.requests().empty());
  // An unscripted route answers 404 with its body read whole; headers are found by any case.
  auto r = http.get(fake.url() + "/api/tags");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.body_error);
  EXPECT_NE(r.text().find("no scripted reply"), std::string::npos);
}

// libcurl is set up by a client's first request, fixed addresses included: a copy made before
// then, and the client itself afterwards, reach the address given for the name.
TEST(LlmHttp, FixedAddressesHoldFromTheFirstRequestOnEveryCopy) {
  nlohmann::json script;
  script["routes"]["/ping"] = nlohmann::json::array({qb::testing::raw_reply(200, "one"), qb::testing::raw_reply(200, "two")});
  qb::testing::FakeLlm fake(script);
  HttpClientOptions options;
  options.host_overrides.push_back({"llm.test", static_cast<uint16_t>(fake.port()), "127.0.0.1"});
  HttpClient http(options);
  HttpClient copy = http;
  const std::string url = "http://llm.test:" + std::to_string(fake.port()) + "/ping";
  EXPECT_EQ(copy.get(url).body, "one");
  EXPECT_EQ(http.get(url).body, "two");
}

}  // namespace
}  // namespace qb
