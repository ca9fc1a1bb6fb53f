/*
 * Builds the two consent questions, checks the conditions behind them, and turns a chosen option
 * key into its effect: a start, a recorded trust, an exited tab or keystrokes for the agent's
 * menu. answer_question tells the pending question by comparing its text with kHomeQuestion and
 * kTrustQuestion, so the builders must keep using those constants. It decides under the registry
 * lock, then hands on or releases that lock before it starts a session, records trust or sends
 * keys. The trust record has its own mutex.
 */
#include "session/runtime/questions.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/error.hpp"
#include "session/agents/claude/trust.hpp"
#include "session/live/login_shell.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/lifecycle.hpp"

namespace qb::session::runtime {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The pause between moving to an option and confirming it, so the agent can redraw.
constexpr auto kKeyPause = 60ms;

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // getpwuid_r puts the strings that entry points to in this buffer, so the path has to be copied
  // out before the buffer goes.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? path : out;
}

}  // namespace

ScreenQuestion home_folder_question(std::string_view agent) {
  ScreenQuestion q;
  q.question = std::string(kHomeQuestion);
  q.detail = {fmt::format(
      "{} reads the folder it starts in. From your home folder that includes Documents, Downloads, your keys "
      "and every program's settings, and nothing asks you before it reads them. A project folder keeps it to "
      "that project.",
      agent)};
  // answer_question matches these keys: "here" and "always" start the session, while "folder" ends
  // in its error and starts nothing.
  q.options = {{"folder", "Open a project folder instead"},
               {"here", "Start here this time"},
               {"always", "Always start agents in my home folder"}};
  q.selected = 0;
  return q;
}

ScreenQuestion trust_question(std::string_view folder, std::string_view agent) {
  ScreenQuestion q;
  q.question = std::string(kTrustQuestion);
  q.detail = {std::string(folder),
              fmt::format("{} will be able to read, edit and run files here. Only trust a folder whose code you "
                          "created or know.",
                          agent)};
  q.options = {{"1", "Yes, I trust this folder"}, {"2", "No, don't start"}};
  q.selected = 0;
  return q;
}

bool is_home_folder(const fs::path& folder) {
  std::optional<fs::path> home = home_folder();
  if (!home) return false;
  // Resolving both sides lets links match: with HOME=/home/u, a folder /data/me that links to
  // /home/u counts as home.
  return resolved(folder) == resolved(*home);
}

bool session_folder_trusted(const live::SessionManager& manager, const fs::path& folder) {
  const fs::path resolved_folder = live::start_folder(folder);
  std::lock_guard lock(manager->trusted_folders.mutex);
  return agents::claude::folder_is_trusted(manager->trusted_folders.record, resolved_folder);
}

void trust_folder(const live::SessionManager& manager, const fs::path& folder) {
  std::error_code ec;
  // With the error_code overload a failed lookup also yields false, so an unreadable path ends in
  // this same Error instead of a filesystem exception.
  if (!fs::is_directory(folder, ec)) fail("folder does not exist: {}", folder.string());
  std::lock_guard lock(manager->trusted_folders.mutex);
  with_context(fmt::format("remembering that {} is trusted", folder.string()),
               [&] { agents::claude::remember_trusted_folder(manager->trusted_folders.record, folder); });
}

void answer_question(const live::SessionManager& manager, const std::string& id, const std::string& key) {
  std::vector<std::string> pieces;
  {
    auto lock = lock_registry(manager);
    live::LiveSession& session = require_session(manager->registry, id);
    // No program runs yet. A running agent whose own menu has the same wording is therefore
    // answered with keys further down, not taken for one of our questions.
    const bool idle = std::holds_alternative<std::monostate>(session.process);
    const std::optional<ScreenQuestion>& prompt = session.info.prompt;

    if (idle && prompt && prompt->question == kHomeQuestion) {
      if (key == "here" || key == "always") {
        session.start_here = true;
        if (key == "always") {
          manager->registry.settings.allow_home = true;
          // save_sessions takes over the lock here, so only the other branch unlocks it.
          save_sessions(manager, std::move(lock));
        } else {
          lock.unlock();
        }
        open_session(manager, id);
        return;
      }
      // Reached by "folder" and by any other key, "esc" included. The session is unchanged, so the
      // question stays pending and can be answered again.
      fail("open a project folder in a new tab instead");
    }

    if (idle && prompt && prompt->question == kTrustQuestion) {
      // `prompt` refers to this same field and is empty from here on, so the rest of this branch
      // must not read it.
      session.info.prompt.reset();
      emit_event(manager, event::Prompt{id, std::nullopt});
      if (key == "1") {
        // Copied while the lock is held, because `session` may not be used once it is released.
        const std::string cwd = session.info.cwd;
        lock.unlock();
        // Trust comes before the start: if the folder has vanished this throws and nothing is
        // started.
        trust_folder(manager, cwd);
        open_session(manager, id);
        return;
      }
      session.info.status = Status::exited;
      publish_chat_item(manager, session,
                        ChatItem{ChatItem::Notice{"Not started: this folder isn't trusted. Restart to be asked again."}});
      lock.unlock();
      update_session(manager, id);
      return;
    }

    if (!prompt) fail("nothing to answer");
    if (key == "esc") {
      pieces.push_back("\x1b");
    } else {
      const auto& options = prompt->options;
      auto it = std::find_if(options.begin(), options.end(), [&](const QuestionOption& o) { return o.key == key; });
      if (it == options.end()) fail("no option {}", key);
      // Only one of the two loops runs. With option 0 selected and the key at index 2, two downs
      // are sent; from 2 to 0, two ups. When the option is already selected the moves are empty
      // and Enter alone confirms it.
      const uint64_t j = static_cast<uint64_t>(it - options.begin());
      const uint64_t s = prompt->selected;
      std::string moves;
      for (uint64_t k = s; k < j; ++k) moves += "\x1b[B";
      for (uint64_t k = j; k < s; ++k) moves += "\x1b[A";
      pieces.push_back(std::move(moves));
      pieces.push_back("\r");
    }
  }
  // The registry lock is released by now, so the pause holds up no other session. "esc" is a
  // single piece and has no pause.
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(kKeyPause);
    write_to_terminal(manager, id, pieces[i]);
  }
}

}  // namespace qb::session::runtime
