// One Agent Client Protocol connection: JSON-RPC 2.0 over an agent's piped standard input and
// output, one message a line. It numbers our requests (1, 2, 3, ...) and matches the agent's
// answers to them, writes notifications and our answers to the agent's requests, and reads the
// agent's output on a thread of its own: every request and notification the agent sends, and
// finally the end of its process, goes to one handler, one message at a time, in order.
//
// Bad output never ends the reader early: a line that is not JSON, not UTF-8 or longer than
// kMaxAgentLine is skipped (a long one without being held whole). Once the output has ended,
// every request waiting for an answer fails with "the agent exited", and so does any request
// made later, at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/json/json.hpp"
#include "session/input_writer.hpp"
#include "session/process_stop.hpp"

namespace qb::session::agents::claude {
class StderrTail;
}

namespace qb::session::agents::acp {

// The longest line taken from an agent; longer ones are skipped.
inline constexpr size_t kMaxAgentLine = 64 * 1024 * 1024;
// After the agent's process ended, the exit goes to the handler this much later (its last
// words on standard error settle).
inline constexpr std::chrono::milliseconds kExitPause{50};
// The text every request gets once the agent's output has ended.
inline constexpr std::string_view kAgentExited = "the agent exited";

// What sending throws once the agent's output has ended (its message is kAgentExited).
class OutputEnded : public Error {
 public:
  OutputEnded() : Error(std::string(kAgentExited)) {}
};

// The answer to one of our requests: its result, or the agent's error text.
struct Answer {
  Json result;
  std::optional<std::string> error;
};

// A request of the agent's; `id` is kept as sent (never null) so the answer can echo it.
struct IncomingRequest {
  Json id;
  std::string method;
  Json params;  // null when absent
};
struct IncomingNotification {
  std::string method;
  Json params;
};
// The agent's process ended: its exit code (a signal as 128 + its number; none when waiting
// failed) and the last of its error output, trimmed.
struct AgentExited {
  std::optional<int> code;
  std::string stderr_text;
};
using Incoming = std::variant<IncomingRequest, IncomingNotification, AgentExited>;

// The agent's answer to our request `id`.
struct IncomingAnswer {
  uint64_t id = 0;
  Answer answer;
};
// What one line of the agent's output says: a request or a notification for the handler, an
// answer, or nothing (a line that is empty, not UTF-8, not JSON or no message is skipped).
using AgentLine = std::variant<std::monostate, IncomingRequest, IncomingNotification, IncomingAnswer>;
AgentLine read_agent_line(std::string_view line);

class Connection;
// A connection handle: all copies reach one connection.
using Client = std::shared_ptr<Connection>;
// Called on the output reader only, one message at a time; it must not wait for the agent.
using Handler = std::function<void(const Client& client, Incoming message)>;
// Runs a body on a new thread; throws Error "failed to spawn thread" when it cannot.
using StartThread = std::function<void(std::function<void()>)>;

class Connection : public AgentConnection, public std::enable_shared_from_this<Connection> {
 public:
  // Takes the agent's child and pipes and starts the error reader, then the output reader.
  // Throws "failed to spawn thread" (the caller then stops the child).
  static Client open(std::shared_ptr<SharedChild> child, UniqueFd in, UniqueFd out, UniqueFd err, Handler handler,
                     const StartThread& start);

  // Sends a request; `deliver` gets its answer once, on the output reader (or the error "the
  // agent exited" when the output ends first). Returns the id. Throws, without calling
  // `deliver`: OutputEnded when the output has already ended; "the agent is not
  // reading input" over the write error.
  uint64_t send_request(std::string_view method, const Json& params, std::function<void(Answer)> deliver);
  // Sends a request and waits up to `limit` for its answer; returns its result. Throws "{method}:
  // {agent's error text}", "{method}: the agent exited", "{method}: no answer from the agent" (a
  // late answer is then dropped), or the write error. Never call it on the output reader.
  Json request(std::string_view method, const Json& params, std::chrono::milliseconds limit);
  // Sends a request whose answer goes to `continuation` (on the output reader). Throws as
  // send_request; the continuation is then never called.
  void request_then(std::string_view method, const Json& params, std::function<void(Answer)> continuation);
  void notify(std::string_view method, const Json& params);
  // Answers the agent's request `id` with a result, or with an error.
  void reply(const Json& id, const Json& result);
  void reply_error(const Json& id, int64_t code, std::string_view message);
  // Writes one message as compact JSON and "\n" after everything written before; never waits.
  // Throws "the agent is not reading input" over the write error.
  void write_message(const Json& message);
  // Kills the agent's process (its whole group); the reader then sees the output end.
  void kill();

  const std::shared_ptr<SharedChild>& child() const { return child_; }

  Connection(std::shared_ptr<SharedChild> child, std::shared_ptr<InputWriter> input);

 private:
  void read_output(UniqueFd out, const Handler& handler, const std::shared_ptr<claude::StderrTail>& tail);
  void dispatch(AgentLine message, const Handler& handler);
  void end_output(const Handler& handler, const std::shared_ptr<claude::StderrTail>& tail);

  std::shared_ptr<SharedChild> child_;
  std::shared_ptr<InputWriter> input_;
  std::mutex pending_mutex_;
  uint64_t next_id_ = 1;   // under pending_mutex_, so an id is in the table before it is written
  bool ended_ = false;     // the output has ended: no request can be answered any more
  std::unordered_map<uint64_t, std::function<void(Answer)>> pending_;
};

// The protocol connection of a live agent, or null while it has none.
Connection* connection_of(const AgentProcess& agent);

}  // namespace qb::session::agents::acp
