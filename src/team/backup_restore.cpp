#include "team/backup_restore.hpp"

#include <fstream>
#include <optional>
#include <system_error>

#include "memory/summary/record_helpers.hpp"
#include "memory/teamsync/signing.hpp"
#include "platform/async/work_pool.hpp"
#include "platform/crypto/openssl_choice.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/unicode.hpp"
#include "team/append.hpp"
#include "team/backup.hpp"
#include "team/backup_file.hpp"
#include "team/backup_learnings.hpp"
#include "team/membership.hpp"
#include "team/merge.hpp"
#include "team/replay.hpp"

namespace qb::team {

namespace fs = std::filesystem;

namespace {

// A header line is some hundred bytes; a file whose first line feed is further off is no backup.
constexpr size_t kHeaderReadLimit = 1u << 20;

// The file's start up to and including the header line's line feed, or nothing.
std::optional<std::string> read_header_part(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string start;
  char chunk[4096];
  while (start.size() < kHeaderReadLimit) {
    in.read(chunk, sizeof chunk);
    const size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    const size_t from = start.size();
    start.append(chunk, got);
    const size_t line_feed = start.find('\n', std::max<size_t>(from, 6));
    if (line_feed != std::string::npos) {
      start.resize(line_feed + 1);
      return start;
    }
  }
  return start;  // no header line feed: the reader says so
}

bool matches(const fs::path& path, std::string_view team, std::string_view key_id) {
  const std::string ext = path.extension().string();
  if (ext != kBackupExtension && ext != kOldBackupExtension) return false;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto start = read_header_part(path);
  if (!start) return false;
  try {
    const BackupHeader header = read_backup_header_line(*start);
    return header.team == team && header.key == key_id;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) out.push_back(it->path());
  }
  return out;
}

// The team's log and its fold when this device is an active member of the team, otherwise nothing.
std::optional<FoldedLog> active_member_here(const Teams& teams, std::string_view team) {
  std::error_code ec;
  if (!fs::exists(team_file_path(teams, team), ec) || ec) return std::nullopt;
  TeamFile file;
  try {
    file = load_team(teams, team);
  } catch (const Error&) {
    return std::nullopt;  // a team file that does not read: the team is started again beside it
  }
  TeamState state = apply_log(file.log);
  if (!find_member(state, teams.id)) return std::nullopt;
  return FoldedLog{std::move(file.log), std::move(state)};
}

// The learnings a member of the old team signed, as new learnings of the new team: new ids, no
// signature yet (this device signs them when it shares them with the team).
size_t store_signed_learnings(const Teams& teams, const std::string& new_team, const TeamState& old_state,
                              const std::vector<memory::Episode>& episodes) {
  auto renewed = [&](size_t i) -> std::optional<memory::Episode> {
    const memory::Episode& old = episodes[i];
    if (!signed_by_member(old, old_state)) return std::nullopt;
    memory::Episode fresh = memory::new_episode(old.author, memory::Space::team, old.kind, old.project, old.text);
    auto [why, instead] = memory::summary::tidy_why_instead(old.why, old.instead);
    fresh = memory::teamsync::episode_with_reasons(std::move(fresh), std::move(why), std::move(instead));
    fresh.created_at = old.created_at;
    fresh.team = new_team;
    return fresh;
  };
  return store_learnings(teams, episodes.size(), renewed, false);
}

}  // namespace

fs::path find_backup(const fs::path& path, std::string_view team, std::string_view key_id) {
  std::error_code ec;
  if (fs::exists(path, ec) && !fs::is_directory(path, ec)) return path;
  std::vector<fs::path> folders{path};
  for (fs::path& sub : subfolders(path)) folders.push_back(std::move(sub));
  for (std::string_view named : {kBackupsFolder, kOldBackupsFolder}) {
    for (fs::path& sub : subfolders(path / named)) folders.push_back(std::move(sub));
  }
  std::optional<fs::path> best;
  for (const fs::path& folder : folders) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if ((!best || *best < it->path()) && matches(it->path(), team, key_id)) best = it->path();
    }
    ec.clear();
  }
  if (!best) fail("no backup for this team and key in {}", path.string());
  return *best;
}

RestoreOutcome restore_backup(const Teams& teams, std::string_view path, std::string_view recovery_key,
                              std::string_view member_name) {
  const RecoveryKey recovery = parse_recovery_key(recovery_key);
  // Whether this device is an active member is read (the team log folded, its signatures
  // checked) on the work pool while the backup is found and opened: both only read. Its answer,
  // or its error, is taken where the steps before it have passed; with no worker idle it is read
  // then, here.
  std::optional<FoldedLog> member_here;
  async::TaskGroup member_check;
  member_check.spawn([&] { member_here = active_member_here(teams, recovery.team); });
  const fs::path file = find_backup(expand_home(path), recovery.team, recovery.key_id);
  std::string bytes = read_file(file);
  // Every learning stored gets its learned event's id hashed on the checking threads. OpenSSL,
  // which hashes them faster, opens while the file is decrypted and read: opened by the first of
  // those threads instead, it held them all at the loader's lock, the storing thread too.
  open_openssl_ahead(bytes.size());
  Snapshot snapshot = open_backup(std::move(bytes), recovery);
  if (snapshot.team != recovery.team) throw Error("the backup is for another team");
  team_file_path(teams, recovery.team);  // "not a team id" before anything is written

  RestoreOutcome outcome;
  outcome.file = file;
  member_check.wait();
  if (const std::optional<FoldedLog>& folded = member_here) {
    // A backup adds nothing to a log that already holds its entries: the fold made above serves.
    auto [added, state] =
        merge_entries(teams, recovery.team, std::move(snapshot.entries), {}, teams.id, SenderCheck::none, &*folded);
    outcome.learnings = import_team_learnings(teams, recovery.team, state, std::move(snapshot.episodes));
    remember_backup_key(teams, recovery.team, recovery.key_id, recovery.key);
    outcome.team = recovery.team;
    outcome.name = state.name;
    return outcome;
  }
  if (trim_white_space(member_name).empty()) throw Error("say what your teammates should call you");
  // The old team's members, which only starting again needs: replaying 2,000 entries costs as
  // many signature checks.
  Log old_log{recovery.team, {}};
  check_member_log(old_log, std::move(snapshot.entries));
  const TeamState old_state = apply_log(old_log);
  const TeamSummary created = create_team(teams, snapshot.name, member_name);
  outcome.team = created.id;
  outcome.name = created.name;
  outcome.new_team = true;
  outcome.learnings = store_signed_learnings(teams, created.id, old_state, snapshot.episodes);
  return outcome;
}

void remember_backup_key(const Teams& teams, std::string_view team, std::string_view key_id, const BackupKey& key) {
  with_team_lock(teams, team, [&](TeamFile& file) { file.keys.try_emplace(std::string(key_id), key); });
}

}  // namespace qb::team
