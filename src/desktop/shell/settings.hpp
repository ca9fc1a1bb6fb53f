// The settings the app runs its shell with: identity, the one window, the pages' content
// security policy, where the UI comes from, packaging and the updater's source. Fixed when the
// program is built; nothing reads them from a file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/net/url.hpp"

namespace qb::desktop::shell {

enum class WindowTheme { light, dark };

// One window under the shell's window keys; a default-built value is a window with every key
// absent. Keys that only mean something on other systems (title bar styles, traffic lights,
// hidden titles, activity and scene names) are not carried.
struct WindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // a file of the asset table, or an outside URL
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800.0;
  double height = 600.0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::optional<std::string> title;  // none: the shell's default
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<WindowTheme> theme;
  bool shadow = true;
  bool incognito = false;
  std::optional<std::string> parent;
  bool zoom_hotkeys_enabled = false;
  std::optional<bool> devtools;
  std::optional<std::array<uint8_t, 4>> background_color;  // red, green, blue, alpha
  bool javascript_disabled = false;
};

struct AppSettings {
  std::string product_name;
  std::string main_binary_name;
  std::string version;  // as text; the package identity holds it parsed
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string security_policy;
  Url dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::map<std::string, Json> plugins;  // plugin name -> its settings
};

// Where the updater looks and the key it verifies with, as the build set them.
struct UpdaterSource {
  std::string manifest_url;  // empty: the build names no update host
  std::string public_key;    // base64 of the minisign public-key text; empty: none
};

// The settings as this build fixes them. Throws when a built-in value does not parse.
AppSettings app_settings();

// The pages' policy, connections allowed to the IPC channel and to `telemetry_origin` ("" when
// the build sends no telemetry).
std::string security_policy(std::string_view telemetry_origin);

// The scheme and host of an https URL ("https://t.example"); "" for "" or another scheme.
std::string https_origin(std::string_view url);

// The update manifest's URL on `host` ("" for no host).
std::string update_manifest_url(std::string_view host);

// The updater's source from the settings' "updater" entry.
UpdaterSource updater_source(const AppSettings& settings);

}  // namespace qb::desktop::shell
