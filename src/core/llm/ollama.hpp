// The local backend: one structured answer from an Ollama server through one non-streaming POST
// to its chat route. No retries and no state; trying another backend happens in the driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/llm/records.hpp"
#include "platform/net/http_client.hpp"

namespace qb::core::llm {

// A successful chat reply.
struct ChatResponse {
  std::string content;  // message.content
  std::optional<uint64_t> prompt_eval_count;
  std::optional<uint64_t> eval_count;

  // Reads a whole reply body strictly ("missing field", "duplicate field", exact counts, one
  // document); unknown members are skipped. Fails with the reader's error.
  static ChatResponse read(std::string_view body);
};

class OllamaClient {
 public:
  std::string host;   // base address, never ending in "/"
  std::string model;  // sent in every request, reported as the model of every reply
  HttpClient http;

  // Connect time-out 3 s, total 600 s; every trailing "/" of `host` removed. Fails only with
  // the HTTP client's error.
  static OllamaClient create(std::string_view host, std::string model);

  // The chat body: format, messages (system then user), model, options, stream, think.
  nlohmann::json request_body(const LlmRequest& request) const;

  // One exchange with "{host}/api/chat". Fails with "cannot reach Ollama at {host} (is it
  // running?)" over the transport error, "Ollama returned {}: {}" (status, first 300 characters
  // of the body), "unexpected Ollama response" over the read error, or parse_reply's error.
  LlmReply chat(const LlmRequest& request) const;
};

}  // namespace qb::core::llm
