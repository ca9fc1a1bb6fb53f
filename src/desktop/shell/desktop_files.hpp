// The shell's files in the user's desktop folders: the remembered window places
// (".window-state.json" in the app's config folder) and the login start entry (an XDG autostart
// file that starts the app with "--background").
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace qb::desktop::shell {

// $XDG_CONFIG_HOME (absolute), else $HOME/.config.
std::filesystem::path config_home();

// Where the window places are kept: {config home}/{identifier}/.window-state.json.
std::filesystem::path window_state_file(const std::string& identifier);

// One window's place, in logical pixels.
struct WindowState {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState>;  // by window label

// The saved places. A missing or damaged file gives none; an entry without a usable size is
// left out; keys this system has no use for are ignored.
WindowStates read_window_states(const std::filesystem::path& file);
// Replaces the file (creating its folder).
void write_window_states(const std::filesystem::path& file, const WindowStates& states);

// {config home}/autostart/{name}.desktop
std::filesystem::path autostart_file(const std::string& name);
// The entry that starts `executable` with "--background" at login. Throws when the path cannot be
// written in an Exec line (a line break or another control character).
std::string autostart_entry(const std::string& name, const std::filesystem::path& executable);
void enable_autostart(const std::string& name, const std::filesystem::path& executable);
void disable_autostart(const std::string& name);
bool autostart_enabled(const std::string& name);

}  // namespace qb::desktop::shell
