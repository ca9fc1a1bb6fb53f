/*
 * Runs a command by name: library_command finds the handler in a table and passes it the JSON
 * arguments and the rights. The library handlers each open a Library of their own, read their
 * arguments through library_args, call the module that does the work and turn its report into
 * JSON. The team handlers open no library and work from the memory configuration instead. Nothing
 * is caught here, so an error from any step reaches the caller in place of a result.
 */
#include "library/commands.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "library/catalogue.hpp"
#include "library/fetch.hpp"
#include "library/indexing.hpp"
#include "library/read_out.hpp"
#include "library/search.hpp"
#include "library/worker_sync.hpp"
#include "memory/settings/config.hpp"
#include "memory/settings/env_file.hpp"
#include "memory/stack/stack.hpp"
#include "memory/teamsync/worker_client.hpp"
#include "platform/error.hpp"
#include "platform/json/arguments.hpp"
#include "platform/named_table.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::library {

namespace {

constexpr size_t kDefaultHits = 10;
constexpr size_t kMaxHits = 50;

// Texts are trimmed, and one left empty is missing; a value of another kind counts as absent.
constexpr ArgumentRules kLibraryArguments{.missing = "`{key}` is required", .blank = BlankText::trimmed};

Arguments library_args(const Json& args) { return Arguments(args, kLibraryArguments); }

// Only a leading "~/" is expanded: with HOME=/home/me, "~/docs" becomes "/home/me/docs", while "~"
// alone and "~name/docs" stay as they are. The path also stays as given when HOME is unset or is
// not UTF-8.
std::string expand_home(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (path.rfind("~/", 0) != 0 || !home || !is_utf8(home)) return path;
  return fmt::format("{}/{}", home, path.substr(2));
}

// JSON strings must be UTF-8, so a path in another encoding is refused here, before it can break
// the writing of the result.
std::string path_json(const std::filesystem::path& p) {
  std::string text = p.string();
  if (!is_utf8(text)) throw Error("path contains invalid UTF-8 characters");
  return text;
}

Json push_library_json(Library& lib) { return push_report_json(push_library(lib)); }
Json pull_library_json(Library& lib, const CollectionRights& rights) {
  return sync_report_json(pull_library(lib, rights));
}

// Null tells the caller that no push was tried because the team id, worker URL or token is not
// set, as opposed to a push that had nothing to send.
Json pushed_if_configured(Library& lib) {
  if (!team_worker_configured(lib)) return nullptr;
  return push_library_json(lib);
}

Json add_report_json(const AddReport& r) {
  return Json{{"collection", r.collection}, {"files", r.files},   {"bytes", r.bytes},
              {"newly_indexed", r.newly_indexed}, {"chunks", r.chunks}, {"skipped", r.skipped}};
}

// A collection without a source still gets the key, with null, so a reader can count on the same
// keys in every entry.
Json summary_json(const CollectionSummary& s) {
  return Json{{"id", s.id},       {"title", s.title}, {"author", s.author},
              {"updated_at", s.updated_at}, {"files", s.files}, {"bytes", s.bytes},
              {"source", s.source ? Json(*s.source) : Json(nullptr)}, {"pending", s.pending}};
}

Json hit_json(const LibraryHit& h) {
  return Json{{"collection", h.collection}, {"path", h.path},       {"start_line", h.start_line},
              {"end_line", h.end_line},     {"snippet", h.snippet}, {"score", static_cast<double>(h.score)}};
}

// The arguments are all read before add_folder, so a missing path changes nothing. The push comes
// after the folder is in the library: if it throws, the command fails but the folder has already
// been added.
Json library_add(const Json& json_args, const CollectionRights&) {
  Library lib = library_api_helper();
  const Arguments args = library_args(json_args);
  const std::string path = expand_home(args.text("path"));
  auto id = args.optional_text("id");
  auto title = args.optional_text("title");
  auto team = args.optional_text("team");
  AddReport added = add_folder(lib, path, id, title, team);
  Json pushed = pushed_if_configured(lib);
  return Json{{"added", add_report_json(added)}, {"pushed", pushed}};
}

Json library_remove(const Json& args, const CollectionRights&) {
  Library lib = library_api_helper();
  const std::string id = library_args(args).text("id");
  const Removal removal = remove_collection(lib, id);
  Json pushed = pushed_if_configured(lib);
  Json result{{"pushed", pushed}, {"removed", id}};
  // Unlike `source` in a summary, this key is left out when there is no value, so callers must
  // test for its presence.
  if (removal.stays_with) result["stays_with"] = *removal.stays_with;
  return result;
}

Json library_list(const Json&, const CollectionRights&) {
  Library lib = library_api_helper();
  Json collections = Json::array();
  for (const auto& s : collection_summaries(lib)) collections.push_back(summary_json(s));
  return Json{{"chunks", chunk_count(lib)}, {"collections", collections}, {"home", path_json(lib.home)}};
}

// The push runs first, and if it throws nothing is pulled. There is no check for a configured
// worker as in pushed_if_configured, because syncing was asked for by name. Of all the handlers,
// this is the one that puts `rights` to use, in the pull.
Json library_sync(const Json&, const CollectionRights& rights) {
  Library lib = library_api_helper();
  Json pushed = push_library_json(lib);
  Json synced = pull_library_json(lib, rights);
  return Json{{"pushed", pushed}, {"synced", synced}};
}

Json library_search(const Json& json_args, const CollectionRights&) {
  Library lib = library_api_helper();
  const Arguments args = library_args(json_args);
  // An absent limit gives 10, 0 becomes 1 and 500 becomes 50, so search_library gets a value from
  // 1 to 50.
  const size_t limit = std::clamp<uint64_t>(args.optional_count<uint64_t>("limit").value_or(kDefaultHits), 1, kMaxHits);
  const std::string query = args.text("query");
  auto collection = args.optional_text("collection");
  Json hits = Json::array();
  for (const auto& h : search_library(lib, query, limit, collection)) hits.push_back(hit_json(h));
  return Json{{"hits", hits}};
}

Json library_read(const Json& json_args, const CollectionRights&) {
  Library lib = library_api_helper();
  const Arguments args = library_args(json_args);
  const std::string collection = args.text("collection");
  const std::string path = args.text("path");
  // Absent line numbers are passed on as absent, leaving the default range to read_library_file.
  // The range in the answer is taken from its result, not from the request, so the two may differ.
  ReadResult r = read_library_file(lib, collection, path, args.optional_count<uint64_t>("start_line"),
                                   args.optional_count<uint64_t>("end_line"));
  return Json{{"collection", r.collection}, {"path", r.path},           {"start_line", r.start_line},
              {"end_line", r.end_line},     {"total_lines", r.total_lines}, {"text", r.text}};
}

Json library_pull(const Json& json_args, const CollectionRights&) {
  Library lib = library_api_helper();
  const Arguments args = library_args(json_args);
  const std::string dest = expand_home(args.text("dest"));
  const std::string collection = args.text("collection");
  auto subdir = args.optional_text("subdir");
  PullReport r = pull_to_folder(lib, collection, dest, subdir);
  if (!is_utf8(r.dest)) throw Error("path contains invalid UTF-8 characters");
  return Json{{"dest", r.dest}, {"written", r.written}, {"unchanged", r.unchanged},
              {"bytes_downloaded", r.bytes_downloaded}};
}

// Uses neither of its parameters; team_set relies on this when it calls it with null arguments.
Json team_get(const Json&, const CollectionRights&) {
  auto cfg = memory::settings::load_memory_config();
  return Json{{"env_file", path_json(cfg.env_path)}, {"settings", memory::settings::team_settings(cfg.env_path)}};
}

bool is_secret_key(std::string_view key) {
  return key == "LLM_API_KEY" || key == "EMBEDDER_API_KEY" || key == "QB_MEMORY_TOKEN";
}

// All values are gathered and checked before the first write, so a refused worker URL leaves the
// files as they were. A value that is not a string counts as blank. With {"LLM_API_KEY": " ",
// "QB_MEMORY_WORKER_URL": ""} the key is skipped and the URL goes on as an empty pair, unchecked.
// The answer comes from team_get, which loads the configuration again, so it shows what is now
// stored and not what was sent.
Json team_set(const Json& args, const CollectionRights& rights) {
  auto cfg = memory::settings::load_memory_config();
  const Json& values = library_args(args).object("values");
  memory::settings::EnvPairs pairs;
  for (const auto& [key, value] : values.items()) {  // nlohmann objects iterate in key order
    std::string text = value.is_string() ? std::string(trim_white_space(value.get_ref<const std::string&>())) : "";
    if (is_secret_key(key) && text.empty()) continue;  // a blank secret keeps the stored one
    if (key == "QB_MEMORY_WORKER_URL" && !text.empty()) memory::teamsync::check_worker_url(text);
    // Both ids are stored in slug form. team_member_add slugs its user in the same way, so that a
    // member's id matches the one set on that member's device.
    if (key == "QB_TEAM_ID" || key == "QB_USER_ID") text = memory::settings::slug(text);
    pairs.emplace_back(key, std::move(text));
  }
  memory::stack::write_stack_files(cfg);
  memory::settings::set_team_setting(cfg.env_path, pairs);
  return team_get(nullptr, rights);
}

// Built anew for each command from the configuration, so no client is kept that could hold
// settings from before a team_set.
memory::teamsync::WorkerClient worker_client() {
  return memory::teamsync::worker_settings(memory::settings::load_memory_config());
}

Json team_whoami(const Json&, const CollectionRights&) { return memory::teamsync::worker_whoami(worker_client()); }

Json team_members(const Json&, const CollectionRights&) { return memory::teamsync::worker_members(worker_client()); }

Json team_member_add(const Json& json_args, const CollectionRights&) {
  const Arguments args = library_args(json_args);
  const bool admin = args.flag("admin");
  const auto client = worker_client();
  return memory::teamsync::worker_add_member(client, memory::settings::slug(args.text("user")), admin);
}

// The user is passed on as given apart from trimming, without the slug step that adding a member
// applies.
Json team_member_remove(const Json& args, const CollectionRights&) {
  const auto client = worker_client();
  return memory::teamsync::worker_remove_member(client, library_args(args).text("user"));
}

using Command = Json (*)(const Json& args, const CollectionRights& rights);

// The names are what callers pass to library_command. The table needs one function type, which is
// why handlers take both parameters even where they use neither; a new command needs a handler of
// this shape and a row here.
constexpr NamedEntry<Command> kCommands[] = {
    {"library_add", library_add},
    {"library_remove", library_remove},
    {"library_list", library_list},
    {"library_sync", library_sync},
    {"library_search", library_search},
    {"library_read", library_read},
    {"library_pull", library_pull},
    {"team_get", team_get},
    {"team_set", team_set},
    {"team_whoami", team_whoami},
    {"team_members", team_members},
    {"team_member_add", team_member_add},
    {"team_member_remove", team_member_remove},
};

}  // namespace

// The name must match a row of the table; otherwise the call fails before any library or
// configuration is opened.
Json library_command(std::string_view name, const Json& args, const CollectionRights& rights) {
  if (const Command* run = find_named(kCommands, name)) return (*run)(args, rights);
  fail("unknown team command `{}`", name);
}

}  // namespace qb::library
