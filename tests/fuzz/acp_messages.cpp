// The agent's standard output on an ACP connection, one JSON-RPC message a line: every line is a
// request, a notification, an answer or skipped, and what is taken keeps the shape the handler
// relies on.
#include "fuzz_target.hpp"
#include "platform/text/text.hpp"
#include "session/agents/acp/connection.hpp"

QB_FUZZ_TARGET(acp_messages) {
  using namespace qb::session::agents::acp;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const AgentLine line = read_agent_line(input.substr(start, end - start));
    if (const auto* request = std::get_if<IncomingRequest>(&line)) {
      qb::fuzz::expect(!request->id.is_null(), "a request without an id");
      qb::fuzz::expect(qb::is_utf8(request->method), "a method name that is not UTF-8");
    } else if (const auto* answer = std::get_if<IncomingAnswer>(&line)) {
      qb::fuzz::expect(!answer->answer.error || answer->answer.result.is_null(), "an answer with an error and a result");
    }
    start = end + 1;
  }
}
