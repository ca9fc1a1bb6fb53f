// The session settings: the one record of user choices that governs how agent sessions start
// and run, kept in sessions.json under "settings". Every key is optional with a default; the
// writer always writes all seventeen keys, which the JSON object keeps in byte order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "session/model/custom_commands.hpp"
#include "session/types.hpp"

namespace qb::session::model {

struct Settings {
  Mode mode = Mode::terminal;
  Theme theme = Theme::system;
  std::optional<std::string> default_cwd;
  std::optional<std::string> claude_path;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  bool auto_titles = true;
  bool keep_awake = true;
  bool open_at_login = true;
  std::vector<Engine> engines;
  std::vector<CustomCommand> custom_commands;
  grading::Mode permissions = grading::Mode::shadow;
  std::optional<std::string> phone_web_url;
  std::optional<std::string> agent;
  std::optional<std::string> app_url;
  std::optional<std::string> app_start;
  bool allow_home = false;
  bool operator==(const Settings&) const = default;
};

// Reads a Settings from an object (unknown keys skipped, absent keys defaulted) or from an
// array of up to seventeen values in declaration order. Errors name the first fault, e.g.
// "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 1 column 15".
Settings read_settings(const JsonDocument& doc, const Json& value);
Settings read_settings(std::string_view text);
// The same for an in-memory value (the session API's set_settings); null is an invalid type.
Settings settings_from_value(const Json& value);

// All seventeen keys: names for the enumerations, null for absent texts, [] for empty lists.
Json settings_to_value(const Settings& settings);
void to_json(Json& out, const Settings& settings);

}  // namespace qb::session::model
