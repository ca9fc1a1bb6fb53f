/*
 * Chooses which language model backends may serve a purpose, asks them in turn and stops at the
 * first whose reply the caller accepts. Choosing has two steps: the mode, and for some purposes
 * the recorded call statistics, give an ordered list of candidates, which is then narrowed to
 * those with a client. Each try is written to the store, and those records can in turn affect
 * later ordering.
 */
#include "core/llm/llm.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/api_key.hpp"
#include "platform/error.hpp"

namespace qb::core::llm {

Llm Llm::from_config(const LlmConfig& config, std::optional<std::string> api_key) {
  Llm llm;
  llm.local = OllamaClient::create(config.ollama_host, config.local_model);
  // Without a key the Claude client stays empty, and available later leaves that backend out.
  if (api_key)
    llm.claude = ClaudeClient::create(std::move(*api_key), config.claude_model, config.claude_fast_model);
  llm.mode = config.mode;
  return llm;
}

Llm Llm::from_config(const LlmConfig& config) {
  auto key = load_api_key();
  return from_config(config, key ? std::optional<std::string>(std::move(key->key)) : std::nullopt);
}

namespace {

// The backends `purpose` would use, first choice first, whether each has a client or not.
std::vector<Backend> candidate_backends(const Llm& llm, store::Store& store, Purpose purpose) {
  std::vector<Backend> candidates;
  switch (purpose) {
    case Purpose::plan:
    case Purpose::summarize:
    case Purpose::test_plan:
      if (llm.mode == LlmMode::local) {
        candidates = {Backend::local};
      } else if (llm.mode == LlmMode::claude) {
        candidates = {Backend::claude};
      } else {
        const std::string_view p = word(purpose);
        constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
        auto [s, n] = store.route_stats(p, "local", 20);
        int64_t total = store.route_stats(p, "local", kAll).second + store.route_stats(p, "claude", kAll).second;
        // Integer form of s / n >= 0.6: with n = 20, s = 12 passes (60 >= 60) and s = 11 doesn't
        // (55 < 60). Local also goes first while n is below 5, and whenever total is a multiple of
        // 10, so a poor ratio doesn't shut it out for good.
        bool local_first = n < 5 || 5 * s >= 3 * n || total % 10 == 0;
        candidates = local_first ? std::vector{Backend::local, Backend::claude}
                                 : std::vector{Backend::claude, Backend::local};
      }
      break;
    case Purpose::reflect:
    case Purpose::classify:
      if (llm.mode == LlmMode::local) {
        candidates = {Backend::local};
      } else if (llm.mode == LlmMode::claude) {
        candidates = {Backend::claude};
      } else {
        candidates = {Backend::claude, Backend::local};
      }
      break;
    case Purpose::visual_check:
      // Fails here rather than falling back, as the local backend is never a candidate for this
      // purpose.
      if (llm.mode == LlmMode::local) fail("{} needs Claude, but llm.mode is \"local\"", word(purpose));
      candidates = {Backend::claude};
      break;
  }
  return candidates;
}

const std::optional<LlmClient>& client_of(const Llm& llm, Backend backend) {
  return backend == Backend::local ? llm.local : llm.claude;
}

// Why a candidate without a client was left out, as the list of failed backends shows it.
std::string_view missing_client_reason(Backend backend) {
  if (backend == Backend::claude) return "no API key (set ANTHROPIC_API_KEY or run `qb auth set-key`)";
  return "no model configured";
}

// Keeps the candidates' order and never returns an empty list, which run_completion relies on when
// it builds its final message.
std::vector<Backend> available(const Llm& llm, const std::vector<Backend>& candidates, Purpose purpose) {
  std::vector<Backend> order;
  for (Backend b : candidates) {
    if (client_of(llm, b)) order.push_back(b);
  }
  if (order.empty())
    fail("no LLM backend available for {}: set ANTHROPIC_API_KEY or run `qb auth set-key`", word(purpose));
  return order;
}

}  // namespace

std::vector<Backend> backend_order(const Llm& llm, store::Store& store, Purpose purpose) {
  return available(llm, candidate_backends(llm, store, purpose), purpose);
}

LlmReply complete(const LlmClient& client, const LlmRequest& request) {
  struct Visit {
    const LlmRequest& request;
    LlmReply operator()(const OllamaClient& c) const { return c.chat(request); }
    LlmReply operator()(const ClaudeClient& c) const { return c.send(request); }
    LlmReply operator()(const std::shared_ptr<ReplyQueue>& q) const { return q->answer(request); }
  };
  // The variant's held type selects the overload; an alternative without one would not compile.
  return std::visit(Visit{request}, client);
}

namespace detail {
namespace {
// SQLite integers are signed; a count past that range is kept at its largest value.
std::optional<int64_t> as_column(std::optional<uint64_t> count) {
  if (!count) return std::nullopt;
  return static_cast<int64_t>(std::min<uint64_t>(*count, std::numeric_limits<int64_t>::max()));
}
}  // namespace

// The accept callback rejects a reply by throwing, which counts as a failure of that backend and
// moves on to the next. An accepted reply returns at once, with the earlier failures kept in info.
CompletionInfo run_completion(const Llm& llm, store::Store& store, const LlmRequest& request,
                              const std::function<void(const nlohmann::json&)>& accept) {
  // Kept apart from the narrowed order so that the final error can also name the backends left out
  // for lack of a client.
  const std::vector<Backend> candidates = candidate_backends(llm, store, request.purpose);
  const auto order = available(llm, candidates, request.purpose);
  const std::string purpose(word(request.purpose));
  CompletionInfo info;
  for (Backend backend : order) {
    const auto& client = client_of(llm, backend);
    if (!client) fail("internal error: backend {} has no client", word(backend));
    auto started = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count());
    };
    std::optional<LlmReply> reply;
    std::string message;
    int64_t took_ms = 0;
    // Takes the time on both success and failure, before accept runs, so duration_ms covers the
    // backend's call alone.
    auto ask = [&] {
      try {
        reply = complete(*client, request);
      } catch (...) {
        took_ms = elapsed_ms();
        throw;
      }
      took_ms = elapsed_ms();
    };
    try {
      ask();
      accept(reply->text);
    } catch (const std::exception& e) {
      // A reply may have arrived and then been rejected by accept; clearing it makes the check
      // below record a failed call, without model or token counts.
      reply.reset();
      message = chain_text(e);
    }
    store::LlmCallRecord row;
    row.purpose = purpose;
    row.backend = std::string(word(backend));
    row.duration_ms = took_ms;
    if (reply) {
      row.model = reply->model;
      row.ok = true;
      row.input_tokens = as_column(reply->input_tokens);
      row.output_tokens = as_column(reply->output_tokens);
      store.record_llm_call(row);
      info.backend = backend;
      info.model = reply->model;
      return info;
    }
    row.ok = false;
    row.error = message;
    // Recorded before the message is moved into the failures, and before the next backend is
    // asked.
    store.record_llm_call(row);
    info.failures.emplace_back(backend, std::move(message));
  }
  // The backends that were tried, then those left out and why, so that every one is named.
  std::string list;
  for (const auto& [backend, message] : info.failures) {
    if (!list.empty()) list += "\n  ";
    list += fmt::format("{}: {}", word(backend), message);
  }
  // At least one backend was tried by now, so the list isn't empty and each added entry can begin
  // with a line break.
  for (Backend backend : candidates) {
    if (!client_of(llm, backend)) list += fmt::format("\n  {}: {}", word(backend), missing_client_reason(backend));
  }
  fail("all LLM backends failed for {}:\n  {}", purpose, list);
}

}  // namespace detail
}  // namespace qb::core::llm
