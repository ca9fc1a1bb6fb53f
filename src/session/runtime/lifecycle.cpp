/*
 * Turns a tab's registry record into a running program. create_session and reopen_session first
 * list and save a record marked `starting`, then both go through open_session and swallow its
 * error. open_session stops the old program, takes a StartPlan snapshot, and hands that to one of
 * three starters: custom command, login shell or agent. The registry lock is held for short blocks
 * and released before a program is stopped or spawned, so a session can vanish or restart in
 * between. That is why starts carry a generation number and why failure paths look the session up
 * again.
 */
#include "session/runtime/lifecycle.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/text/unicode.hpp"
#include "session/live/login_shell.hpp"
#include "session/model/saved_state.hpp"
#include "session/model/side_files.hpp"
#include "session/runtime/acp_start.hpp"
#include "session/runtime/claude_start.hpp"
#include "session/runtime/engine_start.hpp"
#include "session/runtime/pty_start.hpp"
#include "session/runtime/questions.hpp"

namespace qb::session::runtime {
namespace fs = std::filesystem;

namespace {

// Copies the value, because a later change to the environment may invalidate the pointer getenv
// returns. A variable that is set but empty gives an empty string, not nullopt.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// A text made only of slashes becomes empty; display_folder relies on this to recognise the root.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The red line a failed start leaves in a terminal.
std::string red_line(std::string_view text) { return fmt::format("\x1b[31m{}\x1b[0m\r\n", text); }

// Marks the session exited with `text` shown in the way of its mode, then publishes the status.
void show_start_failure(const live::SessionManager& manager, const std::string& id, const std::string& text) {
  {
    auto lock = lock_registry(manager);
    live::LiveSession* session = find_session(manager->registry, id);
    // The tab may have been closed while the start was failing; then there is nowhere to show the
    // text.
    if (!session) return;
    session->info.status = Status::exited;
    if (session->info.mode == Mode::chat) {
      publish_chat_item(manager, *session, ChatItem{ChatItem::Notice{text}});
    } else {
      write_terminal_text(manager, *session, red_line(text));
    }
  }
  update_session(manager, id);
}

// The name an agent is shown by: "Claude", or its engine's label (its id when there is none).
std::string agent_name(const model::Settings& settings, const std::optional<std::string>& engine) {
  if (!engine) return "Claude";
  if (std::optional<agents::Engine> found = agents::find_engine(settings.engines, *engine)) return found->label;
  return *engine;
}

// Puts a question where the program would be: no process is started and the session stays
// `waiting`. Throws when the session is gone.
void ask(const live::SessionManager& manager, const std::string& id, ScreenQuestion question) {
  {
    auto lock = lock_registry(manager);
    live::LiveSession& session = require_session(manager->registry, id);
    // Copied here and moved into the event below. The other order would store a moved-from
    // question in the session.
    session.info.prompt = question;
    session.info.status = Status::waiting;
  }
  emit_event(manager, event::Prompt{id, std::move(question)});
  update_session(manager, id);
}

live::LiveSession fresh_session(SessionInfo info) { return live::LiveSession(std::move(info)); }

}  // namespace

std::string check_folder(const live::SessionManager& manager, const std::optional<std::string>& folder) {
  std::string chosen;
  if (folder && !is_blank(*folder)) {
    chosen = std::string(trim_white_space(*folder));
  } else {
    std::optional<std::string> fallback;
    {
      auto lock = lock_registry(manager);
      const auto& d = manager->registry.settings.default_cwd;
      // Copied out as a string, since the settings may change as soon as the lock is released.
      if (d && !is_blank(*d)) fallback = std::string(trim_white_space(*d));
    }
    chosen = fallback ? *fallback : env("HOME").value_or("/");
  }
  // With HOME=/home/u, "~/src" becomes "/home/u" + "/src" and "~" becomes "/home/u" alone. "~bob"
  // matches neither form and stays as typed, as does "~" when HOME is unset.
  if (auto home = env("HOME"); home && (chosen == "~" || chosen.starts_with("~/"))) {
    chosen = *home + chosen.substr(1);
  }
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a missing path, a plain file and
  // an unreadable parent all end in the same message.
  if (!fs::is_directory(chosen, ec)) fail("folder does not exist: {}", chosen);
  return chosen;
}

std::string display_folder(std::string_view folder) {
  auto home = env("HOME");
  // An empty HOME has to be ruled out first: it would equal "/" once the slashes are trimmed, and
  // the root would be titled "~".
  if (home && !home->empty() && without_trailing_slashes(folder) == without_trailing_slashes(*home)) return "~";
  std::string_view trimmed = without_trailing_slashes(folder);
  size_t slash = trimmed.rfind('/');
  // "/srv/app/" is trimmed to "/srv/app", whose last slash is at 4, giving "app". A text without a
  // slash is its own last component.
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // "/" leaves nothing after trimming, and "." or ".." would say little as a title, so these
  // return the text as it was given.
  if (last.empty() || last == "." || last == "..") return std::string(folder);
  return std::string(last);
}

SessionInfo create_session(const live::SessionManager& manager, const CreateArgs& args) {
  // Runs before anything is listed, so a bad folder throws without leaving a tab behind.
  const std::string folder = check_folder(manager, args.folder);
  SessionInfo info;
  info.id = uuid_v4();
  // A worktree tab is titled after its repository, while `cwd` below still holds the checked
  // folder.
  info.title = display_folder(args.worktree ? args.worktree->repo : folder);
  info.title_source = TitleSource::folder;
  info.cwd = folder;
  info.engine = args.engine;
  info.worktree = args.worktree;
  info.claude_agent = args.claude_agent;
  info.custom_command = args.custom_command;
  info.agent = args.agent;
  info.shell = args.shell;
  info.status = Status::starting;
  {
    auto lock = lock_registry(manager);
    // Shells and custom commands are tied to a terminal; an agent follows the settings, which must
    // be read under the lock.
    info.mode = args.shell || args.custom_command ? Mode::terminal : manager->registry.settings.mode;
    // Stores a copy; the local `info` is still needed for its id and as the fallback result.
    manager->registry.sessions.push_back(fresh_session(info));
    // Gives the held lock away, so the registry must not be touched after this call in the block.
    save_sessions(manager, std::move(lock));
  }
  try {
    open_session(manager, info.id);
  } catch (const std::exception&) {
    // Already shown in the tab.
  }
  emit_event(manager, event::SessionsChanged{});
  // Read afresh because open_session has changed the status since; the local copy still says
  // `starting`.
  return session_info(manager, info.id).value_or(info);
}

namespace {

// What a start reads of the session and the settings, taken as the session is marked starting.
struct StartPlan {
  model::Settings settings;  // with the session's own Claude agent, when it names one
  std::optional<std::string> custom_command;
  // Lets a start tell whether the session was restarted after this plan was taken.
  uint64_t generation = 0;
  live::TerminalSize size;
  bool shell = false;
  // Skips the home-folder question for this session, as `allow_home` does for all of them.
  bool start_here = false;
  std::string cwd;
  std::optional<std::string> engine;
  Mode mode = Mode::terminal;
};

// Ends the program the session runs, if any; the session's generation moves on first, so that
// what the old program still reports is dropped.
void stop_running_program(const live::SessionManager& manager, const std::string& id) {
  SessionProcess old;
  {
    auto lock = lock_registry(manager);
    live::LiveSession& session = require_session(manager->registry, id);
    // Raised in the same locked block that takes the process away, so no other thread can see the
    // old generation with the process already gone.
    session.generation += 1;
    old = std::exchange(session.process, SessionProcess{});
  }
  // Called without the lock, since a stop may wait for the program to end and would hold up every
  // other user of the registry.
  stop_session_process(std::move(old));
}

// Marks the session starting (its mode set from the settings, a pending question dropped) and
// returns what its start needs, under one hold of the registry lock.
StartPlan mark_starting(const live::SessionManager& manager, const std::string& id) {
  StartPlan plan;
  auto lock = lock_registry(manager);
  // A full copy, so the start works from one consistent set of settings even if they are edited
  // meanwhile.
  plan.settings = manager->registry.settings;
  live::LiveSession& session = require_session(manager->registry, id);
  // Overrides the plan's copy only; the shared settings keep their own agent.
  if (session.info.claude_agent) plan.settings.agent = session.info.claude_agent;
  // Worked out again at each start, so an agent tab takes up a mode changed in the settings when
  // it restarts.
  session.info.mode = session.info.shell || session.info.custom_command ? Mode::terminal : plan.settings.mode;
  session.info.status = Status::starting;
  if (session.info.prompt) {
    session.info.prompt.reset();
    // An empty prompt tells listeners to take the old question down.
    emit_event(manager, event::Prompt{id, std::nullopt});
  }
  plan.custom_command = session.info.custom_command;
  // Read after stop_running_program has raised it. If the old program ran as 3, this plan holds 4;
  // another restart makes it 5, and a start still carrying 4 no longer matches.
  plan.generation = session.generation;
  plan.size = session.size;
  plan.shell = session.info.shell;
  plan.start_here = session.start_here;
  plan.cwd = session.info.cwd;
  plan.engine = session.info.engine;
  plan.mode = session.info.mode;
  return plan;
}

// The configured command the session names, in a terminal; its failure is shown there too.
void start_custom_command(const live::SessionManager& manager, const std::string& id, const StartPlan& plan,
                          const fs::path& folder) {
  try {
    const model::CustomCommand* command = nullptr;
    for (const auto& c : plan.settings.custom_commands) {
      // There is no break, so the last entry wins if two share an id. The pointer refers into the
      // plan's settings, which outlive its use.
      if (c.id == *plan.custom_command) command = &c;
    }
    if (!command) fail("custom command `{}` is no longer configured", *plan.custom_command);
    if (is_blank(command->command)) fail("custom command `{}` is empty", command->label);
    // The command text is run through the shell rather than split into words here.
    spawn_pty(manager, id, plan.generation, live::shell_program().string(), live::command_args(command->command), folder, plan.size);
  } catch (const std::exception& e) {
    {
      auto lock = lock_registry(manager);
      // find_session, not require_session: a tab closed meanwhile must not replace the original
      // error with "no session".
      if (live::LiveSession* session = find_session(manager->registry, id)) {
        session->info.status = Status::exited;
        write_terminal_text(manager, *session, red_line("Could not start custom command: " + chain_text(e)));
      }
    }
    update_session(manager, id);
    // Rethrown so that open_session's caller also learns that the start failed.
    throw;
  }
}

// The user's shell, in a terminal; its failure is shown there too.
void start_login_shell(const live::SessionManager& manager, const std::string& id, const StartPlan& plan,
                       const fs::path& folder) {
  // Looked up outside the try because the handler names the program in its message.
  const std::string program = live::shell_program().string();
  try {
    spawn_pty(manager, id, plan.generation, program, live::shell_args(), folder, plan.size);
  } catch (const std::exception& e) {
    {
      auto lock = lock_registry(manager);
      if (live::LiveSession* session = find_session(manager->registry, id)) {
        session->info.status = Status::exited;
        write_terminal_text(manager, *session, red_line(fmt::format("Could not start {}: {}", program, chain_text(e))));
      }
    }
    update_session(manager, id);
    throw;
  }
}

// A coding agent: Claude, or another engine in chat (over ACP) or in a terminal; unless the
// user must first say whether it may start in the home folder or an untrusted one.
void start_agent(const live::SessionManager& manager, const std::string& id, const StartPlan& plan,
                 const fs::path& folder) {
  // The home question comes before the trust question, so a folder that raises both asks only this
  // one; the trust check is reached by a later open with `start_here` or `allow_home` set.
  if (!plan.settings.allow_home && !plan.start_here && is_home_folder(folder)) {
    ask(manager, id, home_folder_question(agent_name(plan.settings, plan.engine)));
    return;
  }
  // Asked only in chat mode; a terminal agent starts without this question.
  if (plan.mode == Mode::chat && !session_folder_trusted(manager, plan.cwd)) {
    ask(manager, id, trust_question(folder.string(), agent_name(plan.settings, plan.engine)));
    return;
  }
  if (!plan.engine) {
    try {
      start_claude(manager, id, plan.generation, plan.settings, folder, plan.size);
    } catch (const std::exception& e) {
      show_start_failure(manager, id, "Could not start claude: " + chain_text(e));
      throw;
    }
    // Reached only when start_claude returned without throwing, so a failed start is not written
    // down.
    model::write_claude_tabs(manager->state_file.parent_path(), id);
    return;
  }
  if (plan.mode == Mode::chat) {
    // Declared outside the try so that the value can be used after it; once the try is passed it
    // is filled.
    std::optional<AcpCommand> command;
    try {
      command = engine_acp_command(manager, plan.settings, *plan.engine);
    } catch (const std::exception& e) {
      show_start_failure(manager, id, "Could not start the agent: " + chain_text(e));
      throw;
    }
    start_acp_engine(manager, id, plan.generation, folder, std::move(*command));
    return;
  }
  try {
    start_engine_terminal(manager, id, plan.generation, plan.settings, folder, plan.size, *plan.engine);
  } catch (const std::exception& e) {
    show_start_failure(manager, id, "Could not start the agent: " + chain_text(e));
    throw;
  }
}

}  // namespace

// The order matters: stopping raises the generation, and the plan must be taken after that or the
// new start would carry a stale number. A custom command takes precedence over a shell, and a
// shell over an agent.
void open_session(const live::SessionManager& manager, const std::string& id) {
  stop_running_program(manager, id);
  const StartPlan plan = mark_starting(manager, id);
  update_session(manager, id);
  const fs::path folder = live::start_folder(plan.cwd);
  if (plan.custom_command) start_custom_command(manager, id, plan, folder);
  else if (plan.shell) start_login_shell(manager, id, plan, folder);
  else start_agent(manager, id, plan, folder);
}

SessionInfo reopen_session(const live::SessionManager& manager, const std::string& id) {
  SessionInfo info;
  std::optional<Worktree> worktree;
  {
    auto lock = lock_registry(manager);
    live::SessionRegistry& r = manager->registry;
    // Already live: returned untouched, without restarting its program.
    if (live::LiveSession* live = find_session(r, id)) return live->info;
    auto entry = std::find_if(r.recent.begin(), r.recent.end(), [&](const auto& e) { return e.id == id; });
    if (entry == r.recent.end()) fail("no session {}", id);
    // Copied before the erase, which destroys the entry that the iterator points to.
    model::RecentSession recent = *entry;
    r.recent.erase(entry);
    model::copy_session_fields(info, recent);
    // These four are set after copy_session_fields so that they override whatever it copied; a
    // reopened tab is an agent tab.
    info.mode = r.settings.mode;
    info.agent = true;
    info.shell = false;
    info.status = Status::starting;
    live::LiveSession session = fresh_session(info);
    // Lives on the session rather than in its info, so it has to be carried over separately.
    session.engine_session = recent.engine_session;
    r.sessions.push_back(std::move(session));
    worktree = recent.worktree;
    save_sessions(manager, std::move(lock));
  }
  // Done before the open, because the session's folder may lie in the worktree, and without the
  // lock. A failure is only logged and the open still goes ahead.
  if (worktree) {
    try {
      manager->worktrees->restore_worktree(*worktree);
    } catch (const std::exception& e) {
      std::fputs(fmt::format("couldn't bring back the worktree {}: {}\n", worktree->path, chain_text(e)).c_str(),
                 stderr);
    }
  }
  try {
    open_session(manager, id);
  } catch (const std::exception&) {
    // Already shown in the tab.
  }
  emit_event(manager, event::SessionsChanged{});
  return session_info(manager, id).value_or(info);
}

}  // namespace qb::session::runtime
