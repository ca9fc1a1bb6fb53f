#include "team/backup.hpp"
#include "memory/learnlog/episode_store.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "memory/ledger/ledger.hpp"
#include "memory/teamsync/signing.hpp"
#include "p2p/signature_text.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/writer.hpp"
#include "team/admitted_join.hpp"
#include "team/append.hpp"
#include "team/backup_file.hpp"
#include "team/backup_restore.hpp"
#include "team/membership.hpp"
#include "team/merge.hpp"
#include "team/replay.hpp"
#include "team/signatures.hpp"
#include "team/summary.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// One device: its data folder, its team context and its memory ledger.
struct BackupDevice {
  testing::TempDir dir;
  std::shared_ptr<Teams> teams = open_teams(dir.path(), dir.path() / "ledger.db");
  fs::path file_of(const std::string& team) const { return team_file_path(*teams, team); }
  TeamFile file(const std::string& team) const { return load_team(*teams, team); }
  std::vector<memory::Episode> learnings() const {
    memory::ledger::Ledger ledger = memory::ledger::open_ledger(teams->ledger_file);
    return memory::ledger::episodes_in_space(ledger, std::nullopt);
  }
};

// `joiner` joins `team` through `admin`, and both hold the same file.
void backup_join(BackupDevice& admin, BackupDevice& joiner, const std::string& team, const std::string& name) {
  const Link link = make_invite(*admin.teams, team, Role::member,
                                p2p::EndpointAddr{p2p::SecretKey::generate().public_key(), {}, {}, {}});
  with_team_lock(*admin.teams, team,
                 [&](TeamFile& file) { admitted_join(file.log, joiner.teams->key, link.grant, name, admin.teams->key); });
  write_file_atomic(joiner.file_of(team), read_file(admin.file_of(team)));
}

// A team learning signed by `signer`'s key, as the learning exchange leaves it.
memory::Episode backup_learning(const std::string& team, const p2p::SecretKey& signer, const std::string& text,
                                std::optional<std::string> why = std::nullopt,
                                std::optional<std::string> instead = std::nullopt) {
  memory::Episode e = memory::new_episode("someone", memory::Space::team, memory::Kind::note, std::nullopt, text);
  e.text = text;
  e.why = std::move(why);
  e.instead = std::move(instead);
  e.team = team;
  e.by = member_id(signer);
  e.sig = p2p::signature_text(signer, memory::teamsync::legacy_signing_text(e));
  return e;
}

void backup_store(const BackupDevice& device, const memory::Episode& e) {
  memory::ledger::Ledger ledger = memory::ledger::open_ledger(device.teams->ledger_file);
  memory::learnlog::insert_episode(ledger, e, false, std::nullopt);
}

std::vector<fs::path> backup_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

fs::path team_folder(const fs::path& dir, const TeamSummary& team) {
  return dir / kBackupsFolder / backup_folder_name(team.name, team.id);
}

TEST(TeamBackup, FolderNamesAndHomeExpansion) {
  EXPECT_EQ(backup_folder_name("Design & Ops!", "1f2e3d4c-aaaa"), "Design---Ops-1f2e3d4c");
  EXPECT_EQ(backup_folder_name("!&!", "1f2e3d4c-aaaa"), "-1f2e3d4c");
  EXPECT_EQ(backup_folder_name("Équipe_β 2", "abc"), "Équipe_β-2-abc");
  testing::ScopedEnv env;
  env.set("HOME", "/home/someone");
  EXPECT_EQ(expand_home("~/Backups"), fs::path("/home/someone/Backups"));
  EXPECT_EQ(expand_home("~/"), fs::path("/home/someone"));
  EXPECT_EQ(expand_home("~x/y"), fs::path("~x/y"));
}

TEST(TeamBackup, TurningOnRefusesRelativeFoldersAndRemovedDevices) {
  BackupDevice a, b;
  const TeamSummary team = create_team(*a.teams, "Crew", "Ann");
  testing::ScopedEnv env;
  env.set("HOME", a.dir.path().string());
  for (std::string bad : {"Backups", "", "~"}) {
    EXPECT_EQ(error_of([&] { set_backup_dir(*a.teams, team.id, bad); }),
              "choose a full folder path, like ~/Dropbox/Backups")
        << bad;
  }
  EXPECT_FALSE(a.file(team.id).backup);
  set_backup_dir(*a.teams, team.id, "~/Backups");
  EXPECT_TRUE(fs::is_directory(a.dir.path() / "Backups"));
  EXPECT_EQ(a.file(team.id).backup, (BackupConf{(a.dir.path() / "Backups").string(), {}, {}, {}}));
  testing::write_file(a.dir.path() / "plain", "x");
  EXPECT_EQ(error_of([&] { set_backup_dir(*a.teams, team.id, (a.dir.path() / "plain" / "sub").string()); }),
            fmt::format("can't use {}", (a.dir.path() / "plain" / "sub").string()));

  backup_join(a, b, team.id, "Bo");
  remove_member(*a.teams, team.id, b.teams->id);
  write_file_atomic(b.file_of(team.id), read_file(a.file_of(team.id)));
  EXPECT_EQ(error_of([&] { set_backup_dir(*b.teams, team.id, a.dir.path().string()); }),
            "this device is no longer in the team");
  ensure_backup_key(*b.teams, team.id);  // a former member makes no key
  EXPECT_EQ(b.file(team.id).keys.size(), 1u);
}

TEST(TeamBackup, WritesWhenChangedOrForcedAndRecordsEachAttempt) {
  BackupDevice a;
  const TeamSummary team = create_team(*a.teams, "Crew", "Ann");
  EXPECT_EQ(error_of([&] { backup_now(*a.teams, team.id, true); }), "backup is off for this team");
  set_backup_dir(*a.teams, team.id, a.dir.path().string() + "/out");

  const auto first = backup_now(*a.teams, team.id, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->parent_path(), team_folder(a.dir.path() / "out", team));
  EXPECT_TRUE(is_own_backup_file(*first, a.teams->id.substr(0, 8)));
  const BackupConf after_first = *a.file(team.id).backup;
  EXPECT_TRUE(after_first.last_at && after_first.last_digest && !after_first.last_error);

  // Nothing new: no file, last_at and the digest stay, the error is cleared.
  with_team_lock(*a.teams, team.id, [](TeamFile& f) { f.backup->last_error = "old"; });
  EXPECT_FALSE(backup_now(*a.teams, team.id, false));
  EXPECT_EQ(*a.file(team.id).backup, after_first);
  // A learning's text changing under its uuid is no change; a new learning is.
  memory::Episode learning = backup_learning(team.id, a.teams->key, "first");
  backup_store(a, learning);
  ASSERT_TRUE(backup_now(*a.teams, team.id, false));
  {
    memory::ledger::Ledger ledger = memory::ledger::open_ledger(a.teams->ledger_file);
    learning.text = "changed";
    memory::ledger::update_episode_json(ledger, learning);
  }
  EXPECT_FALSE(backup_now(*a.teams, team.id, false));
  EXPECT_TRUE(backup_now(*a.teams, team.id, true));

  // A failed attempt records its error and leaves the digest, so the next one writes.
  const std::string digest = *a.file(team.id).backup->last_digest;
  backup_store(a, backup_learning(team.id, a.teams->key, "second"));
  const fs::path backups = a.dir.path() / "out" / kBackupsFolder;
  fs::rename(backups, a.dir.path() / "moved");
  testing::write_file(backups, "in the way");
  const std::string error = testing::error_chain_of([&] { backup_now(*a.teams, team.id, false); });
  EXPECT_TRUE(error.starts_with("creating " + team_folder(a.dir.path() / "out", team).string() + ": ")) << error;
  const BackupConf failed = *a.file(team.id).backup;
  EXPECT_EQ(failed.last_digest, digest);
  EXPECT_EQ(failed.last_error, error);
  fs::remove(backups);
  fs::rename(a.dir.path() / "moved", backups);
  EXPECT_TRUE(backup_now(*a.teams, team.id, false));

  // Off: files stay, nothing is recorded.
  set_backup_dir(*a.teams, team.id, std::nullopt);
  EXPECT_EQ(error_of([&] { backup_now(*a.teams, team.id, true); }), "backup is off for this team");
  EXPECT_FALSE(a.file(team.id).backup);
  EXPECT_TRUE(fs::exists(*first));
}

// What a sync would offer is in the backup: this device's own team learnings, which no sync has
// signed yet, are claimed and signed for it first; a new one makes a backup due.
TEST(TeamBackup, ABackupHoldsThisDevicesOwnLearningsThatNoSyncSigned) {
  BackupDevice a;
  const TeamSummary team = create_team(*a.teams, "Solo", "Ann");
  set_backup_dir(*a.teams, team.id, a.dir.path().string() + "/out");
  ASSERT_TRUE(backup_now(*a.teams, team.id, false));
  memory::Episode no_team = memory::new_episode("Ann", memory::Space::team, memory::Kind::note, std::nullopt, "pin it");
  memory::Episode named = memory::new_episode("Ann", memory::Space::team, memory::Kind::note, std::nullopt, "named");
  named.team = team.id;
  memory::Episode secret = memory::new_episode("Ann", memory::Space::team, memory::Kind::note, std::nullopt,
                                               "the key is sk-ant-api03-" + std::string(40, 'x'));
  for (const auto& e : {no_team, named, secret}) backup_store(a, e);
  const auto written = backup_now(*a.teams, team.id, false);
  ASSERT_TRUE(written);
  const Snapshot snapshot = open_backup(read_file(*written), parse_recovery_key(team_backup_key(*a.teams, team.id)));
  std::vector<std::string> texts;
  for (const memory::Episode& e : snapshot.episodes) {
    texts.push_back(e.text);
    EXPECT_EQ(e.team, team.id);
    EXPECT_EQ(e.by, a.teams->id);
    EXPECT_TRUE(p2p::verify_signature(*e.by, memory::teamsync::signing_texts(e), *e.sig)) << e.text;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"pin it", "named"}));
  EXPECT_FALSE(backup_now(*a.teams, team.id, false));
}

// The due check looks through the ledger again only when it changed, or when what claiming
// depends on did: a learning of no team waits while the device is in two teams, and is claimed
// by the check after it leaves one, though the ledger stayed as it was.
TEST(TeamBackup, ALearningOfNoTeamIsClaimedOnceItsTeamIsTheOnlyOne) {
  BackupDevice a;
  const TeamSummary team = create_team(*a.teams, "Solo", "Ann");
  const TeamSummary other = create_team(*a.teams, "Other", "Ann");
  set_backup_dir(*a.teams, team.id, a.dir.path().string() + "/out");
  backup_store(a, memory::new_episode("Ann", memory::Space::team, memory::Kind::note, std::nullopt, "pin it"));
  const std::string key = team_backup_key(*a.teams, team.id);
  const auto first = backup_now(*a.teams, team.id, false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(open_backup(read_file(*first), parse_recovery_key(key)).episodes.empty());
  EXPECT_FALSE(backup_now(*a.teams, team.id, false));
  leave_team(*a.teams, other.id);
  const auto second = backup_now(*a.teams, team.id, false);
  ASSERT_TRUE(second);
  const Snapshot snapshot = open_backup(read_file(*second), parse_recovery_key(key));
  ASSERT_EQ(snapshot.episodes.size(), 1u);
  EXPECT_EQ(snapshot.episodes[0].text, "pin it");
  EXPECT_FALSE(backup_now(*a.teams, team.id, false));
}

TEST(TeamBackup, TwoDevicesShareOneFolderEachKeepingItsOwnFive) {
  BackupDevice a, b;
  testing::TempDir shared;
  const TeamSummary team = create_team(*a.teams, "Crew", "Ann");
  backup_join(a, b, team.id, "Bo");
  set_backup_dir(*a.teams, team.id, shared.path().string());
  set_backup_dir(*b.teams, team.id, shared.path().string());
  const fs::path folder = team_folder(shared.path(), team);
  fs::create_directories(folder);
  const std::string a8 = a.teams->id.substr(0, 8), b8 = b.teams->id.substr(0, 8);
  testing::write_file(folder / ("20000101T000000.000Z-" + a8 + ".wmbackup"), "old");
  testing::write_file(folder / ("notes-" + a8 + ".txt"), "mine");

  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(backup_now(*a.teams, team.id, true));
    ASSERT_TRUE(backup_now(*b.teams, team.id, true));
  }
  size_t own_a = 0, own_b = 0;
  for (const fs::path& name : backup_files_in(folder)) {
    own_a += is_own_backup_file(name, a8);
    own_b += is_own_backup_file(name, b8);
  }
  EXPECT_EQ(own_a, 5u);
  EXPECT_EQ(own_b, 5u);
  EXPECT_FALSE(fs::exists(folder / ("20000101T000000.000Z-" + a8 + ".wmbackup")));
  EXPECT_TRUE(fs::exists(folder / ("notes-" + a8 + ".txt")));
  EXPECT_EQ(backup_files_in(folder).size(), 11u);

  // Either device's recovery key finds the newest file, whoever wrote it.
  const auto newest = backup_files_in(folder);
  const RestoreOutcome restored = restore_backup(*a.teams, shared.path().string(), team_backup_key(*b.teams, team.id), "");
  EXPECT_EQ(restored.file.filename(), newest[9]);
  EXPECT_FALSE(restored.new_team);
}

// Ann's team (Crew, unless named otherwise) with Bo in it, backed up by Ann into a shared folder.
class TeamBackupCrew : public ::testing::Test {
 protected:
  void SetUp() override {
    team = create_team(*a.teams, name, "Ann");
    backup_join(a, b, team.id, "Bo");
    set_backup_dir(*a.teams, team.id, shared.path().string());
  }
  // The key Ann's backups are sealed with now.
  std::pair<std::string, BackupKey> current() const {
    const TeamFile file = a.file(team.id);
    return *current_key(team.id, file.keys, admin_ids(apply_log(file.log)));
  }
  std::string name = "Crew";
  BackupDevice a, b;
  testing::TempDir shared;
  TeamSummary team;
};

TEST_F(TeamBackupCrew, RemovingAMemberRenewsTheKeySoTheOldRecoveryKeyStopsWorking) {
  const std::string old_key = team_backup_key(*a.teams, team.id);
  const fs::path old_file = *backup_now(*a.teams, team.id, true);

  remove_member(*a.teams, team.id, b.teams->id);
  const fs::path new_file = *backup_now(*a.teams, team.id, false);
  const TeamFile file = a.file(team.id);
  ASSERT_EQ(file.keys.size(), 2u);
  EXPECT_EQ(current().second.generation, 1u);
  EXPECT_EQ(current().second.excludes, std::vector<std::string>{b.teams->id});
  EXPECT_EQ(read_backup_parts(read_file(new_file)).header.key, current().first);
  EXPECT_NE(team_backup_key(*a.teams, team.id), old_key);

  // The old key opens the old file only; in a folder of new files it finds nothing.
  EXPECT_EQ(open_backup(read_file(old_file), parse_recovery_key(old_key)).team, team.id);
  EXPECT_EQ(error_of([&] { open_backup(read_file(new_file), parse_recovery_key(old_key)); }),
            "the recovery key doesn't open this backup");
  fs::remove(old_file);
  EXPECT_EQ(error_of([&] { restore_backup(*a.teams, shared.path().string(), old_key, "Ann"); }),
            fmt::format("no backup for this team and key in {}", shared.path().string()));
  // One that left and came back under the same id is no former member.
  EXPECT_EQ(former_members(file.log), std::vector<std::string>{b.teams->id});
}

TEST_F(TeamBackupCrew, APlantedBackupKeyAtTheGenerationLimitHoldsNoRenewalBack) {
  // B's copy of the keys gained a key of the top generation, signed by B, which is no admin.
  BackupKey planted = random_key({}, std::numeric_limits<uint64_t>::max());
  sign_backup_key(planted, b.teams->key, team.id, "ffffffff-0000-4000-8000-000000000000");
  merge_backup_keys(*a.teams, team.id, {{"ffffffff-0000-4000-8000-000000000000", planted}});
  EXPECT_EQ(a.file(team.id).keys.size(), 1u);  // not taken in
  with_team_lock(*a.teams, team.id,
                 [&](TeamFile& f) { f.keys.emplace("ffffffff-0000-4000-8000-000000000000", planted); });
  const std::string first_key = team_backup_key(*a.teams, team.id);
  remove_member(*a.teams, team.id, b.teams->id);
  const fs::path written = *backup_now(*a.teams, team.id, true);
  ASSERT_EQ(a.file(team.id).keys.size(), 3u);
  EXPECT_EQ(current().second.generation, 1u);
  EXPECT_EQ(read_backup_parts(read_file(written)).header.key, current().first);
  EXPECT_NE(team_backup_key(*a.teams, team.id), first_key);
  EXPECT_EQ(open_backup(read_file(written), parse_recovery_key(team_backup_key(*a.teams, team.id))).team, team.id);
}

TEST_F(TeamBackupCrew, AnAdminsBackupKeyAtTheGenerationLimitIsNotRenewedAndTheStaleKeyDoesNotSeal) {
  with_team_lock(*a.teams, team.id, [&](TeamFile& f) {
    BackupKey top = random_key({}, std::numeric_limits<uint64_t>::max());
    sign_backup_key(top, a.teams->key, team.id, "ffffffff-0000-4000-8000-000000000000");
    f.keys.emplace("ffffffff-0000-4000-8000-000000000000", top);
  });
  ASSERT_TRUE(backup_now(*a.teams, team.id, true));  // nobody to exclude yet
  remove_member(*a.teams, team.id, b.teams->id);
  const std::string message = "the team's backup key can't be renewed (generation limit reached)";
  EXPECT_EQ(error_of([&] { backup_now(*a.teams, team.id, true); }), message);
  EXPECT_EQ(a.file(team.id).backup->last_error, message);
  EXPECT_EQ(a.file(team.id).keys.size(), 2u);
  EXPECT_EQ(error_of([&] { team_backup_key(*a.teams, team.id); }), message);
  EXPECT_EQ(backup_files_in(team_folder(shared.path(), team)).size(), 1u);
}

// Only an admin's device makes backup keys: a plain member seals with the admin's, and once a
// member has left it waits for the admin's renewed key rather than seal with one the former
// member holds.
TEST(TeamBackup, APlainMemberSealsOnlyWithTheAdminsBackupKey) {
  BackupDevice a, b, c;
  testing::TempDir shared;
  const TeamSummary team = create_team(*a.teams, "Crew", "Ann");
  backup_join(a, b, team.id, "Bo");
  backup_join(a, c, team.id, "Cy");
  write_file_atomic(b.file_of(team.id), read_file(a.file_of(team.id)));
  set_backup_dir(*b.teams, team.id, shared.path().string());
  const std::string admins_key = a.file(team.id).keys.begin()->first;
  EXPECT_EQ(read_backup_parts(read_file(*backup_now(*b.teams, team.id, true))).header.key, admins_key);

  remove_member(*a.teams, team.id, c.teams->id);
  with_team_lock(*b.teams, team.id, [&](TeamFile& f) { f.log = a.file(team.id).log; });
  const std::string stale = "the team's backup key must be renewed by an admin: a member has left since it was made";
  EXPECT_EQ(error_of([&] { backup_now(*b.teams, team.id, true); }), stale);
  EXPECT_EQ(b.file(team.id).backup->last_error, stale);
  EXPECT_EQ(b.file(team.id).keys.size(), 1u);

  ensure_backup_key(*a.teams, team.id);
  merge_backup_keys(*b.teams, team.id, a.file(team.id).keys);
  const auto renewed = current_key(team.id, a.file(team.id).keys, {a.teams->id});
  ASSERT_TRUE(renewed && renewed->first != admins_key);
  EXPECT_EQ(read_backup_parts(read_file(*backup_now(*b.teams, team.id, true))).header.key, renewed->first);
  EXPECT_EQ(team_backup_key(*b.teams, team.id), team_backup_key(*a.teams, team.id));
}

TEST(TeamBackup, DueBackupsSkipUnchangedTeamsAndTeamsWithBackupOff) {
  BackupDevice a;
  const TeamSummary on = create_team(*a.teams, "On", "Ann");
  create_team(*a.teams, "Off", "Ann");
  set_backup_dir(*a.teams, on.id, a.dir.path().string() + "/b");
  auto first = backup_if_due(*a.teams);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].first, on.id);
  EXPECT_TRUE(std::holds_alternative<BackupWritten>(first[0].second));
  auto second = backup_if_due(*a.teams);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<BackupUnchanged>(second[0].second));
}

class TeamRestore : public TeamBackupCrew {
 protected:
  TeamRestore() { name = "Design & Ops"; }
  void SetUp() override {
    TeamBackupCrew::SetUp();
    // Signed by the admin, by a member removed later, by a stranger; the admin's own not yet
    // signed (the backup signs it); altered after signing.
    signed_a = backup_learning(team.id, a.teams->key, "  from Ann  ", " because ", "   ");
    signed_b = backup_learning(team.id, b.teams->key, "from Bo");
    memory::Episode stranger = backup_learning(team.id, p2p::SecretKey::generate(), "from a stranger");
    memory::Episode unsigned_one = backup_learning(team.id, a.teams->key, "unsigned");
    unsigned_one.sig.reset();
    memory::Episode altered = backup_learning(team.id, a.teams->key, "original");
    altered.text = "altered";
    for (const auto& e : {signed_a, signed_b, stranger, unsigned_one, altered}) backup_store(a, e);
    remove_member(*a.teams, team.id, b.teams->id);
    key = team_backup_key(*a.teams, team.id);
    file = *backup_now(*a.teams, team.id, true);
  }

  memory::Episode signed_a, signed_b;
  std::string key;
  fs::path file;
};

TEST_F(TeamRestore, EveryFormOfThePathFindsTheNewestFile) {
  const fs::path folder = file.parent_path();
  fs::copy_file(file, folder / ("00000000T000000.000Z-" + a.teams->id.substr(0, 8) + ".qbbackup"));
  for (const fs::path& path : {shared.path(), shared.path() / kBackupsFolder, folder, file}) {
    EXPECT_EQ(find_backup(path, team.id, parse_recovery_key(key).key_id), file) << path;
  }
  // An earlier version's folder name is searched too.
  testing::TempDir old;
  fs::create_directories(old.path() / kOldBackupsFolder / "t");
  fs::copy_file(file, old.path() / kOldBackupsFolder / "t" / "x.wmbackup");
  EXPECT_EQ(find_backup(old.path(), team.id, parse_recovery_key(key).key_id),
            old.path() / kOldBackupsFolder / "t" / "x.wmbackup");
  EXPECT_EQ(error_of([&] { find_backup(old.path() / "none", team.id, "k"); }),
            fmt::format("no backup for this team and key in {}", (old.path() / "none").string()));
}

TEST_F(TeamRestore, OnAMemberDeviceTheBackupIsMerged) {
  BackupDevice c;
  backup_join(a, c, team.id, "Cy");
  // c holds only the log as it was at its join, no learnings, and an older copy of the keys.
  with_team_lock(*c.teams, team.id, [](TeamFile& f) { f.keys.clear(); });
  const RestoreOutcome outcome = restore_backup(*c.teams, shared.path().string(), key, "");
  EXPECT_EQ(outcome.team, team.id);
  EXPECT_EQ(outcome.name, "Design & Ops");
  EXPECT_FALSE(outcome.new_team);
  EXPECT_EQ(outcome.file, file);
  EXPECT_EQ(outcome.learnings, 3u);  // Ann's two and the removed Bo's; not the stranger's or the altered one
  EXPECT_EQ(c.file(team.id).log.entries.size(), a.file(team.id).log.entries.size());
  const RecoveryKey recovery = parse_recovery_key(key);
  EXPECT_EQ(c.file(team.id).keys.at(recovery.key_id), recovery.key);
  // The same again stores nothing new and keeps the key record.
  with_team_lock(*c.teams, team.id, [&](TeamFile& f) { f.keys[recovery.key_id].created_at = "kept"; });
  EXPECT_EQ(restore_backup(*c.teams, file.string(), key, "").learnings, 0u);
  EXPECT_EQ(c.file(team.id).keys.at(recovery.key_id).created_at, "kept");
}

TEST_F(TeamRestore, AMemberBehindTheBackupLearnsOfItsNewerMembers) {
  BackupDevice c, d;
  backup_join(a, c, team.id, "Cy");
  // d joins after c's copy of the log: only the backup tells c about d and d's learning.
  backup_join(a, d, team.id, "Di");
  const memory::Episode from_d = backup_learning(team.id, d.teams->key, "from Di");
  backup_store(a, from_d);
  rename_team(*a.teams, team.id, "Ops");
  const fs::path newer = *backup_now(*a.teams, team.id, true);
  const RestoreOutcome outcome = restore_backup(*c.teams, newer.string(), key, "");
  EXPECT_EQ(outcome.learnings, 4u);  // Ann's two, the removed Bo's and Di's
  EXPECT_EQ(outcome.name, "Ops");  // the name the merged log gives
  EXPECT_EQ(c.file(team.id).log, a.file(team.id).log);
  const auto stored = c.learnings();
  EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [&](const memory::Episode& e) {
    return e.uuid == from_d.uuid && e.author == "Di";
  }));
}

TEST_F(TeamRestore, ElsewhereANewTeamKeepsOnlyLearningsSignedByFormerMembers) {
  BackupDevice fresh;
  EXPECT_EQ(error_of([&] { restore_backup(*fresh.teams, shared.path().string(), key, " \t"); }),
            "say what your teammates should call you");
  EXPECT_TRUE(list_teams(*fresh.teams).empty());

  const RestoreOutcome outcome = restore_backup(*fresh.teams, shared.path().string(), key, "Nat");
  EXPECT_TRUE(outcome.new_team);
  EXPECT_NE(outcome.team, team.id);
  EXPECT_EQ(outcome.name, "Design & Ops");
  EXPECT_EQ(outcome.learnings, 3u);
  const TeamSummary made = team_summary(*fresh.teams, outcome.team);
  EXPECT_EQ(made.name, "Design & Ops");
  EXPECT_EQ(made.role, Role::admin);
  EXPECT_FALSE(made.backup);
  EXPECT_EQ(fresh.file(outcome.team).keys.count(parse_recovery_key(key).key_id), 0u);

  std::vector<memory::Episode> stored = fresh.learnings();
  std::sort(stored.begin(), stored.end(), [](const auto& x, const auto& y) { return x.text < y.text; });
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].text, "from Ann");
  EXPECT_EQ(stored[0].why, "because");
  EXPECT_FALSE(stored[0].instead);
  EXPECT_EQ(stored[0].created_at, signed_a.created_at);
  EXPECT_NE(stored[0].uuid, signed_a.uuid);
  EXPECT_EQ(stored[1].text, "from Bo");
  EXPECT_EQ(stored[2].text, "unsigned");
  for (const auto& e : stored) {
    EXPECT_EQ(e.team, outcome.team);
    EXPECT_EQ(e.space, memory::Space::team);
    EXPECT_FALSE(e.by || e.sig);
  }

  // A device removed from the team starts again too; its old team file stays as it was.
  write_file_atomic(b.file_of(team.id), read_file(a.file_of(team.id)));
  const std::string old = read_file(b.file_of(team.id));
  EXPECT_TRUE(restore_backup(*b.teams, shared.path().string(), key, "Bo").new_team);
  EXPECT_EQ(read_file(b.file_of(team.id)), old);

  // So does a device whose team file does not read, which is left as it is.
  BackupDevice damaged;
  std::filesystem::create_directories(damaged.file_of(team.id).parent_path());
  write_file_atomic(damaged.file_of(team.id), "not a team file");
  const RestoreOutcome again = restore_backup(*damaged.teams, shared.path().string(), key, "Di");
  EXPECT_TRUE(again.new_team);
  EXPECT_EQ(again.learnings, 3u);
  EXPECT_EQ(read_file(damaged.file_of(team.id)), "not a team file");
}

TEST_F(TeamRestore, BadFilesAndKeysChangeNothing) {
  BackupDevice c, fresh;
  backup_join(a, c, team.id, "Cy");
  const std::string bytes = read_file(file);
  const RecoveryKey recovery = parse_recovery_key(key);
  const std::string wrong = recovery_key_text(team.id, recovery.key_id, random_key({}, 0));
  const std::string foreign_team = "0f000000-0000-4000-8000-000000000000";
  const std::string foreign = recovery_key_text(foreign_team, recovery.key_id, recovery.key);
  std::string tampered = bytes;
  tampered[tampered.size() / 2] ^= 0x20;
  struct Case {
    std::string name, bytes, key, message;
  };
  const std::vector<Case> cases = {
      {"truncated", bytes.substr(0, bytes.size() - 3), key, "the recovery key doesn't open this backup"},
      {"header only", bytes.substr(0, bytes.find('\n', 6)), key, "not a Quillbarrow backup"},
      {"tampered", tampered, key, "the recovery key doesn't open this backup"},
      {"foreign team", bytes, foreign, "the recovery key doesn't open this backup"},
      {"wrong key", bytes, wrong, "the recovery key doesn't open this backup"},
      {"not a key", bytes, "qbkey2.x", "not a Quillbarrow recovery key (it starts with qbkey1.)"},
  };
  testing::TempDir bad;
  const std::string member_before = read_file(c.file_of(team.id));
  for (const Case& cs : cases) {
    const fs::path path = bad.path() / (cs.name + ".qbbackup");
    testing::write_file(path, cs.bytes);
    for (BackupDevice* device : {&c, &fresh}) {
      EXPECT_EQ(error_of([&] { restore_backup(*device->teams, path.string(), cs.key, "Nat"); }), cs.message)
          << cs.name;
    }
  }
  EXPECT_EQ(read_file(c.file_of(team.id)), member_before);
  EXPECT_TRUE(c.learnings().empty());
  EXPECT_TRUE(list_teams(*fresh.teams).empty());
  EXPECT_TRUE(fresh.learnings().empty());
}

// The team's learnings in its ledger and its team file, as they stand.
struct DeviceState {
  std::string team_file;
  std::vector<memory::Episode> learnings;
  bool operator==(const DeviceState&) const = default;
};
DeviceState device_state(const BackupDevice& device, const std::string& team) {
  return {read_file(device.file_of(team)), device.learnings()};
}

// Two members behind the backup, which alone tells them of a later member and holds more than a
// thousand learnings (stored in bulk, as a restore onto a new device stores them): one with an
// empty memory, one holding a learning already.
class TeamRestoreBehind : public TeamRestore {
 protected:
  void SetUp() override {
    TeamRestore::SetUp();
    backup_join(a, empty, team.id, "Cy");
    backup_join(a, holding, team.id, "Ed");
    backup_store(holding, signed_a);
    backup_join(a, later, team.id, "Di");
    recovery = parse_recovery_key(key);
    Snapshot snapshot = open_backup(read_file(file), recovery);
    snapshot.entries = a.file(team.id).log.entries;
    for (int i = 0; i < 1200; ++i)
      snapshot.episodes.push_back(backup_learning(team.id, later.teams->key, "from Di " + std::to_string(i)));
    JsonWriter w(json, JsonLayout::compact);  // the text the file seals
    write_snapshot(w, snapshot);
  }
  // A backup file of `text` as its snapshot.
  fs::path backup_of(const std::string& name, const std::string& text) {
    const fs::path path = bad.path() / (name + ".qbbackup");
    testing::write_file(path, seal_backup_text(team.id, text, recovery.key_id, recovery.key));
    return path;
  }

  BackupDevice empty, holding, later;
  RecoveryKey recovery;
  std::string json;
  testing::TempDir bad;
};

// A backup damaged past the log, even in its last learning, leaves the member's team file and
// memory as they were, and gives the reader's error of the first part that does not read.
TEST_F(TeamRestoreBehind, ABackupDamagedAnywhereLeavesTheTeamFileAndTheMemoryAsTheyWere) {
  const size_t last = json.rfind(R"({"uuid":")");
  const size_t entry = json.find(R"("by":")", json.find(R"("entries":[)"));
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(entry, std::string::npos);
  auto replaced = [&](size_t at, std::string_view what, std::string_view with) {
    std::string text = json;
    EXPECT_EQ(text.substr(at, what.size()), what);
    return text.replace(at, what.size(), with);
  };
  struct Case {
    std::string name, text, message;
  };
  // The reader counts columns from 1.
  const std::string not_text = "invalid type: integer `7`, expected a string at line 1 column {}";
  const std::vector<Case> cases = {
      {"last learning does not read", replaced(last, R"({"uuid":")", R"({"uuid":7,"x":")"),
       fmt::format(fmt::runtime(not_text), last + 9)},
      {"last learning cut short", replaced(last, R"({"uuid":")", R"({"uuid" ")"),
       fmt::format("expected `:` at line 1 column {}", last + 9)},
      {"log entry does not read", replaced(entry, R"("by":")", R"("by":7,"x":")"),
       fmt::format(fmt::runtime(not_text), entry + 6)},
      {"trailing text", json + "x", fmt::format("trailing characters at line 1 column {}", json.size() + 1)},
  };
  for (const Case& c : cases) {
    const fs::path path = backup_of(c.name, c.text);
    for (BackupDevice* device : {&empty, &holding}) {
      const DeviceState before = device_state(*device, team.id);
      EXPECT_EQ(error_of([&] { restore_backup(*device->teams, path.string(), key, ""); }), c.message) << c.name;
      EXPECT_TRUE(device_state(*device, team.id) == before) << c.name;
    }
  }
  // Undamaged, the same backup brings both the later member and its learnings.
  const fs::path whole = backup_of("whole", json);
  for (BackupDevice* device : {&empty, &holding}) {
    EXPECT_EQ(restore_backup(*device->teams, whole.string(), key, "").learnings, device == &empty ? 1203u : 1202u);
    EXPECT_EQ(device->file(team.id).log, a.file(team.id).log);
  }
}

// A snapshot whose members come in another order than the writer's (or with one it does not
// know) restores as the writer's own does: the same log, the same learnings stored.
TEST_F(TeamRestoreBehind, ABackupInAnotherFormRestoresAlike) {
  const size_t entries = json.find(R"(,"entries":[)"), episodes = json.find(R"(,"episodes":[)");
  ASSERT_TRUE(entries < episodes && json.back() == '}');
  const std::string head = json.substr(0, entries), log = json.substr(entries, episodes - entries);
  const std::string learnings = json.substr(episodes, json.size() - 1 - episodes);
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"writer's form", json},
      {"learnings before the log", head + learnings + log + "}"},
      {"a member not known", head + log + learnings + R"(,"later":{"x":[1]}})"},
  };
  std::optional<std::vector<memory::Episode>> first;
  for (const Case& c : cases) {
    // A copy of the member with an empty memory, its key and team file.
    testing::TempDir copy;
    fs::copy(empty.dir.path(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    BackupDevice member;
    member.teams = open_teams(copy.path(), copy.path() / "ledger.db");
    const RestoreOutcome outcome = restore_backup(*member.teams, backup_of(c.name, c.text).string(), key, "");
    EXPECT_EQ(outcome.learnings, 1203u) << c.name;
    EXPECT_EQ(outcome.name, "Design & Ops") << c.name;
    EXPECT_EQ(member.file(team.id).log, a.file(team.id).log) << c.name;
    const std::vector<memory::Episode> stored = member.learnings();
    if (!first) first = stored;
    EXPECT_TRUE(stored == *first) << c.name;
  }
}

}  // namespace
}  // namespace qb::team
