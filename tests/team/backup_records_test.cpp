#include "team/backup_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <tuple>

#include "platform/text/base64.hpp"
#include "team/membership.hpp"
#include "team/signatures.hpp"
#include "testing/errors.hpp"

namespace qb::team {
namespace {

using testing::error_of;

template <typename Read>
auto backup_read(std::string_view json, Read read) {
  JsonCursor c(json);
  auto value = read(c);
  c.finish();
  return value;
}

template <typename Record, typename Write>
std::string backup_write(const Record& record, Write write) {
  std::string out;
  JsonWriter w(out, JsonLayout::compact);
  write(w, record);
  return out;
}

TEST(TeamBackupRecords, ReadWithDefaultsAndWriteEveryField) {
  const BackupConf conf = backup_read(R"({"dir":"/b","x":{"y":[]}})", read_backup_conf);
  EXPECT_EQ(conf, (BackupConf{"/b", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(backup_write(conf, write_backup_conf), R"({"dir":"/b","last_at":null,"last_error":null,"last_digest":null})");
  EXPECT_EQ(backup_read(R"(["/b"])", read_backup_conf), conf);
  EXPECT_EQ(error_of([] { backup_write(BackupConf{"/b\xff", std::nullopt, std::nullopt, std::nullopt}, write_backup_conf); }),
            "path contains invalid UTF-8 characters");

  const BackupKey key = backup_read(R"({"key":"k","created_at":""})", read_backup_key);
  EXPECT_EQ(key, (BackupKey{"k", "", {}, 0, {}, {}}));
  const BackupKey max = backup_read(R"(["k","c",["a"],18446744073709551615])", read_backup_key);
  EXPECT_EQ(backup_write(max, write_backup_key),
            R"({"key":"k","created_at":"c","excludes":["a"],"generation":18446744073709551615})");
  // A signed key carries its signer and signature after the fields earlier versions know.
  const BackupKey signed_key = backup_read(R"({"sig":"s","key":"k","by":"b","created_at":"c"})", read_backup_key);
  EXPECT_EQ(signed_key, (BackupKey{"k", "c", {}, 0, "b", "s"}));
  EXPECT_EQ(backup_write(signed_key, write_backup_key),
            R"({"key":"k","created_at":"c","excludes":[],"generation":0,"by":"b","sig":"s"})");
  EXPECT_EQ(backup_read(R"({"key":"k","created_at":"","by":null,"sig":null})", read_backup_key), key);

  const BackupHeader header{"t", "k-1", "nonce"};
  EXPECT_EQ(backup_write(header, write_backup_header), R"({"team":"t","key":"k-1","nonce":"nonce"})");
  EXPECT_EQ(backup_read(backup_write(header, write_backup_header), read_backup_header), header);

  Snapshot snapshot{"t", "Crew", {Entry{"t", "t", "a", "b", {}, CreateOp{"Crew", "Ann"}, "s"}}, {}};
  memory::Episode episode;
  episode.uuid = "u";
  snapshot.episodes.push_back(episode);
  const std::string text = backup_write(snapshot, write_snapshot);
  EXPECT_EQ(backup_read(text, read_snapshot), snapshot);
  EXPECT_EQ(backup_read(R"({"team":"t","name":"n","entries":[],"episodes":[]})", read_snapshot).episodes.size(), 0u);
}

TEST(TeamBackupRecords, BadRecordsFailWithTheReadersMessage) {
  struct Case {
    std::string json;
    std::string error;
    int record;  // 0 conf, 1 key, 2 header, 3 snapshot
  };
  const std::vector<Case> cases = {
      {R"({"dir":"a","dir":"b"})", "duplicate field `dir` at line 1 column 17", 0},
      {R"({"last_at":null})", "missing field `dir` at line 1 column 16", 0},
      {R"({"dir":1})", "invalid type: integer `1`, expected path string at line 1 column 8", 0},
      {"[]", "invalid length 0, expected struct BackupConf with 4 elements at line 1 column 2", 0},
      {R"(["a",null,null,null,null])", "trailing characters at line 1 column 20", 0},
      {R"({"key":"k"})", "missing field `created_at` at line 1 column 11", 1},
      {R"({"key":"k","created_at":"c","generation":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 43", 1},
      {R"({"key":"k","created_at":"c","generation":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 44", 1},
      {R"({"key":"k","created_at":"c","excludes":null})", "invalid type: null, expected a sequence at line 1 column 43", 1},
      {R"({"team":"t","key":"k"})", "missing field `nonce` at line 1 column 22", 2},
      {R"("h")", "invalid type: string \"h\", expected struct Header at line 1 column 3", 2},
      {R"({"team":"t","name":"n","entries":[]})", "missing field `episodes` at line 1 column 36", 3},
  };
  for (const Case& c : cases) {
    const std::string error = error_of([&] {
      switch (c.record) {
        case 0: backup_read(c.json, read_backup_conf); break;
        case 1: backup_read(c.json, read_backup_key); break;
        case 2: backup_read(c.json, read_backup_header); break;
        default: backup_read(c.json, read_snapshot);
      }
    });
    EXPECT_EQ(error, c.error) << c.json;
  }
}

// Keys of the team "t": material as random_key makes it, signed by `signer` under their ids.
struct BackupKeyRing {
  p2p::SecretKey admin = p2p::SecretKey::generate();
  std::set<std::string> admins{member_id(admin)};
  std::map<std::string, BackupKey> keys;

  BackupKey& add(const std::string& id, uint64_t generation, const p2p::SecretKey* signer) {
    BackupKey key = random_key({}, generation);
    if (signer) sign_backup_key(key, *signer, "t", id);
    return keys[id] = key;
  }
};

TEST(TeamBackupRecords, TheCurrentBackupKeyIsTheNewestSignedGenerationThenTheGreatestId) {
  BackupKeyRing ring;
  EXPECT_EQ(current_key("t", ring.keys, ring.admins), std::nullopt);
  ring.add("a", 0, &ring.admin);
  ring.add("b", 1, &ring.admin);
  ring.add("c", 1, &ring.admin);
  EXPECT_EQ(current_key("t", ring.keys, ring.admins)->first, "c");
  ring.add("0", 2, &ring.admin);
  EXPECT_EQ(current_key("t", ring.keys, ring.admins)->first, "0");
  // Newer records that no admin signed are passed over.
  ring.add("x", 9, nullptr);
  ring.add("y", 9, nullptr).by = member_id(ring.admin);  // names the admin without its signature
  EXPECT_EQ(current_key("t", ring.keys, ring.admins)->first, "0");
  EXPECT_EQ(current_key("t", ring.keys, {}), std::nullopt);  // its signer no longer an admin
}

TEST(TeamBackupRecords, APlantedBackupKeyIsNeverTrusted) {
  BackupKeyRing ring;
  const p2p::SecretKey member = p2p::SecretKey::generate();
  const std::string zeros = base64url_encode(std::string(32, '\0'));
  std::string pattern;
  for (int i = 0; i < 32; ++i) pattern.push_back(static_cast<char>("qb01"[i % 4]));
  std::string few;  // no short period, but only 8 byte values
  for (int i = 0; i < 32; ++i) few.push_back(static_cast<char>((i * i + i / 3) % 8));
  struct Case {
    std::string name;
    std::function<void(BackupKey&)> change;  // after signing by the admin, unless it signs again
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"as made", [](BackupKey&) {}, true},
      {"unsigned", [](BackupKey& k) { k.by.reset(), k.sig.reset(); }, false},
      {"by a member", [&](BackupKey& k) { sign_backup_key(k, member, "t", "k"); }, false},
      {"material changed", [&](BackupKey& k) { k.key = random_key({}, 0).key; }, false},
      {"generation raised", [](BackupKey& k) { k.generation = 7; }, false},
      {"all zero, signed", [&](BackupKey& k) { k.key = zeros, sign_backup_key(k, ring.admin, "t", "k"); }, false},
      {"repeated, signed",
       [&](BackupKey& k) { k.key = base64url_encode(pattern), sign_backup_key(k, ring.admin, "t", "k"); }, false},
      {"few values, signed",
       [&](BackupKey& k) { k.key = base64url_encode(few), sign_backup_key(k, ring.admin, "t", "k"); }, false},
      {"short, signed", [&](BackupKey& k) { k.key = "short", sign_backup_key(k, ring.admin, "t", "k"); }, false},
  };
  for (const Case& c : cases) {
    BackupKey key = ring.add("k", 0, &ring.admin);
    c.change(key);
    EXPECT_EQ(trusted_backup_key("t", "k", key, ring.admins), c.trusted) << c.name;
  }
  // Signed for another team, or filed under another id.
  const BackupKey key = ring.add("k", 0, &ring.admin);
  EXPECT_FALSE(trusted_backup_key("u", "k", key, ring.admins));
  EXPECT_FALSE(trusted_backup_key("t", "j", key, ring.admins));
}

TEST(TeamBackupRecords, APlantedHighGenerationHoldsNoBackupKeyRenewalBack) {
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, uint64_t, bool>> keys;  // id, generation, signed
    std::optional<uint64_t> next;                               // none: the limit
  };
  const std::vector<Case> cases = {
      {"no key", {}, 0},
      {"an earlier version's unsigned first key", {{"a", 0, false}}, 1},
      {"signed", {{"a", 0, true}, {"b", 3, true}}, 4},
      {"planted just above", {{"a", 3, true}, {"p", 4, false}}, 5},
      {"planted far above", {{"a", 3, true}, {"p", 7, false}}, 4},
      {"planted at the top", {{"a", 3, true}, {"p", kTop, false}}, 4},
      {"planted alone", {{"p", 7, false}}, 0},
      {"signed at the top", {{"a", kTop, true}}, std::nullopt},
  };
  for (const Case& c : cases) {
    BackupKeyRing ring;
    for (const auto& [id, generation, is_signed] : c.keys) ring.add(id, generation, is_signed ? &ring.admin : nullptr);
    if (c.next) {
      EXPECT_EQ(next_key_generation("t", ring.keys, ring.admins), *c.next) << c.name;
    } else {
      EXPECT_EQ(error_of([&] { next_key_generation("t", ring.keys, ring.admins); }), kGenerationLimit) << c.name;
    }
  }
}

}  // namespace
}  // namespace qb::team
