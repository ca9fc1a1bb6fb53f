/*
 * Starts a protocol agent as a piped child process, hands its connection to a tab's live record
 * and opens the agent's session on a manager thread. Control runs from start_acp_engine through
 * launch_acp_agent to acp_start_thread. The registry lock is not held while the process starts or
 * the protocol talks, so the hand-over and the thread's finish both look the tab up again and
 * compare its generation. A process that lost its tab is killed after that lock is released.
 */
#include "session/runtime/acp_start.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"
#include "session/agents/acp/handler.hpp"
#include "session/agents/acp/session_start.hpp"
#include "session/live/login_shell.hpp"
#include "session/runtime/agent_environment.hpp"

namespace qb::session::runtime {
namespace fs = std::filesystem;
using agents::acp::Client;

namespace {

// Wraps the bare child in an AgentProcess so that stop_session_process takes its agent branch,
// which kills and reaps under the child's own mutex. As that function demands, callers must not
// hold the registry lock.
void kill_and_reap(const std::shared_ptr<SharedChild>& child) {
  AgentProcess process;
  process.child = child;
  stop_session_process(std::move(process));
}

// Opens the agent's session; the tab becomes ready, or exited with the reason.
void acp_start_thread(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                      const std::string& label, const Client& client, const fs::path& folder) {
  // Stays empty when the session opened. Otherwise it carries the error text to the locked block
  // below, where status and notice change together.
  std::optional<std::string> failure;
  try {
    agents::acp::acp_start(manager, id, generation, client, folder);
  } catch (const std::exception& e) {
    failure = chain_text(e);
  }
  // Filled under the lock but stopped after it, because a stop may not run while the registry's
  // mutex is held. On success it stays monostate, for which the stop does nothing.
  SessionProcess dropped;
  {
    auto lock = lock_registry(manager);
    live::LiveSession* session = find_session(manager->registry, id);
    // Another generation means the tab was restarted while the session was opening. Its status and
    // process then belong to the newer start, so this thread only kills its own client, and only
    // on failure.
    if (!session || session->generation != generation) {
      lock.unlock();
      if (failure) client->kill();
      return;
    }
    if (!failure) {
      session->info.status = Status::ready;
    } else {
      client->kill();
      dropped = std::exchange(session->process, SessionProcess{});
      session->info.status = Status::exited;
      publish_chat_item(manager, *session, ChatItem{ChatItem::Notice{fmt::format("Could not start {}: {}", label, *failure)}});
    }
  }
  stop_session_process(std::move(dropped));
  update_session(manager, id);
}

}  // namespace

Client launch_acp_agent(const AcpCommand& command, const fs::path& folder, const std::string& search_path,
                        agents::acp::Handler handler, const agents::acp::StartThread& start) {
  if (command.program.empty()) fail("the agent has no command");
  SpawnOptions options;
  options.argv.push_back(command.program);
  options.argv.insert(options.argv.end(), command.args.begin(), command.args.end());
  options.cwd = folder;
  options.env = piped_environment(search_path);
  options.env.insert(options.env.end(), command.env.begin(), command.env.end());
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  auto child = std::make_shared<SharedChild>(
      with_context(fmt::format("running {}", command.program), [&] { return ChildProcess::spawn(options); }));
  UniqueFd out = child->child.take_stdout();
  UniqueFd err = child->child.take_stderr();
  UniqueFd in = child->child.take_stdin();
  try {
    if (!out) fail("no stdout");
    if (!err) fail("no stderr");
    if (!in) fail("no stdin");
    return agents::acp::Connection::open(child, std::move(in), std::move(out), std::move(err), std::move(handler),
                                          start);
  } catch (...) {
    // The child is already running here and no record holds it yet, so leaving without the kill
    // would strand it. The rethrow keeps the first error.
    kill_and_reap(child);
    throw;
  }
}

void start_acp_engine(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                      const fs::path& folder, AcpCommand command) {
  Client client;
  try {
    // Tested before the lookup as well as in launch_acp_agent, so an empty command is reported as
    // such and not as a program that is not installed.
    if (command.program.empty()) fail("the agent has no command");
    const std::string& path = live::login_path();
    std::optional<fs::path> found = live::find_program(command.program, path);
    if (!found) fail("{} is not installed ({} not found)", command.label, command.program);
    command.program = found->string();
    agents::acp::HandlerContext context{manager, id, command.label, generation};
    client = launch_acp_agent(command, folder, path, agents::acp::acp_handler(std::move(context)),
                              [manager](std::function<void()> body) { manager->threads.spawn(std::move(body)); });
  } catch (const std::exception& e) {
    {
      auto lock = lock_registry(manager);
      if (live::LiveSession* session = find_session(manager->registry, id)) {
        session->info.status = Status::exited;
        publish_chat_item(manager, *session, ChatItem{ChatItem::Notice{"Could not start the agent: " + chain_text(e)}});
      }
    }
    update_session(manager, id);
    throw;
  }

  {
    auto lock = lock_registry(manager);
    live::LiveSession* session = find_session(manager->registry, id);
    // The tab may have been closed or restarted during the launch. A closed one makes this throw,
    // while a restarted one returns quietly because the newer start owns the tab.
    if (!session || session->generation != generation) {
      // Lost the hand-over: the new process is not wanted.
      lock.unlock();
      kill_and_reap(client->child());
      if (!session) fail("no session {}", id);
      return;
    }
    session->chat_log.clear();
    AgentProcess process;
    process.session_id = id;
    process.child = client->child();
    process.connection = client;
    session->process = std::move(process);
  }
  emit_event(manager, event::ChatReset{id});
  try {
    // Everything is captured by value because the thread can outlive this call; its copy of the
    // client keeps the connection alive even if the record drops its own.
    manager->threads.spawn([manager, id, generation, label = command.label, client, folder] {
      acp_start_thread(manager, id, generation, label, client, folder);
    });
  } catch (const std::exception& e) {
    {
      auto lock = lock_registry(manager);
      if (live::LiveSession* session = find_session(manager->registry, id); session && session->generation == generation) {
        // Only clears the record. The process is killed further down, through the child that the
        // local client still reaches, once the lock is gone.
        session->process = SessionProcess{};
        session->info.status = Status::exited;
        publish_chat_item(manager, *session, ChatItem{ChatItem::Notice{"Could not start the agent: " + chain_text(e)}});
      }
    }
    kill_and_reap(client->child());
    update_session(manager, id);
    throw;
  }
}

}  // namespace qb::session::runtime
