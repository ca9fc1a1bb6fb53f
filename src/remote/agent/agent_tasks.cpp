// The task commands of the agent server: status derived from the session and its transcript,
// the caller's list, closing, submitting and continuing.
#include <fmt/format.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/error.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "platform/time.hpp"
#include "remote/agent/agent_server.hpp"
#include "session/api/chat_log.hpp"
#include "session/api/lifecycle_commands.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/interrupt_close.hpp"
#include "session/runtime/lifecycle.hpp"

namespace qb::remote::agent {

namespace fs = std::filesystem;
using session::ChatItem;
using session::SessionInfo;
using session::Status;
using namespace std::chrono_literals;

namespace {

constexpr size_t kTitleChars = 120;
constexpr size_t kPromptBytes = 262'144;
constexpr auto kPoll = 200ms;

std::optional<SessionInfo> live_session(const AgentServer& server, const std::string& id) {
  for (auto& info : session::runtime::list_sessions(server.sessions))
    if (info.id == id) return info;
  return std::nullopt;
}

// A transcript that cannot be read counts as empty, which lets task_status_view fall back on the
// session's status instead of throwing.
std::vector<ChatItem> transcript_of(const AgentServer& server, const std::string& id) {
  try {
    return session::api::session_transcript(server.sessions, id);
  } catch (const std::exception&) {
    return {};
  }
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? "\n\n" : "") + texts[i];
  return out;
}

// The engine gives 32 bits and the shift keeps the top four, an index from 0 to 15: 0xA3000000 >>
// 28 is 10, the digit 'a'. Each thread has its own engine, so pool threads share no state.
std::string new_task_id() {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::string id;
  for (int i = 0; i < 24; ++i) id += "0123456789abcdef"[random() >> 28];
  return id;
}

// Sizes are taken after trimming and without the context wrapper: 262,000 bytes of prompt pass
// with 144 of context and fail with 145.
std::string task_prompt_text(const Json& args) {
  const std::string prompt(trim_white_space(required_str_arg(args, "prompt")));
  const std::string context(trim_white_space(agent_arguments(args).optional_text("context").value_or("")));
  if (prompt.empty()) fail("`title` and `prompt` must not be empty");
  if (prompt.size() + context.size() > kPromptBytes)
    fail("`prompt` and `context` are too long (at most 256 KB together)");
  if (context.empty()) return prompt;
  return fmt::format("{}\n\n<context>\n{}\n</context>", prompt, context);
}

void require_chat_mode(const AgentServer& server) {
  if (session::api::settings_snapshot(server.sessions).mode == session::Mode::terminal)
    fail("this computer runs Claude in Terminal mode; switch Quillbarrow to Chat mode to take tasks from agents");
}

// The count is also the zero-based index of the next user turn, the form in which AgentTask::turn
// is stored and task_status_view looks it up.
uint64_t count_user_turns(const AgentServer& server, const std::string& session) {
  uint64_t n = 0;
  for (const auto& item : transcript_of(server, session))
    if (std::holds_alternative<ChatItem::User>(item.kind)) ++n;
  return n;
}

}  // namespace

// Finds the user item whose zero-based index is task.turn, then collects the texts after it until
// the turn ends. With turn 1 and the items User, Text, Done, User, Text "hi", Done, the second
// User is found at 3, "hi" is collected at 4, and the Done at 5 gives "done" with "hi". Without
// such an end the session's status decides.
Json task_status_view(const AgentServer& server, const AgentTask& task) {
  auto info = live_session(server, task.session);
  if (!info) return task_view(task, "closed");
  const auto items = transcript_of(server, task.session);
  size_t at = items.size();
  uint64_t users = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!std::holds_alternative<ChatItem::User>(items[i].kind)) continue;
    if (users++ == task.turn) {
      at = i;
      break;
    }
  }
  const bool found = at < items.size();
  std::vector<std::string> texts;
  auto finish = [&](std::string_view status, std::optional<std::string> result) {
    Json view = task_view(task, status);
    if (result) view["result"] = *result;
    return view;
  };
  // When the turn was not found the loop starts at the end, so nothing from other turns is taken
  // as this task's result.
  for (size_t i = found ? at + 1 : items.size(); i < items.size(); ++i) {
    const auto& kind = items[i].kind;
    if (auto* text = std::get_if<ChatItem::Text>(&kind)) {
      texts.emplace_back(trim_white_space(text->text));
    } else if (std::holds_alternative<ChatItem::User>(kind)) {
      // Another user turn has begun, so this one is over even without a Done item.
      return finish("done", joined(texts));
    } else if (auto* done = std::get_if<ChatItem::Done>(&kind)) {
      std::string result = joined(texts);
      if (result.empty()) result = done->result.value_or("");
      return finish(done->is_error ? "failed" : "done", result);
    }
  }
  switch (info->status) {
    case Status::stopped:
    case Status::ready:
      // An idle session has finished the turn if the prompt is in the transcript; if it is not
      // there, the task still counts as running.
      return found ? finish("done", joined(texts)) : finish("running", std::nullopt);
    case Status::starting:
    case Status::busy:
      return finish("running", std::nullopt);
    case Status::waiting:
      return finish("waiting", std::nullopt);
    case Status::exited: {
      std::string last = "Claude stopped before finishing";
      // Searches the whole transcript from the end, so the newest notice is given even if it came
      // before this turn.
      for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (auto* notice = std::get_if<ChatItem::Notice>(&it->kind)) {
          last = notice->text;
          break;
        }
      return finish("failed", last);
    }
  }
  return finish("running", std::nullopt);
}

// Another agent's task gives the same error as an unknown id.
AgentTask find_own_task(const AgentServer& server, const std::string& owner, const std::string& id) {
  for (auto& task : load_tasks(server.dir))
    if (task.id == id && task.owner == owner) return task;
  fail("no task {}", id);
}

Json list_tasks(const AgentServer& server, const std::string& owner) {
  Json views = Json::array();
  for (const auto& task : load_tasks(server.dir))
    if (task.owner == owner) views.push_back(task_status_view(server, task));
  return Json{{"tasks", std::move(views)}};
}

Json close_task(const AgentServer& server, const std::string& owner, const Json& args) {
  const std::string id(trim_white_space(required_str_arg(args, "task")));
  const bool force = agent_arguments(args).flag("force");
  const auto tasks = load_tasks(server.dir);
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const AgentTask& t) { return t.id == id; });
  if (it == tasks.end()) fail("no task {} on this computer; an agent can close only tasks it submitted", id);
  if (it->owner != owner) fail("task {} was not submitted by this agent; an agent can close only its own tasks", id);
  const std::string session = it->session;
  // Continued tasks share one session, so closing it closes them all: when B continues A, closing
  // either one reports both ids.
  Json closed = Json::array();
  for (const auto& t : tasks)
    if (t.owner == owner && t.session == session) closed.push_back(t.id);
  Json reply{{"closed", closed}, {"status", "closed"}, {"task", id}};
  auto info = live_session(server, session);
  // Closing a task twice is no error: the second call finds no live session and reports `already`.
  if (!info) {
    reply["already"] = true;
    return reply;
  }
  // Owning the record is not enough: the tab must also run inside the work folder before it is
  // interrupted or closed.
  if (!path_inside(info->cwd, server.work())) fail("task {}'s tab is not one the agent protocol started; not closing it", id);
  const Status s = info->status;
  if (s == Status::starting || s == Status::busy || s == Status::waiting) {
    if (!force)
      fail("task {}'s session is still working on a turn; wait until it is done, or close with force to stop that "
           "turn first",
           id);
    // A starting session is closed straight away; a busy or waiting one is interrupted first and
    // given about nine seconds to settle, then closed whatever its status.
    if (s != Status::starting) {
      session::runtime::interrupt_session(server.sessions, session);
      const auto began = std::chrono::steady_clock::now();
      for (;;) {
        auto now_info = live_session(server, session);
        if (!now_info || (now_info->status != Status::busy && now_info->status != Status::waiting)) break;
        if (std::chrono::steady_clock::now() - began > 9s) break;
        std::this_thread::sleep_for(kPoll);
      }
    }
  }
  session::runtime::close_session(server.sessions, session);
  return reply;
}

// The arguments and the chat mode are checked before the folder and the session are made, so a
// request refused by those checks leaves neither behind.
Json submit_task(const AgentServer& server, const std::string& owner, const Json& args) {
  const std::string title_arg = required_str_arg(args, "title");
  const std::string_view trimmed = trim_white_space(title_arg);
  if (trimmed.empty()) fail("`title` and `prompt` must not be empty");
  const std::string prompt = task_prompt_text(args);
  require_chat_mode(server);
  const std::string title = first_chars(trimmed, kTitleChars);
  // Turn 0, because the prompt is the first user turn of a new session; the session id is filled
  // in once there is one.
  AgentTask task{new_task_id(), owner, "", title, rfc3339_text(now()), 0, std::nullopt};
  // Lies inside work(), which close_task requires of a tab before it closes it.
  const fs::path folder = server.work() / task.id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw os_error(ec.value(), folder.string());
  const SessionInfo info = session::api::create_session_request(server.sessions, folder.string());
  task.session = info.id;
  std::string agent_name = "Agent";
  for (const auto& a : load_agents(server.agents_file()))
    if (a.id == owner) agent_name = a.name;
  // If renaming or sending fails, the new session is closed again. The task is recorded only after
  // this block, so a failure here adds no entry to the list.
  try {
    session::api::rename_session(server.sessions, info.id, fmt::format("{}: {}", agent_name, title));
    session::runtime::send_prompt(server.sessions, info.id, prompt);
  } catch (...) {
    try {
      session::runtime::close_session(server.sessions, info.id);
    } catch (const std::exception&) {
      // The first failure is the one the agent needs to see.
    }
    throw;
  }
  record_task(server.dir, *server.tasks_lock, owner, task);
  return task_status_view(server, task);
}

// The follow-up is a new record with its own id on the same session. The earlier record keeps its
// turn, so each can be asked for its own result.
Json continue_task(const AgentServer& server, const std::string& owner, const Json& args) {
  const std::string id(trim_white_space(required_str_arg(args, "task")));
  const AgentTask earlier = find_own_task(server, owner, id);
  const std::string prompt = task_prompt_text(args);
  require_chat_mode(server);
  std::string title = earlier.title;
  if (auto given = agent_arguments(args).optional_text("title")) {
    std::string_view trimmed = trim_white_space(*given);
    if (!trimmed.empty()) title = first_chars(trimmed, kTitleChars);
  }
  if (!live_session(server, earlier.session)) {
    try {
      session::runtime::reopen_session(server.sessions, earlier.session);
    } catch (const std::exception&) {
      fail("the session for task {} is gone from this computer (closed and forgotten); submit a new task", id);
    }
  }
  session::api::ensure_session(server.sessions, earlier.session);
  const auto began = std::chrono::steady_clock::now();
  // Starting and stopped keep the loop waiting, for up to 60 seconds; the other statuses decide at
  // once. The time is checked last, so a session found ready after the limit still goes on.
  for (;;) {
    auto info = live_session(server, earlier.session);
    if (!info) fail("task {}'s session did not start on this computer", id);
    const Status s = info->status;
    if (s == Status::ready) break;
    if (s == Status::busy || s == Status::waiting)
      fail("task {}'s session is still working; wait until its task is done, then continue", id);
    if (s == Status::exited) fail("Claude has stopped in task {}'s session; submit a new task", id);
    if (std::chrono::steady_clock::now() - began >= 60s) fail("task {}'s session did not start on this computer", id);
    std::this_thread::sleep_for(kPoll);
  }
  // Must be counted before the prompt is sent: with two user turns in the transcript the new
  // prompt becomes index 2, while a count taken afterwards could include it and point one turn too
  // far.
  const uint64_t turn = count_user_turns(server, earlier.session);
  session::runtime::send_prompt(server.sessions, earlier.session, prompt);
  AgentTask task{new_task_id(), owner, earlier.session, title, rfc3339_text(now()), turn, earlier.id};
  record_task(server.dir, *server.tasks_lock, owner, task);
  return task_status_view(server, task);
}

}  // namespace qb::remote::agent
