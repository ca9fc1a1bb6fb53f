/*
 * Builds and reads two kinds of files below the folder config_home() picks: a JSON map of window
 * places and a desktop entry for the login start. Reading is lenient: read_window_states() turns
 * bad input into fewer places or none, while the writing functions swallow no error themselves. An
 * Exec value passes through two escapes in a fixed order, exec_argument() and then entry_value(),
 * because a reader undoes them in reverse. No state is kept between calls.
 */
#include "desktop/shell/desktop_files.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"

namespace qb::desktop::shell {

namespace fs = std::filesystem;

namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset variable, which a std::string cannot be built from; callers see
  // unset and empty alike.
  return value ? value : "";
}

int int_member(const Json& entry, const char* key, int fallback) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return fallback;
  double value = it->get<double>();
  // Tested before the cast because converting a double that int cannot hold is undefined. The
  // negated form also sends NaN to the fallback; 12.9 passes and becomes 12.
  if (!(value > -1e6 && value < 1e6)) return fallback;
  return static_cast<int>(value);
}

bool bool_member(const Json& entry, const char* key, bool fallback) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// One argument of an Exec line: quoted when it holds a character the line gives a meaning to,
// with the characters that stay special inside quotes escaped; "%" doubled (field codes).
std::string exec_argument(std::string_view arg) {
  // Read as unsigned, or UTF-8 bytes from 0x80 up could count as negative and be refused as
  // control characters.
  for (unsigned char c : arg)
    if (c < 0x20 || c == 0x7f) fail("cannot start `{}` at login: the path holds a control character", arg);
  std::string escaped;
  bool quote = arg.empty();
  for (char c : arg) {
    if (std::string_view(" \t'\\><~|&;$*?#()`\"").find(c) != std::string_view::npos) quote = true;
    // These four are in the quoting set above too, so a backslash is added only where quotes
    // follow: /opt/a $b becomes "/opt/a \$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

// The desktop-entry string escape the whole value goes through before the Exec rules apply.
std::string entry_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    // Doubles the backslashes exec_argument() added as well: \$ is stored as \\$ and reads back as
    // \$.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

fs::path config_home() {
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return xdg;
  std::string home = env_or_empty("HOME");
  if (home.empty()) fail("cannot find the config folder: HOME is not set");
  return fs::path(home) / ".config";
}

fs::path window_state_file(const std::string& identifier) { return config_home() / identifier / ".window-state.json"; }

WindowStates read_window_states(const fs::path& file) {
  WindowStates states;
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(file);
  } catch (const std::exception&) {
    return states;
  }
  if (!text) return states;
  Json root;
  try {
    root = parse_json_strict(*text);
  } catch (const std::exception&) {
    return states;
  }
  if (!root.is_object()) return states;
  for (const auto& [label, entry] : root.items()) {
    if (!entry.is_object()) continue;
    WindowState state;
    state.width = int_member(entry, "width", 0);
    state.height = int_member(entry, "height", 0);
    // A missing, non-numeric or out-of-range size is 0 by now and drops the whole entry, whereas a
    // bad x or y merely becomes 0.
    if (state.width <= 0 || state.height <= 0) continue;
    state.x = int_member(entry, "x", 0);
    state.y = int_member(entry, "y", 0);
    state.maximized = bool_member(entry, "maximized", false);
    state.visible = bool_member(entry, "visible", true);
    state.decorated = bool_member(entry, "decorated", true);
    state.fullscreen = bool_member(entry, "fullscreen", false);
    states.emplace(label, state);
  }
  return states;
}

void write_window_states(const fs::path& file, const WindowStates& states) {
  Json root = Json::object();
  for (const auto& [label, s] : states)
    root[label] = {{"x", s.x},         {"y", s.y},
                   {"width", s.width}, {"height", s.height},
                   {"maximized", s.maximized}, {"visible", s.visible},
                   {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
  with_context(fmt::format("saving the window places in {}", file.string()), [&] {
    fs::create_directories(file.parent_path());
    write_file_atomic(file, dump_json(root, JsonLayout::indented) + "\n");
  });
}

fs::path autostart_file(const std::string& name) { return config_home() / "autostart" / (name + ".desktop"); }

std::string autostart_entry(const std::string& name, const fs::path& executable) {
  std::string exec = entry_value(exec_argument(executable.string()) + " --background");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + entry_value(name) + "\n"
         "Exec=" + exec + "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

void enable_autostart(const std::string& name, const fs::path& executable) {
  auto file = autostart_file(name);
  // Built before the disk is touched, so a refused path leaves no folder or file behind.
  std::string entry = autostart_entry(name, executable);
  with_context("starting at login", [&] {
    fs::create_directories(file.parent_path());
    write_file_atomic(file, entry, fs::perms(0644));
  });
}

void disable_autostart(const std::string& name) {
  // A file that is not there is no error to remove(), so switching off twice succeeds.
  std::error_code ec;
  fs::remove(autostart_file(name), ec);
  if (ec) throw os_error(ec.value(), "no longer starting at login");
}

// Presence alone decides; the entry's content is not read.
bool autostart_enabled(const std::string& name) { return fs::exists(autostart_file(name)); }

}  // namespace qb::desktop::shell
