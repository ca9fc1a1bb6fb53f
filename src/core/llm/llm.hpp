// The LLM layer: the configured backends (Llm), the routing that orders them per request
// (backend_order) and the one completion call every model use goes through (complete_json),
// which tries the backends in turn, decodes and checks each answer and logs every attempt in
// the task store's llm_calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/llm/claude.hpp"
#include "core/llm/ollama.hpp"
#include "core/llm/records.hpp"
#include "core/llm/reply.hpp"
#include "core/llm/reply_queue.hpp"
#include "core/store/store.hpp"

namespace qb::core::llm {

// One backend client. A ReplyQueue stands in for a model in tests.
using LlmClient = std::variant<OllamaClient, ClaudeClient, std::shared_ptr<ReplyQueue>>;

// Built once per process and then only read.
struct Llm {
  std::optional<LlmClient> local;
  std::optional<LlmClient> claude;  // only when an API key was found
  LlmMode mode = LlmMode::hybrid;

  // The Ollama client always; the Claude client when load_api_key finds a key. Makes no
  // network call. Fails with a client's build error.
  static Llm from_config(const LlmConfig& config);
  // The same with the key given (none: no Claude client).
  static Llm from_config(const LlmConfig& config, std::optional<std::string> api_key);
};

// The backends to try for `purpose`, first choice first: non-empty, each available, none
// twice. In hybrid mode plan, summarize and test_plan put local first while its recent record
// in llm_calls is good enough. Fails with "{} needs Claude, but llm.mode is \"local\"", "no LLM
// backend available for {}: ..." or the store's error.
std::vector<Backend> backend_order(const Llm& llm, store::Store& store, Purpose purpose);

// Runs `request` once on `client`, answer cleaned and parsed. No retry on another backend, no log.
LlmReply complete(const LlmClient& client, const LlmRequest& request);

template <typename T>
struct Completion {
  T output;
  Backend backend = Backend::local;
  std::string model;
  std::vector<std::pair<Backend, std::string>> failures;  // earlier failed attempts, in order
};

// The first answer, over the backends of backend_order, that decodes into T and passes `check`
// (which throws to reject). Writes one llm_calls row per attempt. Fails with the routing's
// error, the store's error, or "all LLM backends failed for {}:\n  {}": a line "{backend}:
// {reason}" for each backend tried, then one for each the purpose would use but that has no
// client ("claude: no API key (set ANTHROPIC_API_KEY or run `qb auth set-key`)").
template <typename T>
Completion<T> complete_json(const Llm& llm, store::Store& store, const LlmRequest& request,
                            const std::function<void(const T&)>& check = nullptr);

namespace detail {
struct CompletionInfo {
  Backend backend = Backend::local;
  std::string model;
  std::vector<std::pair<Backend, std::string>> failures;
};
// The driver, with decoding and checking done by `accept` (throws to reject).
CompletionInfo run_completion(const Llm& llm, store::Store& store, const LlmRequest& request,
                              const std::function<void(const nlohmann::json&)>& accept);
}  // namespace detail

template <typename T>
Completion<T> complete_json(const Llm& llm, store::Store& store, const LlmRequest& request,
                            const std::function<void(const T&)>& check) {
  std::optional<T> output;
  auto info = detail::run_completion(llm, store, request, [&](const nlohmann::json& text) {
    T record = decode_output<T>(text);
    if (check) check(record);
    output = std::move(record);
  });
  return Completion<T>{std::move(*output), info.backend, std::move(info.model),
                       std::move(info.failures)};
}

}  // namespace qb::core::llm
