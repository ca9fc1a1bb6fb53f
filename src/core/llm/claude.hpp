// The Claude backend: one JSON answer to one LlmRequest through the Anthropic Messages API, with
// the retries of busy and failing responses, the request body and the reading of its replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/llm/records.hpp"
#include "platform/net/http_client.hpp"

namespace qb::core::llm {

inline constexpr std::string_view kClaudeEndpoint = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2026-10-21";
inline constexpr std::string_view kFallbackBeta = "server-side-fallback-2026-07-01";

// Token counts of a reply.
struct Usage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
};

// A reply with a 2xx status.
struct MessageResponse {
  std::string model;
  std::vector<nlohmann::json> content;  // raw blocks; only "type" and "text" are looked at
  std::optional<std::string> stop_reason;
  std::optional<nlohmann::json> stop_details;
  Usage usage;

  // Reads a whole reply body strictly: required fields, no key twice, exact types, one
  // document. Unknown keys are skipped. Fails with the reader's error.
  static MessageResponse read(std::string_view body);
  // The "text" of every block whose "type" is "text" and whose "text" is a string, joined.
  std::string text() const;
};

class ClaudeClient {
 public:
  std::string api_key;
  std::string model;
  std::string fast_model;
  HttpClient http;
  // Base address of the API; "/v1/messages" is added to it.
  std::string endpoint = std::string(kClaudeEndpoint);
  // How a wait before a retry is spent; tests replace it to record waits instead of sleeping.
  std::function<void(std::chrono::seconds)> wait;

  // A client whose HTTP client has a 600-second total time-out and no separate connect
  // time-out. Fails with the HTTP client's error when it cannot be built.
  static ClaudeClient create(std::string api_key, std::string model, std::string fast_model);

  // `fast_model` for reflect, classify and summarize; `model` for the others.
  const std::string& model_for(Purpose purpose) const;
  // The request body for `request` (keys sorted; images first in the content). Never fails.
  nlohmann::json request_body(const LlmRequest& request) const;

  // Asks Claude; retries 429 and 5xx twice, then fails with one of:
  // "cannot reach the Claude API" (over the transport error), "Claude API returned {}: {}",
  // "unexpected Claude API response" (over the cause), "Claude hit max_tokens ({}) before
  // finishing", "Claude declined the request (category: {})", or parse_reply's error.
  LlmReply send(const LlmRequest& request) const;
};

// "low" for classify and summarize, "medium" otherwise.
std::string_view effort_for(Purpose purpose);

// Seconds to wait before retry number attempt+1: a Retry-After of a plain decimal count
// (optional leading "+", visible ASCII only) when given, else 2^(attempt+1); at most 30.
std::chrono::seconds retry_wait(std::optional<std::string_view> retry_after, uint32_t attempt);

}  // namespace qb::core::llm
