// The agent server: outside agent programs, each with an endpoint key of its own, pair once with a
// one-time pairing code and then hand tasks to this desktop's chat-mode Claude sessions, follow,
// continue and close them. Every request is carried out on the blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "p2p/endpoint.hpp"
#include "platform/json/arguments.hpp"
#include "platform/json/json.hpp"
#include "remote/agent/records.hpp"
#include "session/live/registry.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::remote::agent {

inline constexpr const char* kAgentAlpn = "quillbarrow/agent/1";

struct AgentServer {
  session::live::SessionManager sessions;
  std::filesystem::path dir;  // agents/ in the data folder: tasks.json and work/
  std::shared_ptr<sync::Inner> sync_context;
  boost::asio::any_io_executor blocking;
  std::shared_ptr<std::mutex> tasks_lock = std::make_shared<std::mutex>();
  // Serialises the read-change-write of agents.json, so that two pairings at once both stay.
  std::shared_ptr<std::mutex> agents_lock = std::make_shared<std::mutex>();

  std::filesystem::path work() const { return dir / "work"; }
  std::filesystem::path agents_file() const { return agents_path(sync_context->replica_path); }
};

// Makes `dir`/work (with parents) and records it as trusted for coding agents.
std::shared_ptr<AgentServer> agent_server_new(session::live::SessionManager sessions,
                                              std::shared_ptr<sync::Inner> sync_context, std::filesystem::path dir,
                                              boost::asio::any_io_executor blocking);

// "AgentServer { dir: \"…\", .. }".
std::string debug_text(const AgentServer& server);

// Serves one connection: the first stream only, one request at a time; an unpaired peer may only
// pair, and anything else closes it (code 2 "not paired").
boost::asio::awaitable<void> serve_agent_connection(std::shared_ptr<const AgentServer> server, p2p::Connection conn);

// The arguments of an agent request: a text is taken exactly as sent, a value of another kind
// counts as absent, and a missing one fails "missing `{key}`".
Arguments agent_arguments(const Json& args);
// The value of `key` when it is a string, exactly as sent; else "missing `{key}`".
std::string required_str_arg(const Json& args, std::string_view key);

// Whether `agents.json` lists `id`.
bool is_paired_agent(const AgentServer& server, const std::string& id);

// Records the agent after the checks the caller made on the I/O side (`own`: it presents this
// device's key; `paired_device`: the key is a paired device's) and the claim of the code. Gives
// this device's name.
std::string pair_agent(const AgentServer& server, const std::string& token, const std::string& id,
                       const std::string& name, bool own, bool paired_device);

// One command of a paired agent (or `pair`), on the blocking pool. For `pair` the caller passes
// what it found out about the peer's key.
Json run_agent_request(const AgentServer& server, const std::string& name, const std::string& peer, const Json& args,
                       bool own = false, bool paired_device = false);

// The status view of a task, derived from its session and transcript. Never fails.
Json task_status_view(const AgentServer& server, const AgentTask& task);
// The caller's task of that id, else "no task {}".
AgentTask find_own_task(const AgentServer& server, const std::string& owner, const std::string& id);
Json list_tasks(const AgentServer& server, const std::string& owner);
Json close_task(const AgentServer& server, const std::string& owner, const Json& args);
Json submit_task(const AgentServer& server, const std::string& owner, const Json& args);
Json continue_task(const AgentServer& server, const std::string& owner, const Json& args);

}  // namespace qb::remote::agent
