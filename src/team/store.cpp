/*
 * Maps a team id to its JSON file and lock file, and reads, writes and locks them. Paths come from
 * team_file_path, so text that is no team id is refused before a file is read, written or locked.
 * A change takes lock_team first, then load_team with the bytes kept, then save_team_if_changed
 * with those same bytes, which is how an unchanged file is recognised. The load and save functions
 * take no lock themselves, so that order is up to the caller.
 */
#include "team/store.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/data_dir.hpp"
#include "library/library_home.hpp"
#include "platform/error.hpp"
#include "sync/device_key.hpp"
#include "team/refusal.hpp"

namespace qb::team {

namespace fs = std::filesystem;

namespace {

// Team files hold backup keys.
constexpr fs::perms kTeamFileMode = fs::perms::owner_read | fs::perms::owner_write;

bool is_hex_run(std::string_view text, size_t from, size_t count) {
  // The length is checked before the loop, so a text that is too short gives false instead of an
  // index past its end.
  if (from + count > text.size()) return false;
  for (size_t k = from; k < from + count; ++k)
    if (!std::isxdigit(static_cast<unsigned char>(text[k]))) return false;
  return true;
}

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  size_t at = 0;
  // The groups add up to 32 digits, and a hyphen stands before each group but the first, at 8, 13,
  // 18 and 23. The size check above makes all these indexes valid: 32 + 4 = 36.
  for (size_t group : {8, 4, 4, 4, 12}) {
    if (at > 0) {
      if (text[at] != '-') return false;
      ++at;
    }
    if (!is_hex_run(text, at, group)) return false;
    at += group;
  }
  return true;
}

}  // namespace

std::string debug_text(const Teams& teams) { return fmt::format("Teams {{ id: \"{}\", .. }}", teams.id); }

std::shared_ptr<Teams> open_teams(const fs::path& data_dir, const fs::path& ledger_file) {
  auto teams = std::make_shared<Teams>();
  teams->key = sync::load_device_key_in(data_dir);
  teams->teams_dir = data_dir / "teams";
  core::create_folders(teams->teams_dir);
  // Set on each open, not only when the folder is new, so a folder that already existed with a
  // wider mode is narrowed too.
  fs::permissions(teams->teams_dir, fs::perms::owner_all);
  teams->ledger_file = ledger_file;
  teams->library_home = library::library_home(data_dir);
  // The id is the text of the device's own public key; team_summary compares it with member ids to
  // find this device.
  teams->id = teams->key.public_key().to_string();
  return teams;
}

bool is_team_id(std::string_view text) {
  if (text.size() == 32) return is_hex_run(text, 0, 32);
  if (text.size() == 36) return is_hyphenated_uuid(text);
  // 38 is the 36 characters of the hyphenated form plus two braces; below, 45 is the 9 of the
  // prefix plus 36.
  if (text.size() == 38) return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
  if (text.size() == 45) return text.substr(0, 9) == "urn:uuid:" && is_hyphenated_uuid(text.substr(9));
  return false;
}

fs::path team_file_path(const Teams& teams, std::string_view id) {
  // An accepted id has no slash and no dot, so the file lands directly in teams_dir and ".json" is
  // its only extension, which lock_team relies on when it swaps it.
  if (!is_team_id(id)) throw Refusal("not a team id");
  return teams.teams_dir / fmt::format("{}.json", id);
}

TeamFile load_team(const Teams& teams, std::string_view id) {
  std::string bytes;
  return load_team(teams, id, bytes);
}

TeamFile load_team(const Teams& teams, std::string_view id, std::string& bytes) {
  // Outside the try, so a refused id keeps its own message and is not reported as a team that is
  // absent.
  const fs::path path = team_file_path(teams, id);
  try {
    bytes = read_file(path);
  } catch (const Error& e) {
    // The system's own words under ours.
    Error out(e.causes().empty() ? e.message() : e.causes().back());
    out.context(fmt::format("no team {} on this device", id));
    throw out;
  }
  try {
    return read_team_file(bytes);
  } catch (Error& e) {
    // The context is added to the caught error itself, and the bare throw passes that same object
    // on.
    e.context(fmt::format("{} is damaged", path.string()));
    throw;
  }
}

void save_team(const Teams& teams, std::string_view id, const TeamFile& file) {
  write_file_atomic(team_file_path(teams, id), write_team_file(file), kTeamFileMode);
}

void save_team_if_changed(const Teams& teams, std::string_view id, const TeamFile& file, std::string_view loaded) {
  const fs::path path = team_file_path(teams, id);
  const std::string bytes = write_team_file(file);
  std::error_code ec;
  // symlink_status does not follow links, so a link at this path is not a regular file and leads
  // to a write even when the bytes match. The same goes for a file with mode 0644 or one whose
  // status can't be read.
  const fs::file_status now = fs::symlink_status(path, ec);
  if (bytes == loaded && !ec && now.type() == fs::file_type::regular && now.permissions() == kTeamFileMode) return;
  write_file_atomic(path, bytes, kTeamFileMode);
}

LockFile lock_team(const Teams& teams, std::string_view id) {
  fs::path path = team_file_path(teams, id);
  path.replace_extension("lock");
  try {
    // With the default wait of 5 seconds and a try every 20 ms, that is about 250 tries before the
    // team counts as busy.
    return LockFile::lock(path, std::chrono::milliseconds(20), teams.lock_wait, std::string(kTeamBusy));
  } catch (const Error& e) {
    // Busy is the one failure a teammate may be told as it stands: its text is lock()'s own.
    if (e.message() == kTeamBusy && e.causes().empty()) throw Refusal(e);
    throw;
  }
}

std::optional<Error> cant_use_error(const std::optional<std::string>& error, const fs::path& dir) {
  if (!error) return std::nullopt;
  Error out(*error);
  out.context(fmt::format("can't use {}", dir.string()));
  return out;
}

}  // namespace qb::team
