/*
 * Turns each frame an agent sends into a request, and each request into one reply on the same
 * stream. Commands other than pairing first need the peer's id in the agents file, which is read
 * anew every time. The command itself runs on the blocking pool while the coroutine awaits it, and
 * what it throws goes back as an error reply. Pairing is the one path here that writes the agents
 * file: it claims the code first and releases it when a later step fails.
 */
#include "remote/agent/agent_server.hpp"

#include <fmt/format.h>

#include "core/api/args.hpp"
#include "core/data_dir.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "platform/time.hpp"
#include "remote/frames.hpp"
#include "remote/paired_check.hpp"
#include "session/runtime/questions.hpp"

namespace qb::remote::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Must name the same commands as run_agent_request: one missing here is refused before it gets
// there, and one missing there ends in its final error.
constexpr std::string_view kAgentCommands[] = {"pair", "submit", "status", "tasks", "close", "continue"};
constexpr size_t kAgentNameChars = 64;
constexpr std::chrono::seconds kRefusalReadTime{2};

bool is_agent_command(std::string_view name) {
  return std::find(std::begin(kAgentCommands), std::end(kAgentCommands), name) != std::end(kAgentCommands);
}

}  // namespace

std::shared_ptr<AgentServer> agent_server_new(session::live::SessionManager sessions,
                                              std::shared_ptr<sync::Inner> sync_context, fs::path dir,
                                              asio::any_io_executor blocking) {
  auto server = std::make_shared<AgentServer>(AgentServer{std::move(sessions), std::move(dir), std::move(sync_context),
                                                          std::move(blocking)});
  // The folder has to exist before it is recorded as trusted; a failure throws, so no caller gets
  // a server without it.
  std::error_code ec;
  core::create_folders(server->work(), ec);
  if (ec) throw os_error(ec.value(), server->work().string());
  session::runtime::trust_folder(server->sessions, server->work());
  return server;
}

std::string debug_text(const AgentServer& server) {
  return fmt::format("AgentServer {{ dir: {}, .. }}", core::api::quote_name(server.dir.string()));
}

namespace {

// A required text is a string exactly as sent; a value of another kind counts as absent.
constexpr ArgumentRules kAgentArguments{.missing = "missing `{key}`"};

}  // namespace

Arguments agent_arguments(const Json& args) { return Arguments(args, kAgentArguments); }

std::string required_str_arg(const Json& args, std::string_view key) { return agent_arguments(args).text(key); }

// A missing or damaged file reads as an empty list, so every peer then counts as unpaired and no
// error is raised.
bool is_paired_agent(const AgentServer& server, const std::string& id) {
  for (const auto& a : load_agents(server.agents_file()))
    if (a.id == id) return true;
  return false;
}

std::string pair_agent(const AgentServer& server, const std::string& token, const std::string& id,
                       const std::string& name, bool own, bool paired_device) {
  if (own) fail("that pairing code is from this device");
  if (paired_device) fail("this key already belongs to a paired device; an agent needs its own");
  auto& pending = server.sync_context->pending;
  // Claimed after the two key checks, so a refusal there does not use up the code, and before any
  // file work, so each later failure passes through the release below.
  if (!pending.take(token, id)) fail("the code was already used or has expired");
  try {
    // Held from the read to the write, and let go before the handler below runs.
    std::lock_guard hold(*server.agents_lock);
    // A file that exists but cannot be read fails the pairing: its records are never replaced.
    std::vector<AgentPeer> agents = read_agents(server.agents_file());
    // Pairing again with the same key replaces the old record and moves it to the end.
    std::erase_if(agents, [&](const AgentPeer& a) { return a.id == id; });
    std::string_view trimmed = trim_white_space(name);
    agents.push_back({id, trimmed.empty() ? "Agent" : first_chars(trimmed, kAgentNameChars), rfc3339_text(now())});
    write_via_tmp(server.agents_file(), write_agents(agents));
  } catch (...) {
    pending.release(token, id);
    throw;
  }
  return server.sync_context->name;
}

Json run_agent_request(const AgentServer& server, const std::string& name, const std::string& peer, const Json& args,
                       bool own, bool paired_device) {
  if (name == "pair") {
    const std::string token = required_str_arg(args, "token");
    std::string agent_name = agent_arguments(args).optional_text("name").value_or("");
    if (trim_white_space(agent_name).empty()) agent_name = "Agent";
    return Json{{"name", pair_agent(server, token, peer, agent_name, own, paired_device)}};
  }
  if (name == "status") return task_status_view(server, find_own_task(server, peer, required_str_arg(args, "task")));
  if (name == "tasks") return list_tasks(server, peer);
  if (name == "close") return close_task(server, peer, args);
  if (name == "submit") return submit_task(server, peer, args);
  if (name == "continue") return continue_task(server, peer, args);
  fail("`{}` is not available to an agent", name);
}

asio::awaitable<void> serve_agent_connection(std::shared_ptr<const AgentServer> server, p2p::Connection conn) {
  // The id comes from the connection, not from the request, and becomes the owner that tasks are
  // matched against.
  const std::string peer = conn.remote_id().to_string();
  p2p::BiStream stream = co_await conn.accept_bi();
  for (;;) {
    std::optional<Json> frame = co_await read_frame(stream);
    if (!frame) co_return;
    RemoteRequest request = RemoteRequest::from_json(*frame);
    // Checked for each request, not once per connection: a successful `pair` on this stream lets
    // the next request through.
    if (request.name != "pair") {
      auto paired = [&] { return is_paired_agent(*server, peer); };
      if (!co_await async::run_blocking(server->blocking, paired)) {
        const Json refusal = reply_error(request.id, "not paired: pair this agent with a code from Settings → Phone");
        co_await write_frame(stream, refusal);
        stream.finish();
        // Closing drops data still in flight: the agent gets a moment to read the refusal.
        try {
          co_await async::with_timeout(conn.closed(), kRefusalReadTime);
        } catch (const std::exception&) {
          // Either way the moment has passed: the peer closed, or the limit ran out.
        }
        conn.close(2, "not paired");
        fail("refused agent request from unpaired peer {}", peer);
      }
    }
    Json reply;
    if (!is_agent_command(request.name)) {
      reply = reply_error(request.id, fmt::format("`{}` is not available to an agent", request.name));
    } else {
      // Found out here because peer_is_paired has to be awaited and run_agent_request is an
      // ordinary function. This device's own key skips the lookup.
      bool own = false, paired_device = false;
      try {
        if (request.name == "pair") {
          own = peer == server->sync_context->id;
          if (!own) paired_device = co_await peer_is_paired(*server->sync_context, peer);
        }
        auto work = [&] { return run_agent_request(*server, request.name, peer, request.args, own, paired_device); };
        // A failed command fails only its own reply, and the loop goes on. The reply is written
        // after the handler, because co_await is not allowed inside one.
        reply = reply_ok(request.id, co_await async::run_blocking(server->blocking, work));
      } catch (const std::exception& e) {
        reply = reply_error(request.id, chain_text(e));
      }
    }
    // A reply of exactly kMaxFrame bytes still goes out; one byte more is swapped for a short
    // error under the same id.
    std::string body = frame_body(reply);
    if (body.size() > kMaxFrame)
      reply = reply_error(request.id, fmt::format("frame too large ({} bytes)", body.size()));
    co_await write_frame(stream, reply);
  }
}

}  // namespace qb::remote::agent
