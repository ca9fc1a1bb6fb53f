// A client with a body limit stops reading a reply that is larger, and says so.
#include <gtest/gtest.h>

#include "fakes/fake_llm.hpp"
#include "platform/json/json.hpp"
#include "platform/net/http_client.hpp"

namespace qb {
namespace {

TEST(HttpBodyLimit, LargerRepliesEndTheExchange) {
  nlohmann::json script;
  script["routes"]["/small"] = nlohmann::json::array({qb::testing::raw_reply(200, std::string(1000, 'a'))});
  script["routes"]["/big"] = nlohmann::json::array({qb::testing::raw_reply(200, std::string(3 << 20, 'b'))});
  qb::testing::FakeLlm fake(script);
  HttpClientOptions options;
  options.max_body = 1000;
  HttpClient http(options);
  HttpResponse small = http.get(fake.url() + "/small");
  EXPECT_EQ(small.body, std::string(1000, 'a'));
  EXPECT_EQ(small.body_error, std::nullopt);
  HttpResponse big = http.get(fake.url() + "/big");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body_error, "the response body is larger than 1000 bytes");
  EXPECT_LE(big.body.size(), 1000u);
}

TEST(JsonPrefix, OneValueAndWhereItEnds) {
  size_t end = 0;
  EXPECT_EQ(parse_json_prefix("  {\"a\": [1, 2]} trailing {", &end), Json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(end, 15u);
  EXPECT_EQ(parse_json_prefix("\"x\"y"), Json("x"));
  EXPECT_THROW(parse_json_prefix("{\"a\": tru}"), Error);
  EXPECT_THROW(parse_json_prefix("{\"a\": 1, \"a\": 2}"), Error);  // strict: no duplicate keys
}

}  // namespace
}  // namespace qb
