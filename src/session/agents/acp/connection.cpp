/*
 * Turns lines of an agent's output into typed messages and pairs answers with the callbacks of the
 * requests that await them. Opening a connection starts one thread that drains error output and
 * another that reads output; that second thread runs the handler and the answer callbacks, while
 * other threads send. The two sides meet in the pending table and the ended flag, both under one
 * mutex. When output ends, the reader fails the outstanding requests first, then waits for the
 * process and reports its exit last.
 */
#include "session/agents/acp/connection.hpp"

#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/rpc.hpp"
#include "platform/proc/line_reader.hpp"
#include "platform/text/text.hpp"
#include "session/agents/claude/chat_reader.hpp"
#include "session/json_text.hpp"

namespace qb::session::agents::acp {

namespace {

std::string message_line(const Json& message) { return dump_json(message) + "\n"; }

// The id of an answer: a whole number that is not negative.
std::optional<uint64_t> answer_id(const Json& message) {
  // Our own ids are plain counters, so 7 is accepted while -1, 7.5 and the string "7" give no id,
  // and the line is then ignored as an answer.
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

Answer answer_of(Json& message) {
  Answer answer;
  // The error is looked at first, so a message carrying both members counts as failed. An error
  // without readable text is passed on as its JSON, and a message with neither member yields a
  // null result.
  if (auto error = message.find("error"); error != message.end()) {
    std::optional<std::string> text = rpc_error_message(*error);
    answer.error = text ? *text : dump_json(*error);
    return answer;
  }
  if (auto result = message.find("result"); result != message.end()) answer.result = std::move(*result);
  return answer;
}

}  // namespace

AgentLine read_agent_line(std::string_view line) {
  if (line.empty() || !is_utf8(line)) return {};
  Json message;
  try {
    message = parse_json_strict(line);
  } catch (const std::exception&) {
    return {};
  }
  if (!message.is_object()) return {};
  // A string method decides the kind before the id does: id 7 with a method is a request, a null
  // or absent id with a method is a notification, and id 7 without a method is an answer.
  auto method = message.find("method");
  if (method != message.end() && method->is_string()) {
    auto id = message.find("id");
    auto params = message.find("params");
    Json params_value = params == message.end() ? Json(nullptr) : std::move(*params);
    if (id != message.end() && !id->is_null())
      return IncomingRequest{std::move(*id), method->get<std::string>(), std::move(params_value)};
    return IncomingNotification{method->get<std::string>(), std::move(params_value)};
  }
  const std::optional<uint64_t> id = answer_id(message);
  if (!id) return {};
  return IncomingAnswer{*id, answer_of(message)};
}

Connection::Connection(std::shared_ptr<SharedChild> child, std::shared_ptr<InputWriter> input)
    : child_(std::move(child)), input_(std::move(input)) {}

Client Connection::open(std::shared_ptr<SharedChild> child, UniqueFd in, UniqueFd out, UniqueFd err, Handler handler,
                        const StartThread& start) {
  auto input = std::make_shared<InputWriter>(pipe_input(std::move(in)), start);
  auto client = std::make_shared<Connection>(std::move(child), std::move(input));
  auto tail = std::make_shared<claude::StderrTail>();
  // StartThread takes a std::function, whose body must be copyable; the move-only descriptor
  // therefore travels in a shared pointer.
  start([err = std::make_shared<UniqueFd>(std::move(err)), tail] {
    UniqueFd fd = std::move(*err);  // closed once the error output has been read
    claude::read_chat_errors(fd.get(), *tail);
  });
  // The reader holds the handler (and what it holds) only while it runs.
  start([client, out = std::make_shared<UniqueFd>(std::move(out)), handler = std::move(handler), tail]() mutable {
    // The captured client keeps the connection alive until the output has ended, even if the
    // caller drops its handle.
    client->read_output(std::move(*out), handler, tail);
  });
  return client;
}

void Connection::write_message(const Json& message) {
  try {
    input_->write(message_line(message));
  } catch (Error& e) {
    e.context("the agent is not reading input");
    throw;
  }
}

uint64_t Connection::send_request(std::string_view method, const Json& params, std::function<void(Answer)> deliver) {
  uint64_t id = 0;
  {
    std::lock_guard lock(pending_mutex_);
    // Checked under the lock that end_output holds while it sets the flag and empties the table,
    // so a request is either refused here or failed there, and none is left waiting.
    if (ended_) throw OutputEnded();
    id = next_id_++;
    // Registered before the write, because the agent's answer can reach the reader thread before
    // the write call returns.
    pending_.emplace(id, std::move(deliver));
  }
  try {
    write_message(rpc_request(id, method, params));
  } catch (...) {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(id);
    throw;
  }
  return id;
}

Json Connection::request(std::string_view method, const Json& params, std::chrono::milliseconds limit) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  // Shared with the callback, which may still run after a timeout has made this function return.
  auto slot = std::make_shared<Slot>();
  uint64_t id = 0;
  try {
    id = send_request(method, params, [slot](Answer answer) {
      {
        std::lock_guard lock(slot->mutex);
        slot->answer = std::move(answer);
      }
      slot->cv.notify_all();
    });
  } catch (const OutputEnded&) {
    fail("{}: {}", method, kAgentExited);
  }
  std::unique_lock lock(slot->mutex);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->answer.has_value(); })) {
    // Released first so that the slot's mutex and the pending mutex are never held together. If
    // the reader has already taken the callback, the erase finds nothing and the late answer lands
    // in a slot nobody reads.
    lock.unlock();
    {
      std::lock_guard pending(pending_mutex_);
      pending_.erase(id);
    }
    fail("{}: no answer from the agent", method);
  }
  Answer answer = std::move(*slot->answer);
  if (answer.error) fail("{}: {}", method, *answer.error);
  return std::move(answer.result);
}

void Connection::request_then(std::string_view method, const Json& params, std::function<void(Answer)> continuation) {
  send_request(method, params, std::move(continuation));
}

void Connection::notify(std::string_view method, const Json& params) {
  write_message(rpc_notification(method, params));
}

void Connection::reply(const Json& id, const Json& result) {
  write_message(rpc_result(id, result));
}

void Connection::reply_error(const Json& id, int64_t code, std::string_view message) {
  write_message(rpc_error(id, code, message));
}

void Connection::kill() {
  std::lock_guard lock(child_->mutex);
  try {
    child_->child.kill();
  } catch (const std::exception&) {
    // Gone already: the end of its output reaps it.
  }
}

void Connection::read_output(UniqueFd out, const Handler& handler, const std::shared_ptr<claude::StderrTail>& tail) {
  LineReader reader(out.get(), kMaxAgentLine, LineReader::Overlong::drop);
  while (std::optional<LineReader::Line> line = reader.next()) {
    if (!line->cut) dispatch(read_agent_line(line->text), handler);
  }
  // Closed before waiting for the process, so a child that still writes gets an error instead of
  // blocking on a full pipe.
  out.reset();
  end_output(handler, tail);
}

void Connection::dispatch(AgentLine message, const Handler& handler) {
  if (auto* request = std::get_if<IncomingRequest>(&message)) {
    handler(shared_from_this(), std::move(*request));
  } else if (auto* notification = std::get_if<IncomingNotification>(&message)) {
    handler(shared_from_this(), std::move(*notification));
  } else if (auto* answer = std::get_if<IncomingAnswer>(&message)) {
    std::function<void(Answer)> deliver;
    {
      std::lock_guard lock(pending_mutex_);
      auto it = pending_.find(answer->id);
      // No entry means the request timed out or the id was never ours; the answer is dropped.
      if (it == pending_.end()) return;
      deliver = std::move(it->second);
      pending_.erase(it);
    }
    // Called with the mutex released, since a continuation may send another request, which takes
    // the same mutex.
    deliver(std::move(answer->answer));
  }
}

void Connection::end_output(const Handler& handler, const std::shared_ptr<claude::StderrTail>& tail) {
  std::vector<std::function<void(Answer)>> waiting;
  {
    std::lock_guard lock(pending_mutex_);
    ended_ = true;
    for (auto& [id, deliver] : pending_) waiting.push_back(std::move(deliver));
    pending_.clear();
  }
  // Done before the wait below, so callers blocked in request wake without waiting for the process
  // to exit.
  for (auto& deliver : waiting) deliver(Answer{nullptr, std::string(kAgentExited)});

  std::optional<int> code;
  try {
    const ExitStatus status = wait_for_shared_child(*child_);
    // A process ended by signal 9 is reported as 137.
    if (status.code) code = *status.code;
    else if (status.signal) code = 128 + *status.signal;
  } catch (const std::exception&) {
    // The end is reported without a code.
  }
  input_->close();
  std::this_thread::sleep_for(kExitPause);
  tail->wait_for_end(claude::kStderrEndWait);
  handler(shared_from_this(), AgentExited{code, tail->trimmed()});
}

Connection* connection_of(const AgentProcess& agent) {
  // The cast gives null both for an empty pointer and for a connection of another type.
  return dynamic_cast<Connection*>(agent.connection.get());
}

}  // namespace qb::session::agents::acp
