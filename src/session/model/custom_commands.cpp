/*
 * Converts custom commands and engines from and to JSON, and lays configured engines over the
 * built-in ones. The readers taking a JsonDocument do the field work; the text overloads parse
 * first, and the *_from_value functions pass a text reader to read_from_value, so each route ends
 * in the same field reads. The writers use the same keys as the readers, and the two have to
 * change together.
 */
#include "session/model/custom_commands.hpp"

#include "session/json_read.hpp"

namespace qb::session::model {

CustomCommand read_custom_command(const JsonDocument& doc, const Json& value) {
  // A new field belongs in this key list, in the reads below and in write_custom_command.
  Record r(doc, value, "struct CustomCommand", {"id", "label", "command", "cwd"});
  CustomCommand out;
  out.id = r.string("id");
  out.label = r.string("label");
  out.command = r.string("command");
  out.cwd = r.opt_string("cwd");
  return out;
}

Engine read_engine(const JsonDocument& doc, const Json& value) {
  Record r(doc, value, "struct Engine", {"id", "label", "acp", "pty", "instructions"});
  Engine out;
  out.id = r.string("id");
  out.label = r.string("label");
  out.acp = read_string_list(doc, r.require("acp"));
  // "acp" is required, but "pty" may be absent, which leaves out.pty as a new Engine has it.
  if (const Json* pty = r.find("pty")) out.pty = read_string_list(doc, *pty);
  out.instructions = r.opt_string("instructions");
  return out;
}

std::vector<CustomCommand> read_custom_commands(const JsonDocument& doc, const Json& value) {
  // read_custom_command is overloaded, so its bare name could not be passed as an argument here;
  // the lambda picks the overload for a parsed document.
  return read_list(doc, value, [](const JsonDocument& d, const Json& v) { return read_custom_command(d, v); });
}

std::vector<Engine> read_engines(const JsonDocument& doc, const Json& value) {
  return read_list(doc, value, [](const JsonDocument& d, const Json& v) { return read_engine(d, v); });
}

CustomCommand read_custom_command(std::string_view text) {
  JsonDocument doc = JsonDocument::parse(text);
  return read_custom_command(doc, doc.root());
}

Engine read_engine(std::string_view text) {
  JsonDocument doc = JsonDocument::parse(text);
  return read_engine(doc, doc.root());
}

CustomCommand custom_command_from_value(const Json& value) {
  return read_from_value(value, [](std::string_view text) { return read_custom_command(text); });
}

Engine engine_from_value(const Json& value) {
  return read_from_value(value, [](std::string_view text) { return read_engine(text); });
}

std::vector<CustomCommand> custom_commands_from_value(const Json& value) {
  return read_from_value(value, [](std::string_view text) {
    // Lists have no text overload of their own, so the parsing is done in place.
    JsonDocument doc = JsonDocument::parse(text);
    return read_custom_commands(doc, doc.root());
  });
}

std::vector<Engine> engines_from_value(const Json& value) {
  return read_from_value(value, [](std::string_view text) {
    JsonDocument doc = JsonDocument::parse(text);
    return read_engines(doc, doc.root());
  });
}

Json write_custom_command(const CustomCommand& command) {
  Json out = Json::object();
  out["id"] = command.id;
  out["label"] = command.label;
  out["command"] = command.command;
  // The key is written even when no folder is set; optional_text supplies the value for that case.
  out["cwd"] = optional_text(command.cwd);
  return out;
}

Json write_engine(const Engine& engine) {
  Json out = Json::object();
  out["id"] = engine.id;
  out["label"] = engine.label;
  out["acp"] = engine.acp;
  out["pty"] = engine.pty;
  out["instructions"] = optional_text(engine.instructions);
  return out;
}

// Overloads of this shape let the JSON library convert these types by itself, also as elements of
// a vector.
void to_json(Json& out, const CustomCommand& command) { out = write_custom_command(command); }
void to_json(Json& out, const Engine& engine) { out = write_engine(engine); }

// A configured engine replaces the one with its id whole, in that one's position, with no merging
// of fields; others are appended in order. The search covers entries appended earlier too, so the
// last of repeated ids wins: built-ins a, b with configured b2 (id b), c, c2 (id c) give a, b2,
// c2.
std::vector<Engine> effective_engines(const std::vector<Engine>& builtins, const std::vector<Engine>& configured) {
  std::vector<Engine> out = builtins;
  for (const Engine& engine : configured) {
    bool replaced = false;
    for (Engine& builtin : out) {
      if (builtin.id == engine.id) {
        builtin = engine;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(engine);
  }
  return out;
}

}  // namespace qb::session::model
