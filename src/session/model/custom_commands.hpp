// Custom commands (a command line opened as a session of its own) and configured coding-agent
// engines, both kept in the session settings, plus the built-in agent kind a live session
// runs. Readers take JSON text or an in-memory value; writers always write every key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "session/types.hpp"

namespace qb::session::model {

struct CustomCommand {
  std::string id;
  std::string label;
  std::string command;             // run in the session's terminal
  std::optional<std::string> cwd;  // folder used when the request names none
  bool operator==(const CustomCommand&) const = default;
};

struct Engine {
  std::string id;
  std::string label;
  std::vector<std::string> acp;               // program and arguments as a protocol agent over stdio
  std::vector<std::string> pty;               // program and arguments in a terminal; empty: none
  std::optional<std::string> instructions;    // project instructions file or folder, relative
  bool operator==(const Engine&) const = default;
};

// The built-in agent a live session runs (with the session info, below the model).
using session::CliAgent;
using session::write_cli_agent;

// Record readers over a strict document: an object (unknown keys skipped) or an array of the
// fields in declaration order. Errors: "missing field `command`", "invalid length 2, expected
// struct CustomCommand with 4 elements", "invalid type: ..., expected struct Engine".
CustomCommand read_custom_command(const JsonDocument& doc, const Json& value);
Engine read_engine(const JsonDocument& doc, const Json& value);
std::vector<CustomCommand> read_custom_commands(const JsonDocument& doc, const Json& value);
std::vector<Engine> read_engines(const JsonDocument& doc, const Json& value);

// The same readers for JSON text and for in-memory values.
CustomCommand read_custom_command(std::string_view text);
Engine read_engine(std::string_view text);
CustomCommand custom_command_from_value(const Json& value);
Engine engine_from_value(const Json& value);
std::vector<CustomCommand> custom_commands_from_value(const Json& value);
std::vector<Engine> engines_from_value(const Json& value);

// Every key, absent texts as null and an empty pty as [].
Json write_custom_command(const CustomCommand& command);
Json write_engine(const Engine& engine);
void to_json(Json& out, const CustomCommand& command);
void to_json(Json& out, const Engine& engine);

// The engines offered: `builtins` in their order, each replaced in place by a configured engine
// with the same id, then the other configured engines in configured order.
std::vector<Engine> effective_engines(const std::vector<Engine>& builtins, const std::vector<Engine>& configured);

}  // namespace qb::session::model
