// Replies of the language models: a Claude or Ollama reply body (the first byte chooses) or the
// answer text itself, made one JSON value and read into a plan. Anything else is refused.
#include "core/learn/plan.hpp"
#include "core/llm/claude.hpp"
#include "core/llm/ollama.hpp"
#include "core/llm/reply.hpp"
#include "fuzz_target.hpp"
#include "platform/error.hpp"

QB_FUZZ_TARGET(llm_reply) {
  using namespace qb::core::llm;
  if (input.empty()) return;
  const std::string_view body = input.substr(1);
  try {
    std::string text;
    switch (static_cast<unsigned char>(input[0]) % 3) {
      case 0: text = MessageResponse::read(body).text(); break;
      case 1: text = ChatResponse::read(body).content; break;
      default: text = std::string(body);
    }
    (void)decode_output<qb::core::learn::PlanOutput>(parse_reply(text));
  } catch (const qb::Error&) {
  }
}
