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
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::library {

namespace {

constexpr size_t kDefaultHits = 10;
constexpr size_t kMaxHits = 50;

const Json* arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> optional_text_arg(const Json& args, std::string_view key) {
  const Json* v = arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string text(trim_white_space(v->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string required_text_arg(const Json& args, std::string_view key) {
  auto text = optional_text_arg(args, key);
  if (!text) fail("`{}` is required", key);
  return *text;
}

std::optional<uint64_t> optional_count_arg(const Json& args, std::string_view key) {
  const Json* v = arg(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

std::string expand_home(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (path.rfind("~/", 0) != 0 || !home || !is_utf8(home)) return path;
  return fmt::format("{}/{}", home, path.substr(2));
}

std::string path_json(const std::filesystem::path& p) {
  std::string text = p.string();
  if (!is_utf8(text)) throw Error("path contains invalid UTF-8 characters");
  return text;
}

Json push_library_json(Library& lib) { return push_report_json(push_library(lib)); }
Json pull_library_json(Library& lib) { return sync_report_json(pull_library(lib)); }

Json pushed_if_configured(Library& lib) {
  if (!team_worker_configured(lib)) return nullptr;
  return push_library_json(lib);
}

Json add_report_json(const AddReport& r) {
  return Json{{"collection", r.collection}, {"files", r.files},   {"bytes", r.bytes},
              {"newly_indexed", r.newly_indexed}, {"chunks", r.chunks}, {"skipped", r.skipped}};
}

Json summary_json(const CollectionSummary& s) {
  return Json{{"id", s.id},       {"title", s.title}, {"author", s.author},
              {"updated_at", s.updated_at}, {"files", s.files}, {"bytes", s.bytes},
              {"source", s.source ? Json(*s.source) : Json(nullptr)}, {"pending", s.pending}};
}

Json hit_json(const LibraryHit& h) {
  return Json{{"collection", h.collection}, {"path", h.path},       {"start_line", h.start_line},
              {"end_line", h.end_line},     {"snippet", h.snippet}, {"score", static_cast<double>(h.score)}};
}

Json library_add(const Json& args) {
  Library lib = library_api_helper();
  const std::string path = expand_home(required_text_arg(args, "path"));
  auto id = optional_text_arg(args, "id");
  auto title = optional_text_arg(args, "title");
  auto team = optional_text_arg(args, "team");
  AddReport added = add_folder(lib, path, id, title, team);
  Json pushed = pushed_if_configured(lib);
  return Json{{"added", add_report_json(added)}, {"pushed", pushed}};
}

Json library_remove(const Json& args) {
  Library lib = library_api_helper();
  const std::string id = required_text_arg(args, "id");
  remove_collection(lib, id);
  Json pushed = pushed_if_configured(lib);
  return Json{{"pushed", pushed}, {"removed", id}};
}

Json library_list(const Json&) {
  Library lib = library_api_helper();
  Json collections = Json::array();
  for (const auto& s : collection_summaries(lib)) collections.push_back(summary_json(s));
  return Json{{"chunks", chunk_count(lib)}, {"collections", collections}, {"home", path_json(lib.home)}};
}

Json library_sync(const Json&) {
  Library lib = library_api_helper();
  Json pushed = push_library_json(lib);
  Json synced = pull_library_json(lib);
  return Json{{"pushed", pushed}, {"synced", synced}};
}

Json library_search(const Json& args) {
  Library lib = library_api_helper();
  const size_t limit = std::clamp<uint64_t>(optional_count_arg(args, "limit").value_or(kDefaultHits), 1, kMaxHits);
  const std::string query = required_text_arg(args, "query");
  auto collection = optional_text_arg(args, "collection");
  Json hits = Json::array();
  for (const auto& h : search_library(lib, query, limit, collection)) hits.push_back(hit_json(h));
  return Json{{"hits", hits}};
}

Json library_read(const Json& args) {
  Library lib = library_api_helper();
  auto collection = optional_text_arg(args, "collection");
  if (!collection) throw Error("`collection` is required");
  const std::string path = required_text_arg(args, "path");
  ReadResult r = read_library_file(lib, *collection, path, optional_count_arg(args, "start_line"),
                                   optional_count_arg(args, "end_line"));
  return Json{{"collection", r.collection}, {"path", r.path},           {"start_line", r.start_line},
              {"end_line", r.end_line},     {"total_lines", r.total_lines}, {"text", r.text}};
}

Json library_pull(const Json& args) {
  Library lib = library_api_helper();
  const std::string dest = expand_home(required_text_arg(args, "dest"));
  const std::string collection = required_text_arg(args, "collection");
  auto subdir = optional_text_arg(args, "subdir");
  PullReport r = pull_to_folder(lib, collection, dest, subdir);
  if (!is_utf8(r.dest)) throw Error("path contains invalid UTF-8 characters");
  return Json{{"dest", r.dest}, {"written", r.written}, {"unchanged", r.unchanged},
              {"bytes_downloaded", r.bytes_downloaded}};
}

Json team_get(const Json&) {
  auto cfg = memory::settings::load_memory_config();
  return Json{{"env_file", path_json(cfg.env_path)}, {"settings", memory::settings::team_settings(cfg.env_path)}};
}

bool is_secret_key(std::string_view key) {
  return key == "LLM_API_KEY" || key == "EMBEDDER_API_KEY" || key == "QB_MEMORY_TOKEN";
}

Json team_set(const Json& args) {
  auto cfg = memory::settings::load_memory_config();
  const Json* values = arg(args, "values");
  if (!values || !values->is_object()) throw Error("`values` is required");
  memory::settings::EnvPairs pairs;
  for (const auto& [key, value] : values->items()) {  // nlohmann objects iterate in key order
    std::string text = value.is_string() ? std::string(trim_white_space(value.get_ref<const std::string&>())) : "";
    if (is_secret_key(key) && text.empty()) continue;  // a blank secret keeps the stored one
    if (key == "QB_MEMORY_WORKER_URL" && !text.empty()) memory::teamsync::check_worker_url(text);
    if (key == "QB_TEAM_ID" || key == "QB_USER_ID") text = memory::settings::slug(text);
    pairs.emplace_back(key, std::move(text));
  }
  memory::stack::write_stack_files(cfg);
  memory::settings::set_team_setting(cfg.env_path, pairs);
  return team_get(nullptr);
}

Json team_worker_command(std::string_view name, const Json& args) {
  if (name == "team_member_add") {
    const Json* admin_arg = arg(args, "admin");
    const bool admin = admin_arg && admin_arg->is_boolean() && admin_arg->get<bool>();
    const auto client = memory::teamsync::worker_settings(memory::settings::load_memory_config());
    return memory::teamsync::worker_add_member(client, memory::settings::slug(required_text_arg(args, "user")), admin);
  }
  const auto client = memory::teamsync::worker_settings(memory::settings::load_memory_config());
  if (name == "team_whoami") return memory::teamsync::worker_whoami(client);
  if (name == "team_members") return memory::teamsync::worker_members(client);
  return memory::teamsync::worker_remove_member(client, required_text_arg(args, "user"));
}

}  // namespace

Json library_command(std::string_view name, const Json& args) {
  if (name == "library_add") return library_add(args);
  if (name == "library_remove") return library_remove(args);
  if (name == "library_list") return library_list(args);
  if (name == "library_sync") return library_sync(args);
  if (name == "library_search") return library_search(args);
  if (name == "library_read") return library_read(args);
  if (name == "library_pull") return library_pull(args);
  if (name == "team_get") return team_get(args);
  if (name == "team_set") return team_set(args);
  for (std::string_view worker : {"team_whoami", "team_members", "team_member_add", "team_member_remove"})
    if (name == worker) return team_worker_command(name, args);
  fail("unknown team command `{}`", name);
}

}  // namespace qb::library
