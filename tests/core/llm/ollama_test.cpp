// The Ollama client against the fake server: the exact chat request, the reply reading and
// every error it reports.
#include <gtest/gtest.h>

#include "core/llm/ollama.hpp"
#include "fakes/fake_llm.hpp"
#include "platform/error.hpp"

namespace qb::core::llm {
namespace {

using nlohmann::json;
using qb::testing::FakeLlm;
using qb::testing::raw_reply;
using qb::testing::reply;

// Gives the tests a common starting request; they change their own copy where a case differs. The
// image is filled in so that the exact-body test would show it if it reached the request body.
LlmRequest request(Purpose purpose = Purpose::plan) {
  LlmRequest r;
  r.system = "sys";
  r.user = "hello";
  r.images = {"\x89PNG"};  // never sent to Ollama
  r.schema = json{{"type", "object"}};
  r.max_tokens = 4000;
  r.purpose = purpose;
  return r;
}

// Builds a successful reply body. The model's answer sits inside it as a string, so a test that
// wants JSON back passes the JSON as text. The model name differs from the client's, which lets a
// test tell which of the two ends up in the reply.
json chat(const std::string& content) {
  return {{"model", "ignored"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}};
}

// Returns the whole error chain as text. If the call succeeds it records a test failure and
// returns an empty string, so the caller's comparison fails as well instead of the test stopping.
// Exceptions other than Error pass through.
std::string failure(const OllamaClient& client, const LlmRequest& r = request()) {
  try {
    client.chat(r);
  } catch (const Error& e) {
    return e.chain_text();
  }
  ADD_FAILURE() << "chat succeeded";
  return {};
}

TEST(OllamaClient, HostLosesTrailingSlashes) {
  // The double slash shows that stripping goes on past the first one. The route begins with a
  // slash of its own, so one left on the host would give "//api/chat".
  for (const char* host : {"http://h:1", "http://h:1/", "http://h:1//"}) {
    auto client = OllamaClient::create(host, "m");
    EXPECT_EQ(client.host, "http://h:1");
  }
  auto client = OllamaClient::create("http://h:1", "m");
  // A host that does not accept the connection is given up after 3 seconds, while an exchange as a
  // whole may take ten minutes.
  EXPECT_EQ(client.http.options().connect_timeout, std::chrono::seconds(3));
  EXPECT_EQ(client.http.options().total_timeout, std::chrono::seconds(600));
}

TEST(OllamaClient, ExactBodyWhateverThePurpose) {
  auto client = OllamaClient::create("http://h:1", "qwen3:30b-a3b");
  // The comparison is on the dumped text. nlohmann sorts object keys, so new members must be put
  // here in alphabetical order. The temperature has to be an integer, as a floating zero would
  // dump as 0.0.
  const std::string want =
      R"({"format":{"type":"object"},"messages":[{"content":"sys","role":"system"},{"content":"hello","role":"user"}],)"
      R"("model":"qwen3:30b-a3b","options":{"num_ctx":16384,"num_predict":4000,"temperature":0},"stream":false,"think":false})";
  EXPECT_EQ(client.request_body(request(Purpose::plan)).dump(), want);
  EXPECT_EQ(client.request_body(request(Purpose::visual_check)).dump(), want);
  auto r = request();
  // An empty system text still produces a system message and a null schema is sent as a null
  // format. Neither is left out of the body.
  r.system = "";
  r.schema = nullptr;
  EXPECT_EQ(client.request_body(r).dump(),
            R"({"format":null,"messages":[{"content":"","role":"system"},{"content":"hello","role":"user"}],)"
            R"("model":"qwen3:30b-a3b","options":{"num_ctx":16384,"num_predict":4000,"temperature":0},"stream":false,"think":false})");
}

TEST(OllamaClient, ChatPostsToTheChatRouteAndReadsCounts) {
  json counted = chat("<think>plan it</think>\n{\"tasks\":[]}");
  counted["prompt_eval_count"] = 12;
  // A null count must read like a missing one, giving no value and not zero or an error.
  counted["eval_count"] = nullptr;
  json uncounted = chat("```json\n{\"a\":1}\n```");
  uncounted["message"]["images"] = nullptr;  // unknown members are skipped
  // The two replies are handed out in order, one for each chat call below.
  FakeLlm fake(json{{"routes", {{"/api/chat", {reply(200, counted), reply(200, uncounted)}}}}});
  auto client = OllamaClient::create(fake.url() + "/", "qwen3:30b-a3b");

  LlmReply first = client.chat(request());
  EXPECT_EQ(first.text, json({{"tasks", json::array()}}));
  // The name comes from the client, not from the "ignored" in the reply body.
  EXPECT_EQ(first.model, "qwen3:30b-a3b");
  EXPECT_EQ(first.input_tokens, 12u);
  EXPECT_EQ(first.output_tokens, std::nullopt);

  LlmReply second = client.chat(request());
  EXPECT_EQ(second.text, json({{"a", 1}}));
  EXPECT_EQ(second.input_tokens, std::nullopt);
  EXPECT_EQ(second.output_tokens, std::nullopt);

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["target"], "/api/chat");
  // Ties this test to the exact-body one: what goes over the wire is the dump of request_body,
  // byte for byte.
  EXPECT_EQ(reqs[0]["body"], client.request_body(request()).dump());
  bool json_type = false;
  for (const auto& h : reqs[0]["headers"])
    if (h[0] == "content-type") json_type = h[1] == "application/json";
  EXPECT_TRUE(json_type);
}

TEST(OllamaClient, ErrorTexts) {
  std::string long_body(1000, 'x');
  // The quoted body is cut at 300 characters, not bytes. Here that keeps 600 of the 800 bytes; a
  // cut at 300 bytes would keep just 150 characters.
  std::string wide_body;
  for (int i = 0; i < 400; ++i) wide_body += "\xc3\xa9";  // é, two bytes each
  // With truncate set, the expected message ends right after the colon: the status is still
  // reported, but "partial" is not quoted.
  json unreadable = raw_reply(500, "partial");
  unreadable["truncate"] = true;
  json unreadable_ok = raw_reply(200, R"({"message":)");
  unreadable_ok["truncate"] = true;
  json trailing = chat("{}");
  struct Case {
    json reply;
    std::string want;
    // Set where the parser's own wording follows, so that only the start of the message is
    // compared.
    bool prefix = false;
  };
  // The cases follow the stages of a call. A status other than 200 quotes the body, a 200 body
  // must then have the right shape, and last the content must itself be JSON, which has a prefix
  // of its own. Counts of -1 and 1.5 are refused although null is accepted. The repeated content
  // field needs a strict reader, since nlohmann's plain parse would silently keep the last one.
  const std::vector<Case> cases = {
      {raw_reply(404, "model not found"), "Ollama returned 404 Not Found: model not found"},
      {raw_reply(500, long_body), "Ollama returned 500 Internal Server Error: " + long_body.substr(0, 300)},
      {raw_reply(400, wide_body), "Ollama returned 400 Bad Request: " + wide_body.substr(0, 600)},
      {raw_reply(599, "teapot"), "Ollama returned 599 <unknown status code>: teapot"},
      {unreadable, "Ollama returned 500 Internal Server Error: "},
      {raw_reply(200, ""), "unexpected Ollama response: ", true},
      {raw_reply(200, "not json"), "unexpected Ollama response: ", true},
      {raw_reply(200, R"({"done":true})"), "unexpected Ollama response: missing field `message`", true},
      {raw_reply(200, R"({"message":{"role":"assistant"}})"), "unexpected Ollama response: missing field `content`", true},
      {raw_reply(200, R"({"message":{"content":"{}"},"eval_count":-1})"), "unexpected Ollama response: ", true},
      {raw_reply(200, R"({"message":{"content":"{}"},"eval_count":1.5})"), "unexpected Ollama response: ", true},
      {raw_reply(200, R"({"message":{"content":"{}","content":"{}"}})"), "unexpected Ollama response: duplicate field `content`", true},
      {raw_reply(200, trailing.dump() + " x"), "unexpected Ollama response: ", true},
      {unreadable_ok, "unexpected Ollama response: ", true},
      {reply(200, chat("sure! {\"a\":1}")), "model output is not valid JSON: ", true},
  };
  for (const auto& c : cases) {
    // The replace handler keeps the trace from throwing on text that is not valid UTF-8, as the
    // default dump would.
    SCOPED_TRACE(c.reply.dump(-1, ' ', false, json::error_handler_t::replace));
    // A new server for each case, so a reply left unused by one cannot answer the next.
    FakeLlm fake(json{{"routes", {{"/api/chat", {c.reply}}}}});
    auto got = failure(OllamaClient::create(fake.url(), "m"));
    if (c.prefix) {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(OllamaClient, UnreachableAndSilentServers) {
  auto url = qb::testing::closed_port_url();
  auto client = OllamaClient::create(url, "m");
  auto start = std::chrono::steady_clock::now();
  auto got = failure(client);
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // test.
  EXPECT_EQ(got.rfind("cannot reach Ollama at " + url + " (is it running?): ", 0), 0u) << got;
  // The 3 second connect limit plus one second of slack.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  // No headers before the total time-out (shortened here): the same error, over a time-out.
  json slow = reply(200, chat("{}"));
  // Ten times the 300 ms total limit set below, so the limit is reached well before the reply.
  // With the client's own 600 seconds the call would succeed.
  slow["delay_ms"] = 3000;
  FakeLlm fake(json{{"routes", {{"/api/chat", {slow}}}}});
  auto impatient = OllamaClient::create(fake.url(), "m");
  impatient.http = HttpClient({.connect_timeout = std::chrono::seconds(3), .total_timeout = std::chrono::milliseconds(300)});
  got = failure(impatient);
  EXPECT_EQ(got.rfind("cannot reach Ollama at " + fake.url() + " (is it running?): ", 0), 0u) << got;
  // The first letter is left off so that both "Timed out" and "timed out" match.
  EXPECT_NE(got.find("imed out"), std::string::npos) << got;
}

}  // namespace
}  // namespace qb::core::llm
