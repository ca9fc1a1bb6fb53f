// The summariser's HTTP backends: an OpenAI-compatible chat completions API and the Anthropic
// Messages API, one question each, retried once when the failure may pass.
#pragma once

#include <string>
#include <string_view>

#include "memory/io/http.hpp"
#include "memory/settings/config.hpp"

namespace qb::memory::llm {

// The most reply body an LLM call reads; a longer one fails the call.
inline constexpr size_t kLlmReplyLimit = 8 << 20;

// LLM_BASE_URL, else the provider's default; the container host alias made loopback and
// trailing "/" removed.
std::string llm_base_url(const settings::MemoryConfig& config);
// Every "host.docker.internal" replaced with "127.0.0.1".
std::string local_host_url(std::string_view url);

// POST {base}/chat/completions; the reply is choices[0].message.content.
std::string openai_chat(const io::MemoryHttpClient& client, const settings::MemoryConfig& config,
                        std::string_view system_text, std::string_view user_text);
// POST {base}/v1/messages; the reply is the "text" of the content items, joined.
std::string anthropic_messages(const io::MemoryHttpClient& client, const settings::MemoryConfig& config,
                               std::string_view system_text, std::string_view user_text);
// The provider's backend; a 4xx other than 408 and 429 fails at once, any other failure is tried
// once more after 750 ms, and a second failure carries `label` as its context.
std::string llm_chat_with_retry(std::string_view label, const settings::MemoryConfig& config,
                                const io::MemoryHttpClient& client, std::string_view system_text,
                                std::string_view user_text);
// A client with the LLM time-out and the reply limit, asking with the label "summary llm".
std::string summary_llm_http(const settings::MemoryConfig& config, std::string_view system_text,
                             std::string_view user_text);

}  // namespace qb::memory::llm
