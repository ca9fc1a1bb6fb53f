/*
 * Turns one request into a single HTTP exchange with the Claude API, repeated after a pause while
 * the service is busy or failing. The purpose of the request picks the model and the effort, and
 * the chosen model decides whether fallbacks are asked for. The final response then passes through
 * checks in a fixed order: status, body, stop reason, and last the parsing of the joined text. A
 * failure at any of these ends the call with an error.
 */
#include "core/llm/claude.hpp"


#include <algorithm>
#include <thread>

#include "core/llm/reply.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/text/base64.hpp"

namespace qb::core::llm {
namespace {

// Counts the tries after the first, so send posts at most three times.
constexpr uint32_t kMaxRetries = 2;
constexpr std::chrono::seconds kMaxWait{30};

// Asked twice for one request, for the body field in request_body and for the beta header in send;
// both must follow the same answer.
bool uses_fallbacks(std::string_view model) { return model.find("haiku") == std::string_view::npos; }

}  // namespace

std::string_view effort_for(Purpose purpose) {
  return purpose == Purpose::classify || purpose == Purpose::summarize ? "low" : "medium";
}

const std::string& ClaudeClient::model_for(Purpose purpose) const {
  switch (purpose) {
    case Purpose::reflect:
    case Purpose::classify:
    case Purpose::summarize:
      return fast_model;
    default:
      return model;
  }
}

nlohmann::json ClaudeClient::request_body(const LlmRequest& request) const {
  const std::string& chosen = model_for(request.purpose);
  nlohmann::json content;
  // Without images the content is a plain string; with them it becomes an array of blocks, the
  // user text last.
  if (request.images.empty()) {
    content = request.user;
  } else {
    content = nlohmann::json::array();
    for (const auto& image : request.images) {
      content.push_back({{"type", "image"},
                         {"source",
                          {{"type", "base64"}, {"media_type", "image/png"}, {"data", base64_encode(image)}}}});
    }
    content.push_back({{"type", "text"}, {"text", request.user}});
  }
  nlohmann::json body = {
      {"model", chosen},
      {"max_tokens", request.max_tokens},
      {"system", request.system},
      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", std::move(content)}}})},
      {"output_config",
       {{"effort", effort_for(request.purpose)},
        {"format", {{"type", "json_schema"}, {"schema", request.schema}}}}},
  };
  if (uses_fallbacks(chosen)) body["fallbacks"] = "default";
  return body;
}

ClaudeClient ClaudeClient::create(std::string api_key, std::string model, std::string fast_model) {
  HttpClient http(HttpClientOptions{.connect_timeout = std::nullopt,
                                    .total_timeout = std::chrono::seconds(600)});
  // The values follow the member order of the class. The empty braces override the default of
  // endpoint, so it has to be set on the next line; the empty wait makes send really sleep.
  ClaudeClient client{std::move(api_key), std::move(model), std::move(fast_model), std::move(http), {}, {}};
  client.endpoint = std::string(kClaudeEndpoint);
  return client;
}

// With no usable header, attempt 0 waits 2 seconds and attempt 1 waits 4. A header of "+5" gives 5
// and "120" is cut to 30, while an HTTP date or a lone "+" falls back to the doubling wait.
std::chrono::seconds retry_wait(std::optional<std::string_view> retry_after, uint32_t attempt) {
  std::optional<uint64_t> seconds;
  if (retry_after) {
    std::string_view v = *retry_after;
    bool visible = std::all_of(v.begin(), v.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 0x20 && c < 0x7f);
    });
    if (visible && !v.empty() && v.front() == '+') v.remove_prefix(1);
    if (visible && !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      uint64_t n = 0;
      bool overflow = false;
      for (char c : v) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. At n =
        // 1844674407370955161 a digit of 5 still fits and 6 doesn't. A count too large is dropped,
        // so the doubling wait applies rather than the 30-second limit.
        if (n > (UINT64_MAX - digit) / 10) {
          overflow = true;
          break;
        }
        n = n * 10 + digit;
      }
      if (!overflow) seconds = n;
    }
  }
  uint64_t wait = seconds ? *seconds : (uint64_t{1} << (attempt + 1));
  return std::chrono::seconds(std::min<uint64_t>(wait, kMaxWait.count()));
}

MessageResponse MessageResponse::read(std::string_view body) {
  auto doc = JsonDocument::parse(body);
  JsonRecord rec(doc, doc.root(), "struct MessageResponse",
                 {"model", "content", "stop_reason", "stop_details", "usage"});
  MessageResponse out;
  out.model = rec.string("model");
  const Json& content = rec.require("content");
  if (!content.is_array())
    doc.fail_at(content, fmt::format("invalid type: {}, expected a sequence", json_unexpected(content)));
  out.content.assign(content.begin(), content.end());
  out.stop_reason = rec.opt_string("stop_reason");
  // An explicit null is treated like a missing key, so stop_details holds a value only when there
  // is something to look at.
  if (const Json* details = rec.find("stop_details"); details && !details->is_null())
    out.stop_details = *details;
  JsonRecord usage(doc, rec.require("usage"), "struct Usage", {"input_tokens", "output_tokens"});
  out.usage.input_tokens = usage.u64("input_tokens");
  out.usage.output_tokens = usage.u64("output_tokens");
  return out;
}

std::string MessageResponse::text() const {
  std::string out;
  for (const auto& block : content) {
    // Blocks of another shape are passed over, not rejected; a reply without any text block yields
    // an empty string.
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto text = block.find("text");
    if (type == block.end() || text == block.end()) continue;
    if (type->is_string() && type->get_ref<const std::string&>() == "text" && text->is_string())
      out += text->get_ref<const std::string&>();
  }
  return out;
}

LlmReply ClaudeClient::send(const LlmRequest& request) const {
  const std::string& chosen = model_for(request.purpose);
  const bool fallbacks = uses_fallbacks(chosen);
  // Built once, outside the loop, so each retry posts the same bytes.
  const std::string body = dump_json(request_body(request));
  const std::string url = endpoint + "/v1/messages";
  HttpHeaders headers = {{"x-api-key", api_key},
                         {"anthropic-version", std::string(kAnthropicVersion)},
                         {"content-type", "application/json"}};
  if (fallbacks) headers.emplace_back("anthropic-beta", std::string(kFallbackBeta));

  HttpResponse response;
  for (uint32_t attempt = 0;; ++attempt) {
    // A transport error leaves the loop from here at once; only a received status can lead to
    // another try.
    response = with_context("cannot reach the Claude API", [&] { return http.post(url, headers, body); });
    bool retried = response.status == 429 || (response.status >= 500 && response.status <= 599);
    // On the third busy response, attempt is 2 and the loop ends, leaving that response to the
    // status check below.
    if (!retried || attempt >= kMaxRetries) break;
    auto pause = retry_wait(response.header("retry-after"), attempt);
    if (wait) {
      wait(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }

  if (response.status < 200 || response.status > 299) {
    std::string text = response.text();
    // The whole body serves as the detail unless it is JSON with a string at error.message.
    std::string detail = text;
    if (std::optional<Json> value = try_parse_json(text); value && value->is_object()) {
      auto error = value->find("error");
      if (error != value->end() && error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) detail = message->get<std::string>();
      }
    }
    fail("Claude API returned {}: {}", status_text(response.status), detail);
  }

  MessageResponse reply = with_context("unexpected Claude API response", [&] {
    // A body that could not be read is raised only after the status check, so an error status is
    // reported first, and it gets the same context as a malformed reply.
    if (response.body_error) throw Error(*response.body_error);
    return MessageResponse::read(response.body);
  });
  // Stop reasons are checked before the text is parsed; a cut-off answer would otherwise surface
  // as a parsing error that hides the cause.
  if (reply.stop_reason == "max_tokens")
    fail("Claude hit max_tokens ({}) before finishing", request.max_tokens);
  if (reply.stop_reason == "refusal") {
    std::string category = "unspecified";
    if (reply.stop_details && reply.stop_details->is_object()) {
      auto c = reply.stop_details->find("category");
      if (c != reply.stop_details->end() && c->is_string()) category = c->get<std::string>();
    }
    fail("Claude declined the request (category: {})", category);
  }
  return LlmReply{parse_reply(reply.text()), reply.model, reply.usage.input_tokens,
                  reply.usage.output_tokens};
}

}  // namespace qb::core::llm
