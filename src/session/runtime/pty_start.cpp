#include "session/runtime/pty_start.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/error.hpp"
#include "platform/proc/pty.hpp"
#include "session/live/login_shell.hpp"
#include "session/runtime/agent_environment.hpp"
#include "session/runtime/start_gate.hpp"
#include "session/terminal/output_filters.hpp"

namespace qb::session::runtime {
namespace {

using namespace std::chrono_literals;

// After the program ends, how long the exit note waits for output still on its way (a
// background job may keep the terminal open for good).
constexpr auto kLastOutputWait = 200ms;

void kill_quietly(Pty& pty) {
  try {
    pty.kill(SIGKILL);
  } catch (const std::exception&) {
    // Its group is gone already: nothing left to end.
  }
}

void write_quietly(InputWriter& writer, std::string_view bytes) {
  try {
    writer.write(bytes);
  } catch (const std::exception&) {
    // The program no longer reads its terminal: nothing to tell it.
  }
}

InputWriter* terminal_writer(live::LiveSession& session) {
  auto* terminal = std::get_if<TerminalProcess>(&session.process);
  return terminal && terminal->writer ? terminal->writer.get() : nullptr;
}

void pty_reader(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                const std::shared_ptr<Pty>& pty, StartGate& start, StartGate& done) {
  if (!start.wait()) {
    done.open(true);
    return;
  }
  std::array<char, kPtyReadSize> buffer;
  bool answered = false;
  for (;;) {
    size_t n = 0;
    try {
      n = pty->read(buffer);
    } catch (const std::exception&) {
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), n);
    auto lock = lock_registry(manager);
    live::LiveSession* session = find_session(manager->registry, id);
    if (!session || session->generation != generation) break;
    InputWriter* writer = terminal_writer(*session);
    std::string cut;
    if (!answered) {
      if (auto at = terminal::find_cursor_query(chunk)) {
        if (writer) write_quietly(*writer, terminal::kCursorAnswer);
        cut.assign(chunk.substr(0, *at));
        cut.append(chunk.substr(*at + terminal::kCursorQuery.size()));
        chunk = cut;
        answered = true;
      }
    }
    write_terminal_text(manager, *session, chunk);
    // What the program asked of its terminal since (cursor position, device attributes): with
    // no terminal window in between, the screen model answers as one would.
    std::string replies = session->screen.take_replies();
    if (!replies.empty() && writer) write_quietly(*writer, replies);
  }
  done.open(true);
}

std::string exit_name(const live::SessionRegistry& registry, const live::LiveSession& session) {
  if (session.info.custom_command) {
    for (const auto& command : registry.settings.custom_commands) {
      if (command.id == *session.info.custom_command) return command.label;
    }
    return *session.info.custom_command;
  }
  return session.info.shell ? "shell" : "claude";
}

void pty_exit_waiter(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                     const std::shared_ptr<Pty>& pty, StartGate& start, StartGate& reader_done) {
  bool go = start.wait();
  std::optional<int> code;
  try {
    code = pty->wait();
  } catch (const std::exception&) {
    // The end is reported without a code.
  }
  if (!go) return;
  reader_done.wait_for(kLastOutputWait);
  {
    auto lock = lock_registry(manager);
    live::LiveSession* session = find_session(manager->registry, id);
    if (!session || session->generation != generation) return;
    std::string name = exit_name(manager->registry, *session);
    if (InputWriter* writer = terminal_writer(*session)) writer->close();
    session->process = SessionProcess{};
    session->info.status = Status::exited;
    write_terminal_text(manager, *session, terminal::exit_note(name, code));
  }
  update_session(manager, id);
}

}  // namespace

void spawn_pty(const live::SessionManager& manager, const std::string& id, uint64_t generation,
               const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& folder,
               live::TerminalSize size) {
  bool yolo = false;
  {
    auto lock = lock_registry(manager);
    yolo = manager->registry.settings.permissions == grading::Mode::yolo;
  }
  PtyOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = terminal_environment(live::login_path(), yolo);
  options.cwd = folder;
  options.rows = std::max<int>(size.rows, 1);
  options.cols = std::max<int>(size.cols, 1);
  auto pty = std::make_shared<Pty>(options);

  auto start_thread = [manager](std::function<void()> body) { manager->threads.spawn(std::move(body)); };
  auto writer = std::make_shared<InputWriter>(terminal_input(pty), start_thread);
  auto start = std::make_shared<StartGate>();
  auto reader_done = std::make_shared<StartGate>();

  // Both threads exist before the hand-over (a start without them is refused whole) and wait
  // until it is done, so no output of the new program reaches the old backlog.
  try {
    manager->threads.spawn([manager, id, generation, pty, start, reader_done] {
      pty_reader(manager, id, generation, pty, *start, *reader_done);
    });
  } catch (const Error&) {
    kill_quietly(*pty);
    pty->wait();
    throw;
  }
  try {
    manager->threads.spawn([manager, id, generation, pty, start, reader_done] {
      pty_exit_waiter(manager, id, generation, pty, *start, *reader_done);
    });
  } catch (const Error&) {
    start->open(false);
    kill_quietly(*pty);
    pty->wait();
    throw;
  }

  {
    auto lock = lock_registry(manager);
    live::LiveSession* session = find_session(manager->registry, id);
    if (!session || session->generation != generation) {
      // Gone or restarted meanwhile: the new program is not wanted.
      kill_quietly(*pty);
      start->open(false);
      if (!session) fail("no session {}", id);
      return;
    }
    session->output_backlog.clear();
    session->output_total = 0;
    session->screen = qb::terminal::Screen(std::max<int>(session->size.rows, 2), std::max<int>(session->size.cols, 2), 0);
    session->info.prompt.reset();
    session->info.status = Status::ready;
    TerminalProcess process;
    process.pid = static_cast<uint32_t>(pty->pid());
    process.pty = pty;
    process.writer = writer;
    session->process = std::move(process);
  }
  emit_event(manager, event::PtyReset{id});
  update_session(manager, id);
  start->open(true);
}

}  // namespace qb::session::runtime
