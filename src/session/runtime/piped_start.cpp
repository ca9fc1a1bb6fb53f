#include "session/runtime/piped_start.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/runtime/agent_environment.hpp"
#include "session/runtime/login_shell.hpp"
#include "session/runtime/start_gate.hpp"

namespace qb::session::runtime {
namespace {

// The error tail, shared by the two readers.
struct StderrTail {
  std::mutex mutex;
  std::string text;
};

// Reads `fd` to its end in pieces, handing each complete line (line feed and one carriage return
// before it removed) to `line`, which returns false to stop. A line longer than `max_line` is
// cut to its last `max_line` bytes when `keep_tail`, else skipped whole. A last line without a
// line feed counts too. Read errors end the reading like end of output.
template <typename OnLine>
void read_lines(int fd, size_t max_line, bool keep_tail, OnLine&& line) {
  std::array<char, kChatReadSize> buffer;
  std::string pending;
  bool skipping = false;
  auto hand_over = [&](std::string& text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    bool go = line(text);
    text.clear();
    return go;
  };
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t end = chunk.find('\n');
      std::string_view piece = chunk.substr(0, end);
      if (!skipping) {
        pending.append(piece);
        if (pending.size() > max_line) {
          if (keep_tail) {
            pending.erase(0, pending.size() - max_line);
          } else {
            std::string().swap(pending);  // its memory goes too
            skipping = true;
          }
        }
      }
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      if (skipping) {
        skipping = false;
        continue;
      }
      if (!hand_over(pending)) return;
    }
  }
  if (!skipping && !pending.empty()) hand_over(pending);
}

void stderr_reader(UniqueFd err, const std::shared_ptr<StderrTail>& tail) {
  read_lines(err.get(), kStderrTailSize, true, [&](const std::string& line) {
    std::lock_guard lock(tail->mutex);
    append_stderr_line(tail->text, line);
    return true;
  });
}

PipedProcess* piped_process(LiveSession& session) { return std::get_if<PipedProcess>(&session.process); }

void stdout_reader(const SessionManager& manager, const std::string& id, uint64_t generation, UniqueFd out,
                   const std::shared_ptr<SharedChild>& child, const std::shared_ptr<StderrTail>& tail,
                   StartGate& start) {
  if (!start.wait()) return;
  bool session_moved_on = false;
  read_lines(out.get(), kMaxChatLine, false, [&](const std::string& text) {
    // A line that is not UTF-8 is not a message; the agent goes on.
    if (!is_utf8(text)) return true;
    agents::claude::ParsedChatLine parsed = agents::claude::parse_chat_line(text);
    if (parsed.empty()) return true;
    bool status_set = false;
    {
      auto lock = lock_registry(manager);
      LiveSession* session = find_session(manager->registry, id);
      if (!session || session->generation != generation) {
        session_moved_on = true;
        return false;
      }
      status_set = apply_chat_line(manager, *session, std::move(parsed));
    }
    if (status_set) update_session(manager, id);
    return true;
  });
  out.reset();
  if (session_moved_on) return;

  std::optional<int> code;
  try {
    ExitStatus status = wait_for_shared_child(*child);
    if (status.code) {
      code = *status.code;
    } else if (status.signal) {
      code = 128 + *status.signal;
    }
  } catch (const std::exception&) {
  }
  std::this_thread::sleep_for(kChatExitPause);
  {
    auto lock = lock_registry(manager);
    LiveSession* session = find_session(manager->registry, id);
    if (!session || session->generation != generation) return;
    if (PipedProcess* piped = piped_process(*session); piped && piped->stdin) piped->stdin->close();
    session->process = SessionProcess{};
    session->info.status = Status::exited;
    std::string tail_text;
    {
      std::lock_guard tail_lock(tail->mutex);
      tail_text = tail->text;
    }
    publish_chat_item(manager, *session, ChatItem{ChatItem::Notice{chat_exit_notice(code, tail_text)}});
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

std::string chat_exit_notice(std::optional<int> code, std::string_view stderr_tail) {
  std::string text = code ? fmt::format("Claude exited with code {}.", *code) : std::string("Claude exited.");
  std::string_view tail = trim_white_space(stderr_tail);
  if (!tail.empty()) fmt::format_to(std::back_inserter(text), "\n\n{}", tail);
  return text;
}

void append_stderr_line(std::string& tail, std::string_view line) {
  tail.append(line);
  if (tail.size() >= kStderrTailSize) {
    size_t cut = tail.size() - kStderrTailSize;
    // Forward to the start of a character: skip continuation bytes.
    while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
    tail.erase(0, cut);
  }
  tail.push_back('\n');
}

bool apply_chat_line(const SessionManager& manager, LiveSession& session, agents::claude::ParsedChatLine line) {
  if (line.empty()) return false;
  const grading::Mode mode = manager->registry.settings.permissions;
  for (ChatItem& item : line.items) {
    auto* permission = std::get_if<ChatItem::Permission>(&item.kind);
    if (!permission) {
      publish_chat_item(manager, session, std::move(item));
      continue;
    }
    std::optional<AutomaticAnswer> answer =
        manager->grading->permission_notice(PermissionSource{session.info.id, session.info.cwd, mode}, *permission);
    if (!answer) {
      publish_chat_item(manager, session, std::move(item));
      continue;
    }
    if (PipedProcess* piped = piped_process(session); piped && piped->stdin && !piped->stdin->closed()) {
      try {
        piped->stdin->write(agents::claude::permission_response_line(permission->request_id, answer->decision,
                                                                     permission->input, permission->suggestions));
      } catch (const std::exception&) {
        // The agent learns nothing; the item and the notice are still recorded.
      }
    }
    permission->decision = answer->decision;
    publish_chat_item(manager, session, std::move(item));
    publish_chat_item(manager, session, ChatItem{ChatItem::Notice{answer->notice}});
  }
  if (line.turn_result) {
    if (std::optional<ChatItem> notice = note_observation(session.chat_log, session.pending_notes)) {
      publish_chat_item(manager, session, std::move(*notice));
    }
  }
  std::optional<Status> status = agents::claude::status_after_line(line, session.info.status, session.chat_log);
  if (!status) return false;
  session.info.status = *status;
  return true;
}

void spawn_piped(const SessionManager& manager, const std::string& id, uint64_t generation,
                 const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& folder, std::vector<ChatItem> transcript) {
  SpawnOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = folder;
  options.env = piped_environment(login_path());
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
  auto tail = std::make_shared<StderrTail>();
  auto start = std::make_shared<StartGate>();
  try {
    manager->threads.spawn([err = std::make_shared<UniqueFd>(std::move(err)), tail]() mutable {
      stderr_reader(std::move(*err), tail);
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
    LiveSession* session = find_session(manager->registry, id);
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
