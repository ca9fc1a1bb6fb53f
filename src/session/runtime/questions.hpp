// The two questions the workbench asks before a coding agent starts where it should not without
// the user's consent (in the home folder; in chat mode, in a folder not yet trusted), and the
// answers to them and to the menu questions an agent shows on its own screen.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "session/live/registry.hpp"
#include "session/screen_question.hpp"

namespace qb::session::runtime {

inline constexpr std::string_view kHomeQuestion = "Start in your home folder?";
inline constexpr std::string_view kTrustQuestion = "Do you trust the files in this folder?";

// "Start in your home folder?" with the options folder, here, always; `agent` names the agent.
ScreenQuestion home_folder_question(std::string_view agent);
// "Do you trust the files in this folder?" with the folder and a line naming `agent` as detail,
// and the options 1 (trust) and 2 (don't start).
ScreenQuestion trust_question(std::string_view folder, std::string_view agent);

// Whether `folder` is the user's home folder ($HOME when set and not empty, else the account's),
// both with links resolved (as given where that fails). False without a home folder.
bool is_home_folder(const std::filesystem::path& folder);

// Whether the folder the session starts in (start_folder) is trusted: our own list, or Claude
// Code's record of the user accepting its trust dialog. Takes the trusted folders' lock.
bool session_folder_trusted(const live::SessionManager& manager, const std::filesystem::path& folder);

// Remembers the folder as trusted. Throws Error "folder does not exist: {folder}" unless it is an
// existing directory (a folder that is gone never trusts the home folder in its place), and
// "remembering that {folder} is trusted" over a file error.
void trust_folder(const live::SessionManager& manager, const std::filesystem::path& folder);

// Answers the session's pending question with the option `key`: the home-folder question
// ("here", "always"; else Error "open a project folder in a new tab instead"), the trust
// question ("1" trusts and starts; anything else leaves the tab exited with a notice), or an
// on-screen menu (arrow keys to the option, then Enter 60 ms later; "esc" sends ESC). Throws
// "no session {id}", "nothing to answer", "no option {key}", or the start's or write's error.
void answer_question(const live::SessionManager& manager, const std::string& id, const std::string& key);

}  // namespace qb::session::runtime
