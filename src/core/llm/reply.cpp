/*
 * Cuts a model's raw answer down to its JSON and parses it strictly, and words the errors for
 * answers that do not parse or do not fit.
 */
#include "core/llm/reply.hpp"

#include <string>

#include "platform/text/unicode.hpp"

namespace qb::core::llm {

nlohmann::json parse_reply(std::string_view text) {
  static constexpr std::string_view kThinkEnd = "</think>";
  static constexpr std::string_view kFence = "```";
  if (auto at = text.rfind(kThinkEnd); at != std::string_view::npos)
    text.remove_prefix(at + kThinkEnd.size());
  text = trim_white_space(text);
  std::string_view candidate;
  bool has_candidate = false;
  // Tested before the bare fence, which would also match and leave "json" in front of the value.
  if (text.substr(0, 7) == "```json") {
    candidate = text.substr(7);
    has_candidate = true;
  } else if (text.substr(0, 3) == kFence) {
    candidate = text.substr(3);
    has_candidate = true;
  }
  // The fence goes only as a pair: without a closing one, text keeps its opening fence and parsing
  // fails. The size test keeps the subtraction from wrapping when the text is just "```".
  if (has_candidate && candidate.size() >= kFence.size() &&
      candidate.substr(candidate.size() - kFence.size()) == kFence) {
    candidate.remove_suffix(kFence.size());
    text = candidate;
  }
  text = trim_white_space(text);
  try {
    return qb::parse_json_strict(text);
  } catch (const qb::Error& e) {
    qb::fail("model output is not valid JSON: {}", e.chain_text());
  }
}

namespace detail {
void schema_mismatch(const std::string& why) { qb::fail("output did not match schema: {}", why); }
}  // namespace detail

}  // namespace qb::core::llm
