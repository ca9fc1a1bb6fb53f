#include "session/runtime/piped_start.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "platform/error.hpp"
#include "session/agents/claude/chat_reader.hpp"
#include "session/agents/claude/chat_session.hpp"
#include "session/live/login_shell.hpp"
#include "session/runtime/agent_environment.hpp"
#include "session/runtime/start_gate.hpp"

namespace qb::session::runtime {
namespace {

PipedProcess* piped_process(live::LiveSession& session) { return std::get_if<PipedProcess>(&session.process); }

// Applies one output line under the lock, answers going to the agent's ordered input writer.
// False when the session is gone or was restarted.
bool apply_line(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                agents::claude::ParsedChatLine&& line) {
  std::optional<Status> status;
  {
    auto lock = lock_registry(manager);
    live::LiveSession* session = find_session(manager->registry, id);
    if (!session || session->generation != generation) return false;
    PipedProcess* piped = piped_process(*session);
    std::shared_ptr<InputWriter> input = piped ? piped->stdin : nullptr;
    const live::PermissionSource source{session->info.id, session->info.cwd, manager->registry.settings.permissions};
    agents::claude::ChatLineTarget target{
        session->chat_log,
        session->pending_notes,
        session->info.status,
        [&](ChatItem item) { publish_chat_item(manager, *session, std::move(item)); },
        [&](const ChatItem::Permission& request) { return manager->grading->permission_notice(source, request); },
        [&](std::string text) {
          if (!input || input->closed()) return;
          try {
            input->write(text);
          } catch (const std::exception&) {
            // The agent learns nothing; the item and the notice are still recorded.
          }
        }};
    status = agents::claude::apply_chat_line(std::move(line), target);
    if (!status) return true;
    session->info.status = *status;
  }
  update_session(manager, id);
  return true;
}

void stdout_reader(const live::SessionManager& manager, const std::string& id, uint64_t generation, UniqueFd out,
                   const std::shared_ptr<SharedChild>& child, const std::shared_ptr<agents::claude::StderrTail>& tail,
                   StartGate& start) {
  if (!start.wait()) return;
  const agents::claude::ChatOutputEnd end = agents::claude::read_chat_output(
      out.get(), [&](agents::claude::ParsedChatLine&& line) { return apply_line(manager, id, generation, std::move(line)); });
  out.reset();
  if (end == agents::claude::ChatOutputEnd::session_gone) return;

  // Waited for without the lock, by this thread alone, so a stop can still kill it meanwhile.
  std::optional<ExitStatus> status;
  try {
    status = wait_for_shared_child(*child);
  } catch (const std::exception&) {
    // The exit is reported without a status.
  }
  std::this_thread::sleep_for(kChatExitPause);
  tail->wait_for_end(agents::claude::kStderrEndWait);
  {
    auto lock = lock_registry(manager);
    live::LiveSession* session = find_session(manager->registry, id);
    if (!session || session->generation != generation) return;
    if (PipedProcess* piped = piped_process(*session); piped && piped->stdin) piped->stdin->close();
    session->process = SessionProcess{};
    session->info.status = Status::exited;
    publish_chat_item(manager, *session,
                      ChatItem{ChatItem::Notice{agents::claude::chat_exit_notice(status, tail->trimmed())}});
  }
  update_session(manager, id);
}

void stop_quietly(std::shared_ptr<InputWriter> input, std::shared_ptr<SharedChild> child) {
  PipedProcess process;
  process.stdin = std::move(input);
  process.child = std::move(child);
  stop_session_process(std::move(process));
}

}  // namespace

void spawn_piped(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                 const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& folder, std::vector<ChatItem> transcript) {
  SpawnOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = folder;
  options.env = piped_environment(live::login_path());
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  auto child = std::make_shared<SharedChild>(
      with_context(fmt::format("running {}", program), [&] { return ChildProcess::spawn(options); }));
  UniqueFd out = child->child.take_stdout();
  UniqueFd err = child->child.take_stderr();
  UniqueFd in = child->child.take_stdin();
  auto start_thread = [manager](std::function<void()> body) { manager->threads.spawn(std::move(body)); };
  std::shared_ptr<InputWriter> input;
  if (in) input = std::make_shared<InputWriter>(pipe_input(std::move(in)), start_thread);
  if (!out || !err) {
    stop_quietly(input, child);
    if (!out) fail("no stdout");
    fail("no stderr");
  }

  // Both readers exist before the hand-over (a start without them is refused whole); the output
  // reader waits until it is done, so nothing of the new program reaches an older chat log.
  auto tail = std::make_shared<agents::claude::StderrTail>();
  auto start = std::make_shared<StartGate>();
  try {
    manager->threads.spawn([err = std::make_shared<UniqueFd>(std::move(err)), tail]() mutable {
      UniqueFd fd = std::move(*err);  // closed when the error output has been read
      agents::claude::read_chat_errors(fd.get(), *tail);
    });
  } catch (const Error&) {
    stop_quietly(input, child);
    throw;
  }
  try {
    manager->threads.spawn([manager, id, generation, out = std::make_shared<UniqueFd>(std::move(out)), child, tail,
                            start]() mutable {
      stdout_reader(manager, id, generation, std::move(*out), child, tail, *start);
    });
  } catch (const Error&) {
    stop_quietly(input, child);
    throw;
  }

  {
    auto lock = lock_registry(manager);
    live::LiveSession* session = find_session(manager->registry, id);
    if (!session || session->generation != generation) {
      // Gone or restarted meanwhile: the new program is not wanted. It is stopped without the
      // lock (the stop may wait about a second).
      start->open(false);
      lock.unlock();
      stop_quietly(input, child);
      if (!session) fail("no session {}", id);
      return;
    }
    session->chat_log = std::move(transcript);
    session->info.status = Status::ready;
    PipedProcess process;
    process.stdin = input;
    process.child = child;
    session->process = std::move(process);
  }
  emit_event(manager, event::ChatReset{id});
  update_session(manager, id);
  start->open(true);
}

}  // namespace qb::session::runtime
