/*
 * Turns one LlmRequest into a chat exchange with an Ollama server and its answer into an LlmReply.
 * create fixes the host and time-outs; chat then builds the body with request_body, posts it,
 * checks the status, reads the envelope with ChatResponse::read and hands the inner content to
 * parse_reply. Each stage fails with its own prefix.
 */
#include "core/llm/ollama.hpp"

#include "core/llm/reply.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace qb::core::llm {

ChatResponse ChatResponse::read(std::string_view body) {
  auto doc = JsonDocument::parse(body);
  JsonRecord rec(doc, doc.root(), "struct ChatResponse", {"message", "prompt_eval_count", "eval_count"});
  JsonRecord message(doc, rec.require("message"), "struct ChatMessage", {"content"});
  ChatResponse out;
  out.content = message.string("content");
  out.prompt_eval_count = rec.opt_u64("prompt_eval_count");
  out.eval_count = rec.opt_u64("eval_count");
  return out;
}

OllamaClient OllamaClient::create(std::string_view host, std::string model) {
  HttpClient http(HttpClientOptions{.connect_timeout = std::chrono::seconds(3),
                                    .total_timeout = std::chrono::seconds(600)});
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return OllamaClient{std::string(host), std::move(model), std::move(http)};
}

// request.images is not put in the body, so images never reach this backend.
nlohmann::json OllamaClient::request_body(const LlmRequest& request) const {
  return {
      {"format", request.schema},
      {"messages", nlohmann::json::array({{{"content", request.system}, {"role", "system"}},
                                          {{"content", request.user}, {"role", "user"}}})},
      {"model", model},
      {"options", {{"num_ctx", 16384}, {"num_predict", request.max_tokens}, {"temperature", 0}}},
      {"stream", false},
      {"think", false},
  };
}

LlmReply OllamaClient::chat(const LlmRequest& request) const {
  const std::string body = dump_json(request_body(request));
  HttpResponse response =
      with_context(fmt::format("cannot reach Ollama at {} (is it running?)", host), [&] {
        return http.post(host + "/api/chat", {{"content-type", "application/json"}}, body);
      });
  // Checked before body_error, so an error status is reported even when its body could not be read
  // in full.
  if (response.status < 200 || response.status > 299)
    fail("Ollama returned {}: {}", status_text(response.status), first_chars(response.text(), 300));
  ChatResponse reply = with_context("unexpected Ollama response", [&] {
    // Thrown inside the context so that a broken body gets the same prefix as an unreadable one.
    if (response.body_error) throw Error(*response.body_error);
    return ChatResponse::read(response.body);
  });
  // parse_reply runs outside the context above, so its own prefix stays in front.
  return LlmReply{parse_reply(reply.content), model, reply.prompt_eval_count, reply.eval_count};
}

}  // namespace qb::core::llm
