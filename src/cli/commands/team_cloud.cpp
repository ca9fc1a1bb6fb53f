/*
 * Carries out one cloud command by passing a named command and JSON arguments to the library and
 * printing the reply as text. Showing and changing the settings share one formatter, so both
 * replies are read in the same shape. Replies are treated as loosely typed: the helpers check a
 * member's type before reading it and fall back to a placeholder, while adding a member insists on
 * a token.
 */
#include "cli/commands/team_cloud.hpp"

#include <variant>

#include "cli/commands/output.hpp"
#include "cli/commands/secret_input.hpp"
#include "cli/commands/team_endpoint.hpp"
#include "library/commands.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/unicode.hpp"

namespace qb::cli::commands {

namespace {

// A member as printed: its string, printable, else `fallback`.
std::string cloud_text(const Json& object, const char* key, std::string_view fallback = "") {
  // The fallback covers a non-object, a missing key and a value that is not a string: with
  // fallback "?", {"user": 3} gives "?". A string that is present but empty comes back empty, not
  // as the fallback.
  if (!object.is_object()) return std::string(fallback);
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::string(fallback);
  return printable(it->get<std::string>());
}

// A settings value: "-" when missing, not text or empty.
std::string setting_text(const Json& settings, const char* key) {
  std::string text = cloud_text(settings, key);
  return text.empty() ? "-" : text;
}

// A secret is reported as an object with a boolean `set`: {"set": true} gives "set". Any other
// shape, a plain string included, reads as "not set", and the value itself is not printed.
std::string secret_state(const Json& settings, const char* key) {
  if (!settings.is_object()) return "not set";
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_object()) return "not set";
  auto set = it->find("set");
  return set != it->end() && set->is_boolean() && set->get<bool>() ? "set" : "not set";
}

void set_command(const CloudCommand::Set& set) {
  Json values = Json::object();
  // Only options that were given become keys, so an omitted one is absent from the request, while
  // one given as empty text is sent as "".
  auto put = [&](const char* key, const Opt<std::string>& value) {
    if (value) values[key] = *value;
  };
  put("QB_TEAM_ID", set.team);
  put("QB_USER_ID", set.user);
  put("QB_MEMORY_WORKER_URL", set.worker);
  put("LLM_PROVIDER", set.llm_provider);
  put("LLM_MODEL", set.llm_model);
  // The token is read before the LLM key, so when both are asked for, the input must supply them
  // in that order.
  if (set.token_stdin) values["QB_MEMORY_TOKEN"] = read_secret("Member token");
  if (set.llm_key_stdin) values["LLM_API_KEY"] = read_secret("LLM API key");
  out(team_settings_text(
      library::library_command("team_set", Json{{"values", std::move(values)}}, collection_rights())));
}

}  // namespace

std::string team_settings_text(const Json& result) {
  // A named object, because `settings` below is a reference and needs something that outlives its
  // own line. With no settings in the result, names show as "-" and secrets as "not set".
  const Json empty = Json::object();
  const Json& settings = result.is_object() && result.contains("settings") ? result["settings"] : empty;
  return fmt::format(
      "Settings file: {}\nTeam:          {}\nYou:           {}\nWorker:        {}\nMember token:  {}\n"
      "LLM:           {} / {}  (key {})\n",
      cloud_text(result, "env_file"), setting_text(settings, "QB_TEAM_ID"), setting_text(settings, "QB_USER_ID"),
      setting_text(settings, "QB_MEMORY_WORKER_URL"), secret_state(settings, "QB_MEMORY_TOKEN"),
      setting_text(settings, "LLM_PROVIDER"), setting_text(settings, "LLM_MODEL"), secret_state(settings, "LLM_API_KEY"));
}

void run_team_cloud_command(const CloudCommand& command) {
  const auto& action = command.value;
  if (std::holds_alternative<CloudCommand::Show>(action)) {
    out(team_settings_text(library::library_command("team_get", Json::object(), collection_rights())));
  } else if (const auto* set = std::get_if<CloudCommand::Set>(&action)) {
    set_command(*set);
  } else if (std::holds_alternative<CloudCommand::Whoami>(action)) {
    // Missing members still give a full line: {"user": "ana", "team": "core"} prints "ana in team
    // core (member)".
    const Json reply = library::library_command("team_whoami", Json::object(), collection_rights());
    outf("{} in team {} ({})\n", cloud_text(reply, "user", "?"), cloud_text(reply, "team", "?"),
         cloud_text(reply, "role", "member"));
  } else if (std::holds_alternative<CloudCommand::Members>(action)) {
    const Json reply = library::library_command("team_members", Json::object(), collection_rights());
    // `end()` of a non-object only gives the conditional a value; the object test is repeated
    // before the iterator is compared or read. A reply without a member array prints nothing.
    auto members = reply.is_object() ? reply.find("members") : reply.end();
    if (reply.is_object() && members != reply.end() && members->is_array()) {
      for (const Json& m : *members) {
        outf("{} {} added by {} {}\n", pad_right(cloud_text(m, "user"), 20), pad_right(cloud_text(m, "role"), 7),
             cloud_text(m, "added_by"), cloud_text(m, "added_at"));
      }
    }
  } else if (const auto* add = std::get_if<CloudCommand::AddMember>(&action)) {
    const Json reply = library::library_command("team_member_add", Json{{"user", add->user}, {"admin", add->admin}},
                                                collection_rights());
    auto replaced = reply.is_object() ? reply.find("replaced") : reply.end();
    // Only a boolean true counts as replaced; a missing or differently typed value prints "Added".
    const bool was_replaced = reply.is_object() && replaced != reply.end() && replaced->is_boolean() && replaced->get<bool>();
    auto token = reply.is_object() ? reply.find("token") : reply.end();
    // Checked before printing, so success is not announced without the token that the message
    // exists to show. By now the add request has already returned.
    if (!reply.is_object() || token == reply.end() || !token->is_string()) throw Error("no token in reply");
    outf("{} {} as {}. Their token (shown once; they paste it into Quillbarrow → Settings → Team):\n  {}\n",
         was_replaced ? "Replaced the token of" : "Added", cloud_text(reply, "user"), cloud_text(reply, "role"),
         printable(token->get<std::string>()));
  } else if (const auto* remove = std::get_if<CloudCommand::RemoveMember>(&action)) {
    library::library_command("team_member_remove", Json{{"user", remove->user}}, collection_rights());
    outf("Removed {}; their token no longer works.\n", remove->user);
  } else if (const auto* api = std::get_if<CloudCommand::Api>(&action)) {
    // Parsed before the command is called, so malformed arguments stop here with the added context
    // and nothing is run.
    Json args = with_context("args must be JSON", [&] { return JsonDocument::parse(api->args).root(); });
    outf("{}\n", printable_json(dump_json(library::library_command(api->name, args, collection_rights()))));
  }
}

}  // namespace qb::cli::commands
