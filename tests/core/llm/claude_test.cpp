// The Claude client against the fake server: the exact request, the retries and their waits,
// and every error it reports; plus the reading of its replies.
#include <gtest/gtest.h>

#include <chrono>

#include "core/llm/claude.hpp"
#include "fakes/fake_llm.hpp"
#include "platform/error.hpp"

namespace qb::core::llm {
namespace {

using nlohmann::json;
using qb::testing::FakeLlm;
using qb::testing::raw_reply;
using qb::testing::reply;

// Drives the Claude client from the request body to the parsed reply, mostly against a local fake
// server. Body building, reply reading and the wait rule are first checked on their own; the send
// tests then run them together through Fixture, which points the client at the fake and records
// waits instead of sleeping. Replies are built here and then damaged one field at a time, so each
// failure has one cause. Errors are compared as joined texts, message and causes together.
json message(const std::string& text, const std::string& model = "claude-sonnet-5-5",
             const json& stop_reason = "end_turn") {
  // The thinking block stands before the text so that every successful send also proves that such
  // blocks are skipped.
  return {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", {{{"type", "thinking"}, {"thinking", "..."}}, {{"type", "text"}, {"text", text}}}},
          {"stop_reason", stop_reason},
          {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}};
}

// The fixed values return in the expectations: max_tokens of 16000 appears in the exact bodies and
// in the error for an answer that was cut off.
LlmRequest request(Purpose purpose, std::vector<std::string> images = {}) {
  LlmRequest r;
  r.system = "sys";
  r.user = "hello";
  r.images = std::move(images);
  r.schema = json{{"type", "object"}};
  r.max_tokens = 16000;
  r.purpose = purpose;
  return r;
}

// A list with one reply also serves the repeated sends of a retry, so a test that should fail for
// good needs to list its busy answer just once.
struct Fixture {
  explicit Fixture(const json& replies) : fake(json{{"routes", {{"/v1/messages", replies}}}}) {
    client = ClaudeClient::create("sk-test-key", "claude-sonnet-5-5", "claude-haiku-5-5");
    client.endpoint = fake.url();
    // The callback holds a pointer to this fixture, so a Fixture must stay where it was built; a
    // copy would go on recording into the old one.
    client.wait = [this](std::chrono::seconds s) { waits.push_back(s.count()); };
  }
  // The error text of a send that must fail, message and causes joined.
  std::string failure(const LlmRequest& r) {
    try {
      client.send(r);
    } catch (const Error& e) {
      return e.chain_text();
    }
    // Marks the test as failed but returns normally, so the caller's remaining checks still run
    // and show their own results.
    ADD_FAILURE() << "send succeeded";
    return {};
  }
  FakeLlm fake;
  // A throwaway client fills the member until the constructor body, which runs once the fake
  // server is up, puts in the real one.
  ClaudeClient client = ClaudeClient::create("", "", "");
  std::vector<int64_t> waits;
};

// Keeps the headers as a list of pairs, because a map would hide a header sent twice and lose the
// order.
std::vector<std::pair<std::string, std::string>> headers_of(const json& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : req["headers"]) out.emplace_back(h[0], h[1]);
  return out;
}

TEST(ClaudeBody, ExactBytesWithoutImages) {
  auto client = ClaudeClient::create("k", "claude-sonnet-5-5", "claude-haiku-5-5");
  // nlohmann::json stores object keys sorted, so the dump is the same on each run and can be
  // compared byte for byte.
  EXPECT_EQ(client.request_body(request(Purpose::plan)).dump(),
            R"({"fallbacks":"default","max_tokens":16000,"messages":[{"content":"hello","role":"user"}],)"
            R"("model":"claude-sonnet-5-5","output_config":{"effort":"medium","format":{"schema":{"type":"object"},)"
            R"("type":"json_schema"}},"system":"sys"})");
  // The fast model gets no "fallbacks" field and low effort for this purpose. An empty system
  // prompt is still sent as an empty string rather than left out.
  auto r = request(Purpose::classify);
  r.system = "";
  EXPECT_EQ(client.request_body(r).dump(),
            R"({"max_tokens":16000,"messages":[{"content":"hello","role":"user"}],"model":"claude-haiku-5-5",)"
            R"("output_config":{"effort":"low","format":{"schema":{"type":"object"},"type":"json_schema"}},"system":""})");
}

TEST(ClaudeBody, ImagesComeFirstAsBase64Blocks) {
  auto client = ClaudeClient::create("k", "claude-sonnet-5-5", "claude-haiku-5-5");
  // With images the content turns from a plain string into a list of blocks, the text last.
  // Lengths of 4 and 2 bytes exercise both base64 paddings, "==" and "=". The bytes "ab" are no
  // picture yet are labelled image/png, so the content is not inspected.
  auto body = client.request_body(request(Purpose::visual_check, {std::string("\x89PNG", 4), "ab"}));
  EXPECT_EQ(body["messages"].dump(),
            R"([{"content":[{"source":{"data":"iVBORw==","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"source":{"data":"YWI=","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"text":"hello","type":"text"}],"role":"user"}])");
  EXPECT_EQ(body["model"], "claude-sonnet-5-5");
  EXPECT_EQ(body["output_config"]["effort"], "medium");
}

TEST(ClaudeBody, ModelEffortAndFallbacksByPurpose) {
  auto client = ClaudeClient::create("k", "big", "small-haiku");
  struct Case {
    Purpose purpose;
    std::string model, effort;
  };
  // Model and effort are chosen separately: reflect goes to the fast model but keeps medium
  // effort, so neither can be derived from the other.
  for (const auto& c : std::vector<Case>{{Purpose::plan, "big", "medium"},
                                         {Purpose::reflect, "small-haiku", "medium"},
                                         {Purpose::classify, "small-haiku", "low"},
                                         {Purpose::summarize, "small-haiku", "low"},
                                         {Purpose::test_plan, "big", "medium"},
                                         {Purpose::visual_check, "big", "medium"}}) {
    auto body = client.request_body(request(c.purpose));
    EXPECT_EQ(body["model"], c.model);
    EXPECT_EQ(body["output_config"]["effort"], c.effort);
    // Fallbacks depend on the name of the chosen model: "small-haiku" holds the word that turns
    // them off, "big" does not.
    EXPECT_EQ(body.contains("fallbacks"), c.model == "big");
  }
  // The test is case-sensitive: capitals do not count as the fast model's word.
  auto shouting = ClaudeClient::create("k", "m", "CLAUDE-HAIKU");
  EXPECT_EQ(shouting.request_body(request(Purpose::reflect))["fallbacks"], "default");
}

TEST(ClaudeReply, ReadingRules) {
  // Whitespace after the reply is accepted, whereas a second JSON value after it, the last
  // unreadable case below, is refused.
  auto ok = MessageResponse::read(message("{}").dump() + "\n\n");
  EXPECT_EQ(ok.model, "claude-sonnet-5-5");
  EXPECT_EQ(ok.usage.input_tokens, 11u);
  EXPECT_EQ(ok.stop_reason, "end_turn");

  // A null stop reason reads as absent, but one of the wrong type, such as the 7 below, makes the
  // whole reply unreadable.
  auto with_null = message("{}", "m", nullptr);
  EXPECT_EQ(MessageResponse::read(with_null.dump()).stop_reason, std::nullopt);

  std::vector<std::string> unreadable;
  auto m = message("{}");
  m.erase("usage");
  unreadable.push_back(m.dump());
  m = message("{}");
  m["usage"].erase("output_tokens");
  unreadable.push_back(m.dump());
  m = message("{}");
  m["stop_reason"] = 7;
  unreadable.push_back(m.dump());
  m = message("{}");
  m["content"] = "text";
  unreadable.push_back(m.dump());
  m = message("{}");
  m["model"] = 1;
  unreadable.push_back(m.dump());
  // Token counts must be non-negative integers: 12.0 is refused although its value is whole, and
  // so is -1.
  unreadable.push_back(R"({"model":"m","content":[],"usage":{"input_tokens":12.0,"output_tokens":1}})");
  unreadable.push_back(R"({"model":"m","content":[],"usage":{"input_tokens":-1,"output_tokens":1}})");
  // An ordinary nlohmann parse would silently keep one of the two models, so a repeated key needs
  // a check of its own.
  unreadable.push_back(R"({"model":"m","model":"n","content":[],"usage":{"input_tokens":1,"output_tokens":1}})");
  unreadable.push_back(message("{}").dump() + "{}");
  for (const auto& body : unreadable) {
    SCOPED_TRACE(body);
    EXPECT_THROW(MessageResponse::read(body), Error);
  }
}

TEST(ClaudeReply, TextJoinsOnlyTextBlocks) {
  MessageResponse r;
  // Blocks of another type, a text that is not a string and an element that is not an object are
  // passed over without an error, and the remaining texts are joined with nothing between them.
  r.content = {json{{"type", "reasoning"}, {"text", "no"}}, json{{"type", "text"}, {"text", "AB"}},
               json{{"type", "text"}, {"text", 5}}, json("bare"), json{{"type", "text"}, {"text", "CD"}}};
  EXPECT_EQ(r.text(), "ABCD");
  EXPECT_EQ(MessageResponse{}.text(), "");
}

TEST(ClaudeRetry, WaitTable) {
  struct Case {
    std::optional<std::string> header;
    uint32_t attempt;
    int64_t seconds;
  };
  // A usable header wins over the attempt number and is capped at 30 seconds. Usable means digits
  // with an optional plus: dates, spaces, signs alone and other bytes fall back to 2 seconds for
  // attempt 0 and 4 for attempt 1. The largest 64-bit value still parses and is capped to 30,
  // while one more overflows and falls back, giving 4 on attempt 1.
  for (const auto& c : std::vector<Case>{{std::nullopt, 0, 2},
                                         {std::nullopt, 1, 4},
                                         {"7", 0, 7},
                                         {"+7", 1, 7},
                                         {"0", 0, 0},
                                         {"120", 0, 30},
                                         {"Wed, 21 Oct 2026 07:28:00 GMT", 0, 2},
                                         {" 7", 1, 4},
                                         {"7 ", 0, 2},
                                         {"+", 0, 2},
                                         {"-1", 0, 2},
                                         {"", 0, 2},
                                         {"18446744073709551615", 0, 30},
                                         {"18446744073709551616", 1, 4},
                                         {"7\xc3\xa9", 0, 2}}) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(retry_wait(header, c.attempt).count(), c.seconds);
  }
}

TEST(ClaudeSend, SendsExactRequestAndReadsReply) {
  // The answer is wrapped in a Markdown fence that must be removed before parsing. Its model name
  // differs from the requested one, which shows that the reply's name is reported.
  Fixture f(json::array({reply(200, message("```json\n{\"ok\":true}\n```", "claude-sonnet-5-5-20261001"))}));
  LlmReply r = f.client.send(request(Purpose::plan));
  EXPECT_EQ(r.text, json({{"ok", true}}));
  EXPECT_EQ(r.model, "claude-sonnet-5-5-20261001");
  EXPECT_EQ(r.input_tokens, 11u);
  EXPECT_EQ(r.output_tokens, 7u);

  auto reqs = f.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["target"], "/v1/messages");
  EXPECT_EQ(reqs[0]["body"], f.client.request_body(request(Purpose::plan)).dump());
  // Our headers, in this order, each once; no 100-continue handshake.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : headers_of(reqs[0])) {
    if (name == "x-api-key" || name.rfind("anthropic-", 0) == 0 || name == "content-type") ours.emplace_back(name, value);
    EXPECT_NE(name, "Expect");
  }
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                      {"x-api-key", "sk-test-key"},
                      {"anthropic-version", "2026-10-21"},
                      {"content-type", "application/json"},
                      {"anthropic-beta", "server-side-fallback-2026-07-01"}}));
}

TEST(ClaudeSend, BetaHeaderOnlyWithFallbacks) {
  Fixture f(json::array({reply(200, message("{}"))}));
  f.client.send(request(Purpose::reflect));  // the fast model's name holds "haiku"
  auto reqs = f.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The beta header and the body's "fallbacks" field belong together, so both must be absent for
  // the fast model.
  for (const auto& [name, value] : headers_of(reqs[0])) EXPECT_NE(name, "anthropic-beta");
  EXPECT_FALSE(json::parse(std::string(reqs[0]["body"])).contains("fallbacks"));
}

TEST(ClaudeSend, RetriesBusyAnswersWithTheirWaits) {
  {
    // The server's 7 seconds replace the usual 2 and 4. Two waits mean three sends in total, after
    // which the last answer becomes the error.
    json busy = reply(429, {{"error", {{"type", "rate_limit_error"}, {"message", "slow down"}}}});
    busy["headers"] = {{"retry-after", "7"}};
    Fixture f(json::array({busy}));
    EXPECT_EQ(f.failure(request(Purpose::plan)), "Claude API returned 429 Too Many Requests: slow down");
    EXPECT_EQ(f.waits, (std::vector<int64_t>{7, 7}));
    auto reqs = f.fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2]["body"], reqs[0]["body"]);  // the same body each time
  }
  {
    Fixture f(json::array({raw_reply(503, "busy")}));
    EXPECT_EQ(f.failure(request(Purpose::plan)), "Claude API returned 503 Service Unavailable: busy");
    EXPECT_EQ(f.waits, (std::vector<int64_t>{2, 4}));
  }
  {
    // Status 529 has no standard reason phrase, hence the placeholder in the text. The requested
    // 120 seconds are cut to 30 for each wait.
    json long_wait = raw_reply(529, R"({"error":{"message":"overloaded"}})");
    long_wait["headers"] = {{"retry-after", "120"}};
    Fixture f(json::array({long_wait}));
    EXPECT_EQ(f.failure(request(Purpose::plan)), "Claude API returned 529 <unknown status code>: overloaded");
    EXPECT_EQ(f.waits, (std::vector<int64_t>{30, 30}));
    EXPECT_EQ(f.fake.requests().size(), 3u);
  }
  {
    // Busy twice, then an answer: the call succeeds on the third send.
    Fixture f(json::array({raw_reply(500, ""), raw_reply(502, ""), reply(200, message("[1]"))}));
    EXPECT_EQ(f.client.send(request(Purpose::plan)).text, json::array({1}));
    EXPECT_EQ(f.waits, (std::vector<int64_t>{2, 4}));
  }
}

TEST(ClaudeSend, ErrorTexts) {
  struct Case {
    json reply;
    std::string want;
  };
  // The text is broken JSON on purpose: the stop reason has to be examined before the text is
  // parsed, or the error would complain about invalid JSON and hide the real cause. The refusal
  // with its empty text relies on the same order.
  json max_tokens = message("{\"part", "m", "max_tokens");
  json refusal = message("", "m", "refusal");
  json refusal_cat = refusal;
  refusal_cat["stop_details"] = {{"category", "cyber"}};
  // A category that is not a string is treated like a missing one, so an odd detail cannot replace
  // the refusal error with a parsing error.
  json refusal_bad_cat = refusal;
  refusal_bad_cat["stop_details"] = {{"category", 3}};
  json no_usage = message("{}");
  no_usage.erase("usage");
  json no_text = message("{}");
  no_text["content"] = json::array();
  // The server breaks off this body, and the error must still name the status that had already
  // arrived.
  json truncated = raw_reply(500, "partial");
  truncated["truncate"] = true;
  const std::vector<Case> cases = {
      {reply(400, {{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", "max_tokens: too large"}}}}),
       "Claude API returned 400 Bad Request: max_tokens: too large"},
      {raw_reply(401, "nope"), "Claude API returned 401 Unauthorized: nope"},
      {raw_reply(403, R"({"error":"plain"})"), R"(Claude API returned 403 Forbidden: {"error":"plain"})"},
      // Read strictly: a reply that repeats a key is shown as it came.
      {raw_reply(400, R"({"error":{"message":"a","message":"b"}})"),
       R"(Claude API returned 400 Bad Request: {"error":{"message":"a","message":"b"}})"},
      {truncated, "Claude API returned 500 Internal Server Error: "},
      {reply(200, max_tokens), "Claude hit max_tokens (16000) before finishing"},
      {reply(200, refusal), "Claude declined the request (category: unspecified)"},
      {reply(200, refusal_cat), "Claude declined the request (category: cyber)"},
      {reply(200, refusal_bad_cat), "Claude declined the request (category: unspecified)"},
      {reply(200, no_text), "model output is not valid JSON: "},
      {reply(200, message("not json")), "model output is not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    Fixture f(json::array({c.reply}));
    std::string got = f.failure(request(Purpose::plan));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    // A wanted text that ends in a space is just the fixed start of the error, and what follows it
    // is left open. The others must match to the end. No wanted text may be empty, since back()
    // needs a character.
    if (c.want.back() != ' ') { EXPECT_EQ(got, c.want); }
  }
  // Status 200 alone is not enough: a body that is not JSON, or lacks its usage, is reported as an
  // unexpected response, not as bad model output.
  for (const json& bad : {raw_reply(200, "not json"), reply(200, no_usage)}) {
    Fixture f(json::array({bad}));
    EXPECT_EQ(f.failure(request(Purpose::plan)).rfind("unexpected Claude API response: ", 0), 0u);
  }
}

TEST(ClaudeSend, UnreachableFailsAtOnceWithoutRetry) {
  auto client = ClaudeClient::create("k", "claude-sonnet-5-5", "claude-haiku-5-5");
  // Nothing listens on this port, so the connection itself fails. Unlike a busy status, that must
  // end the call without a single wait.
  client.endpoint = qb::testing::closed_port_url();
  int waits = 0;
  client.wait = [&](std::chrono::seconds) { ++waits; };
  try {
    client.send(request(Purpose::plan));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot reach the Claude API");
    EXPECT_FALSE(e.causes().empty());
  }
  EXPECT_EQ(waits, 0);
}

TEST(ClaudeSend, KeyThatCannotBeAHeaderIsNeverSent) {
  // The explicit length keeps the NUL byte inside the third key; built from the literal alone, the
  // string would stop at "sk" and be a valid header value.
  for (std::string key : std::vector<std::string>{"sk-ok\r\nx-injected: 1", "sk\nline", std::string("sk\0x", 4)}) {
    Fixture f(json::array({reply(200, message("{}"))}));
    // The key is set after the client was created, so the refusal has to come from send itself.
    f.client.api_key = key;
    std::string got = f.failure(request(Purpose::plan));
    EXPECT_EQ(got.rfind("cannot reach the Claude API: ", 0), 0u) << got;
    // All the keys begin with "sk", so finding those letters would mean that part of the key had
    // reached the error text.
    EXPECT_EQ(got.find("sk"), std::string::npos) << "the key shows in the error: " << got;
    EXPECT_TRUE(f.fake.requests().empty());
  }
}

}  // namespace
}  // namespace qb::core::llm
