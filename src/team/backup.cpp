#include "team/backup.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "core/data_dir.hpp"
#include "memory/ledger/ledger.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/unicode.hpp"
#include "platform/time.hpp"
#include "team/backup_file.hpp"
#include "team/backup_learnings.hpp"
#include "team/learnings.hpp"
#include "team/membership.hpp"
#include "team/replay.hpp"
#include "team/signatures.hpp"
#include "team/summary.hpp"

namespace qb::team {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStaleKey =
    "the team's backup key must be renewed by an admin: a member has left since it was made";

// "20250314T093015.123Z": names of one device sort in time order.
std::string backup_file_stamp() {
  std::string text = time_text(qb::now(), 'T', TimeDigits::millis, "Z");
  std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
  return text;
}

std::string device_prefix(const Teams& teams) { return teams.id.substr(0, 8); }

// What backing up needs of a replayed log. The replay checks every entry's signature, the bulk
// of a due check that finds nothing new; the sync loop runs that check after every pass, so the
// facts are kept per team for as long as its log stays byte for byte the same.
struct LogFacts {
  std::string name;
  std::set<std::string> active;      // member ids with an active record
  std::set<std::string> admins;      // of those, the admins: the signers of backup keys
  std::vector<std::string> formers;  // sorted, unique
};

uint64_t log_fingerprint(const Log& log) {
  std::string text = log.team;
  for (const Entry& e : log.entries) text += entry_text(e, JsonLayout::compact);
  return siphash13(text);
}

std::shared_ptr<const LogFacts> log_facts(const Log& log) {
  static std::mutex mutex;
  static std::map<std::string, std::pair<uint64_t, std::shared_ptr<const LogFacts>>> memo;
  const uint64_t fingerprint = log_fingerprint(log);
  {
    std::lock_guard lock(mutex);
    auto it = memo.find(log.team);
    if (it != memo.end() && it->second.first == fingerprint) return it->second.second;
  }
  const TeamState state = apply_log(log);
  auto facts = std::make_shared<LogFacts>();
  facts->name = state.name;
  facts->admins = admin_ids(state);
  for (const Member& m : state.members) {
    if (!m.removed_at) facts->active.insert(m.id);
  }
  for (const Member& m : state.members) {
    if (m.removed_at && !facts->active.contains(m.id)) facts->formers.push_back(m.id);
  }
  std::sort(facts->formers.begin(), facts->formers.end());
  facts->formers.erase(std::unique(facts->formers.begin(), facts->formers.end()), facts->formers.end());
  std::lock_guard lock(mutex);
  memo[log.team] = {fingerprint, facts};
  return facts;
}

// Whether `key` keeps every former member out.
bool excludes_formers(const BackupKey& key, const LogFacts& facts) {
  return std::all_of(facts.formers.begin(), facts.formers.end(), [&](const std::string& id) {
    return std::find(key.excludes.begin(), key.excludes.end(), id) != key.excludes.end();
  });
}

// Whether this device must add a key: it is an active admin (only an admin's key is trusted) and
// the current key is missing or does not exclude every former member.
bool needs_new_key(const Teams& teams, std::string_view team, const TeamFile& file, const LogFacts& facts) {
  if (!facts.admins.contains(teams.id)) return false;
  const auto current = current_key(team, file.keys, facts.admins);
  return !current || !excludes_formers(current->second, facts);
}

// Under the team lock: the key of the next generation, signed, when the file read there still
// needs one.
void add_backup_key(const Teams& teams, std::string_view team) {
  LockFile lock = lock_team(teams, team);
  TeamFile file = load_team(teams, team);
  const auto facts = log_facts(file.log);
  if (!needs_new_key(teams, team, file, *facts)) return;
  const std::string id = uuid_v4();
  BackupKey key = random_key(facts->formers, next_key_generation(team, file.keys, facts->admins));
  sign_backup_key(key, teams.key, team, id);
  file.keys.emplace(id, std::move(key));
  save_team(teams, team, file);
}

// The team file, with a new key first when this device's copy needs one.
TeamFile file_with_current_key(const Teams& teams, std::string_view team) {
  TeamFile file = load_team(teams, team);
  if (!needs_new_key(teams, team, file, *log_facts(file.log))) return file;
  add_backup_key(teams, team);
  return load_team(teams, team);
}

// Each device prunes only its own files; other devices' files and other names stay. Temporary
// files of its own backups that a killed writer left go too; one still being written stays.
void keep_newest_own_files(const fs::path& folder, std::string_view prefix) {
  remove_stale_temporaries(folder, [&](std::string_view name) { return is_own_backup_file(fs::path(name), prefix); });
  std::vector<fs::path> own;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (is_own_backup_file(entry.path(), prefix)) own.push_back(entry.path());
  }
  if (own.size() <= kBackupsKept) return;
  std::sort(own.begin(), own.end());
  std::error_code ignored;
  for (size_t i = 0; i + kBackupsKept < own.size(); ++i) fs::remove(own[i], ignored);
}

// The outcome of an attempt into the team's backup settings, if backup is still on there.
void record_backup_status(const Teams& teams, std::string_view team, const BackupOutcome& outcome) {
  LockFile lock = lock_team(teams, team);
  TeamFile file = load_team(teams, team);
  if (!file.backup) return;
  const BackupConf before = *file.backup;
  if (std::holds_alternative<BackupWritten>(outcome)) {
    file.backup->last_at = now_rfc3339();
    file.backup->last_error.reset();
  } else if (std::holds_alternative<BackupUnchanged>(outcome)) {
    file.backup->last_error.reset();
  } else {
    file.backup->last_error = std::get<BackupFailed>(outcome).error;
  }
  // A due check that finds nothing new mostly changes nothing: no write then.
  if (*file.backup != before) save_team(teams, team, file);
}

void record_backup_digest(const Teams& teams, std::string_view team, const std::string& digest) {
  with_team_lock(teams, team, [&](TeamFile& file) {
    if (file.backup) file.backup->last_digest = digest;
  });
}

// The ids of the team's signed learnings, listed again only when the ledger changed since.
std::vector<std::string> backup_learning_ids(const Teams& teams, std::string_view team, memory::ledger::Ledger& ledger) {
  const std::optional<int64_t> version = ledger_version(teams);
  const std::string key(team);
  if (version) {
    std::lock_guard lock(teams.cache_mutex);
    auto it = teams.backup_ids.find(key);
    if (it != teams.backup_ids.end() && it->second.first == *version) return it->second.second;
  }
  std::vector<std::string> ids = team_backup_learning_ids(ledger, team);
  if (version) {
    std::lock_guard lock(teams.cache_mutex);
    teams.backup_ids[key] = {*version, ids};
  }
  return ids;
}

// Steps of one attempt after backup was found on; every throw here is recorded by the caller.
std::optional<fs::path> write_backup(const Teams& teams, std::string_view team, const TeamFile& file, bool force) {
  const auto facts = log_facts(file.log);
  const std::string& name = facts->name;
  const auto key = current_key(team, file.keys, facts->admins);
  if (!key) throw Error("the team has no backup key");
  if (!excludes_formers(key->second, *facts)) throw Error(std::string(kStaleKey));
  // The learnings this device shares with the team, its own claimed and signed first: what a
  // sync would offer.
  memory::ledger::Ledger ledger = memory::ledger::open_ledger(teams.ledger_file);
  if (facts->active.contains(teams.id)) claim_own_learnings(teams, team, ledger);
  std::vector<std::string> ids = backup_learning_ids(teams, team, ledger);
  ids.reserve(ids.size() + file.log.entries.size());
  for (const Entry& e : file.log.entries) ids.push_back(e.id);
  const std::string digest = backup_digest(std::move(ids), key->first);
  if (!force && file.backup->last_digest == digest) return std::nullopt;
  std::vector<memory::Episode> learnings = team_backup_learnings(ledger, team);

  Snapshot snapshot{std::string(team), name, file.log.entries, std::move(learnings)};
  const std::string bytes = seal_backup(snapshot, key->first, key->second);
  snapshot = {};

  const fs::path folder = fs::path(file.backup->dir) / kBackupsFolder / backup_folder_name(name, team);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw os_error(ec.value(), fmt::format("creating {}", folder.string()));
  const std::string prefix = device_prefix(teams);
  const fs::path path = folder / (backup_file_stamp() + "-" + prefix + std::string(kBackupExtension));
  write_file_atomic(path, bytes);
  with_context(fmt::format("listing {}", folder.string()), [&] { keep_newest_own_files(folder, prefix); });
  record_backup_digest(teams, team, digest);
  return path;
}

}  // namespace

fs::path expand_home(std::string_view text) {
  if (text.size() >= 2 && text.starts_with("~/")) {
    if (auto home = core::home_dir()) return text.size() == 2 ? *home : *home / text.substr(2);
  }
  return fs::path(text);
}

std::string backup_folder_name(std::string_view name, std::string_view id) {
  std::string slug;
  for (size_t i = 0; i < name.size();) {
    const size_t at = i;
    const char32_t c = next_char(name, i);
    if (c == U'_' || is_alphanumeric(c)) slug.append(name.substr(at, i - at));
    else slug.push_back('-');
  }
  const size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return slug + "-" + std::string(id.substr(0, 8));
}

std::vector<std::string> former_members(const Log& log) { return log_facts(log)->formers; }

void set_backup_dir(const Teams& teams, std::string_view team, const std::optional<std::string>& dir) {
  const TeamSummary summary = team_summary(teams, team);
  if (!summary.role) throw Error("this device is no longer in the team");
  std::optional<BackupConf> conf;
  if (dir) {
    const fs::path folder = expand_home(*dir);
    if (!folder.is_absolute())
      throw Error("choose a full folder path, like ~/Dropbox/Backups");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw *cant_use_error(os_error_text(ec.value()), folder);
    conf = BackupConf{folder.string(), std::nullopt, std::nullopt, std::nullopt};
  }
  with_team_lock(teams, team, [&](TeamFile& file) { file.backup = conf; });
}

void ensure_backup_key(const Teams& teams, std::string_view team) { file_with_current_key(teams, team); }

std::string team_backup_key(const Teams& teams, std::string_view team) {
  ensure_backup_key(teams, team);
  const TeamFile file = load_team(teams, team);
  const auto key = current_key(team, file.keys, log_facts(file.log)->admins);
  if (!key) throw Error("the team has no backup key");
  return recovery_key_text(team, key->first, key->second);
}

std::optional<fs::path> backup_now(const Teams& teams, std::string_view team, bool force) {
  // At the generation limit the stale key must not seal: the refusal is this attempt's outcome.
  std::optional<Error> key_refused;
  TeamFile file;
  try {
    file = file_with_current_key(teams, team);
  } catch (const GenerationLimit& e) {
    key_refused = e;
    file = load_team(teams, team);
  }
  if (!file.backup) throw Error("backup is off for this team");

  std::optional<fs::path> written;
  try {
    if (key_refused) throw *key_refused;
    written = write_backup(teams, team, file, force);
  } catch (const std::exception& e) {
    record_backup_status(teams, team, BackupFailed{chain_text(e)});
    throw;
  }
  record_backup_status(teams, team, written ? BackupOutcome{BackupWritten{*written}} : BackupOutcome{BackupUnchanged{}});
  return written;
}

std::vector<std::pair<std::string, BackupOutcome>> backup_if_due(const Teams& teams) {
  std::vector<std::pair<std::string, BackupOutcome>> out;
  std::vector<TeamSummary> summaries;
  try {
    summaries = list_teams(teams);
  } catch (const std::exception&) {
    return out;
  }
  for (const TeamSummary& summary : summaries) {
    if (!summary.backup || !summary.role) continue;
    try {
      auto written = backup_now(teams, summary.id, false);
      out.emplace_back(summary.id, written ? BackupOutcome{BackupWritten{*written}} : BackupOutcome{BackupUnchanged{}});
    } catch (const std::exception& e) {
      out.emplace_back(summary.id, BackupFailed{chain_text(e)});
    }
  }
  return out;
}

bool is_own_backup_file(const fs::path& path, std::string_view prefix) {
  const std::string ext = path.extension().string();
  if (ext != kBackupExtension && ext != kOldBackupExtension) return false;
  return path.stem().string().ends_with(prefix);
}

}  // namespace qb::team
