// Opening tabs: create_session makes a live session for an agent, a shell or a custom command
// in a folder; open_session starts (or restarts) what the tab runs, after the home-folder and
// folder-trust questions where an agent needs the user's consent; reopen_session brings a closed
// session back from the recent list. A start that fails is shown inside the tab (a red line in
// the terminal, a notice in the chat) and leaves it `exited`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session/live/registry.hpp"

namespace qb::session::runtime {

// What a new tab runs and where.
struct CreateArgs {
  std::optional<std::string> folder;  // blank or none: the default folder, else $HOME, else "/"
  bool agent = false;                 // a coding agent with the product's agent context
  bool shell = false;                 // the user's shell
  std::optional<std::string> engine;  // none: Claude Code
  std::optional<Worktree> worktree;
  std::optional<std::string> claude_agent;    // a Claude Code sub-agent to start as
  std::optional<std::string> custom_command;  // id of a custom command of the settings
};

// The folder to open in: `folder` trimmed, else the settings' default folder (read under the
// lock), else $HOME, else "/"; a leading "~" or "~/" becomes $HOME. Throws Error "folder does not
// exist: {expanded}" unless it is an existing directory.
std::string check_folder(const live::SessionManager& manager, const std::optional<std::string>& folder);

// A tab's title for a folder: "~" for $HOME (trailing "/" ignored on both), else the last
// component, else (a root) the whole text.
std::string display_folder(std::string_view folder);

// Makes, lists, saves and opens the new tab, then raises `sessions_changed`. Returns its info
// (as built, when it is already gone again). Throws only check_folder's error: a failed start is
// shown in the tab.
SessionInfo create_session(const live::SessionManager& manager, const CreateArgs& args);

// Starts or restarts the tab's program in a new generation (the old program is stopped first),
// or puts a home-folder or trust question in its place. Throws "no session {id}" or the error
// that stopped the start (also shown in the tab).
void open_session(const live::SessionManager& manager, const std::string& id);

// The live session with this id as it is; else the recent entry made live again (removed from
// the recent list, its worktree brought back) and opened. Throws "no session {id}".
SessionInfo reopen_session(const live::SessionManager& manager, const std::string& id);

}  // namespace qb::session::runtime
