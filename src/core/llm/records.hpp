// The vocabulary of every model call: why it is made (Purpose), who answered (Backend), what the
// caller asks (LlmRequest) and what one backend gives back (LlmReply). The texts of Purpose and
// Backend are what the llm_calls log stores and what messages show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/enum_words.hpp"

namespace qb::core::llm {

enum class Purpose { plan, reflect, classify, summarize, test_plan, visual_check };
constexpr auto enum_words(Purpose) {
  using enum Purpose;
  return word_table<Purpose>("Purpose", {{plan, "plan"},
                                         {reflect, "reflect"},
                                         {classify, "classify"},
                                         {summarize, "summarize"},
                                         {test_plan, "test_plan"},
                                         {visual_check, "visual_check"}});
}

enum class Backend { local, claude, cache };
constexpr auto enum_words(Backend) {
  using enum Backend;
  return word_table<Backend>("Backend", {{local, "local"}, {claude, "claude"}, {cache, "cache"}});
}

// One request, built by the caller and only read by the driver and the clients; the same
// request goes unchanged to every backend tried.
struct LlmRequest {
  std::string system;
  std::string user;
  std::vector<std::string> images;  // PNG bytes; only the Claude client sends them
  nlohmann::json schema;            // sent to the model, not used for checking here
  uint32_t max_tokens = 0;
  Purpose purpose = Purpose::plan;
};

// What one backend returns for one request. It does not name its backend.
struct LlmReply {
  nlohmann::json text;  // the answer, already cleaned and parsed
  std::string model;
  std::optional<uint64_t> input_tokens;   // none when the backend does not report it
  std::optional<uint64_t> output_tokens;
};

}  // namespace qb::core::llm
