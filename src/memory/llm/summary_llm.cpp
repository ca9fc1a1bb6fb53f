/*
 * The key in the config picks the backend. Only the command-line branch resolves the model name
 * here and logs usage; the HTTP branch returns before either. Replies are raw text, which
 * parse_llm_json reads as a separate step.
 */
#include "memory/llm/summary_llm.hpp"

#include <algorithm>

#include "memory/llm/claude_cli.hpp"
#include "memory/llm/http_chat.hpp"
#include "memory/llm/usage_log.hpp"
#include "platform/error.hpp"

namespace qb::memory::llm {

std::chrono::seconds claude_summary_timeout(const settings::MemoryConfig& config) {
  // A configured 60 seconds becomes 180, while 300 stays 300.
  return std::max(std::chrono::duration_cast<std::chrono::seconds>(config.llm_timeout), std::chrono::seconds(180));
}

std::string summary_llm(const settings::MemoryConfig& config, std::string_view system_text,
                        std::string_view user_text) {
  if (config.llm_api_key) return summary_llm_http(config, system_text, user_text);
  const std::string model = summary_model(config);
  ClaudeReply reply = run_claude_summary(model, system_text, user_text, claude_summary_timeout(config));
  append_usage_record(config.home, model, reply.usage);
  return std::move(reply.text);
}

Json parse_llm_json(std::string_view reply) {
  constexpr std::string_view kThinkEnd = "</think>";
  // Cut before the brace search, since a "{" inside the thinking would otherwise be taken for the
  // start of the answer.
  if (size_t at = reply.rfind(kThinkEnd); at != std::string_view::npos) reply.remove_prefix(at + kThinkEnd.size());
  size_t open = reply.find('{');
  if (open == std::string_view::npos) fail("no JSON object in reply");
  try {
    return parse_json_prefix(reply.substr(open));
  } catch (Error& e) {
    e.context("bad JSON in reply");
    throw;
  }
}

}  // namespace qb::memory::llm
