/*
 * Runs the library subcommands and prints their results as text. run_library_command picks a
 * handler by the variant's alternative; a handler packs its arguments into JSON, calls
 * library_command by name and reads the reply through member and the as_ helpers, so missing
 * fields need no separate checks. Strings from the reply are made printable before they are shown.
 * sync is the exception: without a complete cloud setup it syncs with teammates directly, which is
 * why the dispatcher takes the runtime. Uploads are reported through upload_summary_text.
 */
#include "cli/commands/library.hpp"

#include <variant>

#include "cli/commands/output.hpp"
#include "cli/commands/team_endpoint.hpp"
#include "library/commands.hpp"
#include "memory/settings/config.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/text.hpp"
#include "team/summary.hpp"

namespace qb::cli::commands {

namespace {

// Returns a shared null for a missing key or a non-object, so lookups can be chained. Otherwise
// the reference points into object, which must stay alive: handlers keep result in a named
// variable for this.
const Json& member(const Json& object, const char* key) {
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }
std::string as_json(const Json& value) { return dump_json(value); }
// A non-negative whole number (however the reader stored it); anything else is 0.
uint64_t as_count(const Json& value) {
  // The JSON library stores signed and unsigned integers as different kinds, so both are checked;
  // -3, 2.5 and "7" give 0.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return 0;
}
// In whole KB, rounded down.
uint64_t as_kb(const Json& value) { return as_count(value) / 1024; }

// An absent option becomes JSON null, so its key is still sent with the request.
Json optional_json(const Opt<std::string>& value) { return value ? Json(*value) : Json(); }

// A path as text; "path contains invalid UTF-8 characters" when it is not.
std::string path_text(const Path& path) {
  std::string text = path.string();
  if (!is_utf8(text)) throw Error("path contains invalid UTF-8 characters");
  return text;
}

void add(const LibraryCommand::Add& args) {
  // Stays null when no team was asked for or pick_team finds none.
  Json team;
  if (args.team) {
    auto teams = load_team_context();
    if (auto id = team::pick_team(*teams, args.team)) team = *id;
  }
  // Printed with a lossy conversion because path_text, which throws on a path that is not UTF-8,
  // has not run yet.
  notef("Indexing {}…\n", utf8_lossy(args.path.string()));
  const std::string path = path_text(args.path);
  const Json result = library::library_command(
      "library_add",
      Json{{"path", path}, {"id", optional_json(args.id)}, {"title", optional_json(args.title)}, {"team", team}},
      collection_rights());
  const Json& added = member(result, "added");
  outf("Added {}: {} files, {} KB, {} newly indexed ({} chunks)\n", printable(as_text(member(added, "collection"))),
       as_json(member(added, "files")), as_kb(member(added, "bytes")), as_json(member(added, "newly_indexed")),
       as_json(member(added, "chunks")));
  const Json& skipped = member(added, "skipped");
  if (skipped.is_array()) {
    for (const Json& s : skipped) outf("  skipped {}\n", printable(as_text(s)));
  }
  out(upload_summary_text(member(result, "pushed")));
}

void list() {
  const Json result = library::library_command("library_list", Json::object(), collection_rights());
  const Json& collections = member(result, "collections");
  if (collections.is_array()) {
    for (const Json& c : collections) {
      const Json& pending = member(c, "pending");
      // Padding comes after printable, so widths are measured on the text really shown. The upload
      // mark needs a boolean true; a missing pending field prints nothing.
      outf("{} {} files {} KB  by {} {}{}\n", pad_right(printable(as_text(member(c, "id"))), 24),
           pad_left(as_json(member(c, "files")), 5), pad_left(std::to_string(as_kb(member(c, "bytes"))), 8),
           pad_right(printable(as_text(member(c, "author"))), 10), printable(as_text(member(c, "title"))),
           pending.is_boolean() && pending.get<bool>() ? "  (not uploaded yet)" : "");
    }
  }
  outf("{} chunk(s) searchable\n", as_json(member(result, "chunks")));
}

void sync_with_teammates(async::Runtime& runtime) {
  const std::vector<team::TeamOutcome> outcomes = block_on_runtime(runtime, run_team_sync(runtime));
  if (outcomes.empty()) out("No teammates to sync with yet.\n");
  bool all_synced = true;
  // Set to null only when there are no outcomes, and then the loop that dereferences it does not
  // run.
  const std::shared_ptr<team::Teams> teams = outcomes.empty() ? nullptr : load_team_context();
  for (const auto& o : outcomes) {
    // The teammate as `qb team sync` names them: by name, with the team's.
    const team::TeamSummary summary = team::team_summary(*teams, o.team);
    const std::string who = printable(team::member_name(summary, o.member)) + " (" + printable(summary.name) + ")";
    // The outcome holds either a report or an error text; the std::get in the else branch relies
    // on there being only these two.
    if (const auto* report = std::get_if<team::TeamSyncReport>(&o.outcome)) {
      outf("✓ {}: {} collection(s) updated{}\n", who, report->collections,
           report->library_error ? fmt::format(" (library: {})", printable(*report->library_error)) : "");
      // The library is what this command syncs: a teammate whose library part failed failed it.
      all_synced = all_synced && !report->library_error;
    } else {
      outf("✗ {}: {}\n", who, printable(std::get<std::string>(o.outcome)));
      all_synced = false;
    }
  }
  // Thrown after the loop, so one failed teammate does not hide the results of the others, whose
  // lines are already printed.
  if (!all_synced) throw ReportedFailure();
}

void sync(async::Runtime& runtime) {
  const memory::settings::MemoryConfig config = memory::settings::load_memory_config();
  // Cloud sync needs team id, worker URL and token together; if one is missing, teammates are
  // synced directly instead.
  if (!config.team_id || !config.worker_url || !config.token) {
    sync_with_teammates(runtime);
    return;
  }
  const Json result = library::library_command("library_sync", Json::object(), collection_rights());
  out(upload_summary_text(member(result, "pushed")));
  const Json& synced = member(result, "synced");
  outf("Synced: {} version(s) listed; updated {}; removed {}; {} index(es) downloaded\n",
       as_json(member(synced, "versions_seen")), as_json(member(synced, "collections_updated")),
       as_json(member(synced, "collections_removed")), as_json(member(synced, "indexes_downloaded")));
  const Json& errors = member(synced, "errors");
  if (errors.is_array()) {
    for (const Json& e : errors) outf("  error: {}\n", printable(as_text(e)));
  }
}

void search(const LibraryCommand::Search& args) {
  const Json result = library::library_command(
      "library_search", Json{{"query", args.query}, {"limit", args.count}, {"collection", optional_json(args.collection)}},
      collection_rights());
  const Json& hits = member(result, "hits");
  if (!hits.is_array()) return;
  for (const Json& hit : hits) {
    const Json& start = member(hit, "start_line");
    std::string range;
    // A missing or zero start line leaves the range out; start 12 and end 20 give ":12-20".
    if (as_count(start) > 0) {
      range = fmt::format(":{}-{}", as_count(start), as_json(member(hit, "end_line")));
    }
    outf("{}/{}{}\n", printable(as_text(member(hit, "collection"))), printable(as_text(member(hit, "path"))), range);
    const std::string snippet = as_text(member(hit, "snippet"));
    size_t shown = 0, at = 0;
    // Shows at most four snippet lines. at is the start of the next line, so a snippet ending in a
    // line feed prints no blank line after it.
    while (at < snippet.size() && shown < 4) {
      size_t end = snippet.find('\n', at);
      std::string_view line(snippet.data() + at, (end == std::string::npos ? snippet.size() : end) - at);
      if (line.ends_with('\r')) line.remove_suffix(1);
      outf("    {}\n", printable(line));
      ++shown;
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
}

void read(const LibraryCommand::Read& args) {
  // Without a usable range both ends are null and are still sent.
  auto [start, end] = line_range(args.lines);
  const Json result = library::library_command(
      "library_read", Json{{"collection", args.collection}, {"path", args.path}, {"start_line", start}, {"end_line", end}},
      collection_rights());
  outf("{}\n", printable_lines(as_text(member(result, "text"))));
}

void pull(const LibraryCommand::Pull& args) {
  // Converted before the call, so a destination that is not UTF-8 fails before anything is pulled.
  const std::string dest = path_text(args.dest);
  const Json result = library::library_command(
      "library_pull", Json{{"collection", args.collection}, {"dest", dest}, {"subdir", optional_json(args.subdir)}},
      collection_rights());
  outf("Wrote {} file(s) to {} ({} unchanged, {} KB downloaded)\n", as_json(member(result, "written")), dest,
       as_json(member(result, "unchanged")), as_kb(member(result, "bytes_downloaded")));
}

void remove(const LibraryCommand::Remove& args) {
  const Json result = library::library_command("library_remove", Json{{"id", args.id}}, collection_rights());
  const Json& stays_with = member(result, "stays_with");
  // A null stays_with means full removal; otherwise it names the author who keeps the collection.
  if (stays_with.is_null()) {
    outf("Removed {} from the library.\n", args.id);
    out(upload_summary_text(member(result, "pushed")));
    return;
  }
  outf("Removed {} here only: the collection stays with its author, {}, and comes back here if they change it.\n",
       args.id, printable(as_text(stays_with)));
  // The null test matters: upload_summary_text turns null into the message that sync is not
  // configured.
  if (!member(result, "pushed").is_null()) out(upload_summary_text(member(result, "pushed")));
}

}  // namespace

// Builds the text from whichever parts the reply has, so an empty object gives an empty string,
// while null stands for no configured sync.
std::string upload_summary_text(const Json& pushed) {
  if (pushed.is_null()) {
    return "Team library sync is not configured (qb team cloud set …); kept locally, uploaded once it is.\n";
  }
  std::string text;
  const Json& collections = member(pushed, "collections");
  if (collections.is_array()) {
    for (const Json& c : collections) text += fmt::format("Uploaded {}\n", printable(as_text(c)));
  }
  const uint64_t uploaded = as_count(member(pushed, "blobs_uploaded"));
  const uint64_t there = as_count(member(pushed, "blobs_already_there"));
  // With nothing uploaded and nothing already there, the counts line is skipped; 0 uploaded and 5
  // there still prints it.
  if (uploaded + there != 0) {
    text += fmt::format("  {} file(s) uploaded ({} KB), {} already in the team library, {} index(es)\n",
                        as_json(member(pushed, "blobs_uploaded")), as_kb(member(pushed, "bytes_uploaded")),
                        as_json(member(pushed, "blobs_already_there")), as_json(member(pushed, "indexes_uploaded")));
  }
  const Json& queued = member(pushed, "queued");
  if (queued.is_array()) {
    for (const Json& q : queued) text += fmt::format("Queued (offline?): {}\n", printable(as_text(q)));
  }
  return text;
}

std::pair<Json, Json> line_range(const std::optional<std::string>& lines) {
  if (!lines) return {Json(), Json()};
  // Without a colon there is no range, so "15" gives two nulls, as does an absent argument.
  const size_t colon = lines->find(':');
  if (colon == std::string::npos) return {Json(), Json()};
  auto end_of = [](std::string_view part) {
    auto n = parse_unsigned(part);
    return n ? Json(*n) : Json();
  };
  const std::string_view text(*lines);
  // "10:20" gives 10 and 20; a half that does not parse becomes null without affecting the other.
  return {end_of(text.substr(0, colon)), end_of(text.substr(colon + 1))};
}

// A variant holds one alternative at a time, so the order of the tests has no effect; only sync
// uses the runtime.
void run_library_command(const LibraryCommand& command, async::Runtime& runtime) {
  const auto& action = command.value;
  if (const auto* a = std::get_if<LibraryCommand::Add>(&action)) add(*a);
  else if (std::holds_alternative<LibraryCommand::List>(action)) list();
  else if (std::holds_alternative<LibraryCommand::Sync>(action)) sync(runtime);
  else if (const auto* s = std::get_if<LibraryCommand::Search>(&action)) search(*s);
  else if (const auto* r = std::get_if<LibraryCommand::Read>(&action)) read(*r);
  else if (const auto* p = std::get_if<LibraryCommand::Pull>(&action)) pull(*p);
  else if (const auto* r = std::get_if<LibraryCommand::Remove>(&action)) remove(*r);
}

}  // namespace qb::cli::commands
