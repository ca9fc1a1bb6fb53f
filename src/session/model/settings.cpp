/*
 * Converts the settings record between JSON and its typed form. All three ways of reading end in
 * the Record-based reader, so text, a parsed document and an in-memory value follow the same
 * rules. The writer puts out words for enumerations and nulls for absent texts, which that reader
 * takes back.
 */
#include "session/model/settings.hpp"

#include "session/json_read.hpp"

namespace qb::session::model {

Settings read_settings(const JsonDocument& doc, const Json& value) {
  // The order matters as well as the names: settings given as an array are matched to these keys
  // by position, so a new key belongs at the same place here and in the struct.
  Record r(doc, value, "struct Settings",
               {"mode", "theme", "default_cwd", "claude_path", "model", "permission_mode", "auto_titles",
                "keep_awake", "open_at_login", "engines", "custom_commands", "permissions", "phone_web_url",
                "agent", "app_url", "app_start", "allow_home"});
  Settings out;
  // An absent key leaves the default from the struct, here Mode::terminal.
  if (const Json* v = r.find("mode")) out.mode = json_enum<Mode>(doc, *v);
  if (const Json* v = r.find("theme")) out.theme = json_enum<Theme>(doc, *v);
  out.default_cwd = r.opt_string("default_cwd");
  out.claude_path = r.opt_string("claude_path");
  out.model = r.opt_string("model");
  out.permission_mode = r.opt_string("permission_mode");
  // The fallback is the value the fresh record already holds, so defaults are set in the struct
  // alone: absent auto_titles gives true, absent allow_home gives false.
  out.auto_titles = r.boolean_or("auto_titles", out.auto_titles);
  out.keep_awake = r.boolean_or("keep_awake", out.keep_awake);
  out.open_at_login = r.boolean_or("open_at_login", out.open_at_login);
  if (const Json* v = r.find("engines")) out.engines = read_engines(doc, *v);
  if (const Json* v = r.find("custom_commands")) out.custom_commands = read_custom_commands(doc, *v);
  if (const Json* v = r.find("permissions")) out.permissions = json_enum<grading::Mode>(doc, *v);
  out.phone_web_url = r.opt_string("phone_web_url");
  out.agent = r.opt_string("agent");
  out.app_url = r.opt_string("app_url");
  out.app_start = r.opt_string("app_start");
  out.allow_home = r.boolean_or("allow_home", out.allow_home);
  return out;
}

Settings read_settings(std::string_view text) {
  JsonDocument doc = JsonDocument::parse(text);
  return read_settings(doc, doc.root());
}

Settings settings_from_value(const Json& value) {
  // The callback takes text, so the value passes through the text reader instead of having a
  // second set of rules to keep equal.
  return read_from_value(value, [](std::string_view text) { return read_settings(text); });
}

Json settings_to_value(const Settings& s) {
  Json out = Json::object();
  out["mode"] = word(s.mode);
  out["theme"] = word(s.theme);
  out["default_cwd"] = optional_text(s.default_cwd);
  out["claude_path"] = optional_text(s.claude_path);
  out["model"] = optional_text(s.model);
  out["permission_mode"] = optional_text(s.permission_mode);
  out["auto_titles"] = s.auto_titles;
  out["keep_awake"] = s.keep_awake;
  out["open_at_login"] = s.open_at_login;
  // Set to an array before the loop, so that an empty list is still written as []; the loop alone
  // would leave the key out.
  out["engines"] = Json::array();
  for (const Engine& e : s.engines) out["engines"].push_back(write_engine(e));
  out["custom_commands"] = Json::array();
  for (const CustomCommand& c : s.custom_commands) out["custom_commands"].push_back(write_custom_command(c));
  out["permissions"] = word(s.permissions);
  out["phone_web_url"] = optional_text(s.phone_web_url);
  out["agent"] = optional_text(s.agent);
  out["app_url"] = optional_text(s.app_url);
  out["app_start"] = optional_text(s.app_start);
  out["allow_home"] = s.allow_home;
  return out;
}

void to_json(Json& out, const Settings& settings) { out = settings_to_value(settings); }

}  // namespace qb::session::model
