#include "team/backup_records.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(key, (BackupKey{"k", "", {}, 0}));
  const BackupKey max = backup_read(R"(["k","c",["a"],18446744073709551615])", read_backup_key);
  EXPECT_EQ(backup_write(max, write_backup_key),
            R"({"key":"k","created_at":"c","excludes":["a"],"generation":18446744073709551615})");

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

TEST(TeamBackupRecords, TheCurrentKeyIsTheNewestGenerationThenTheGreatestId) {
  EXPECT_EQ(current_key({}), std::nullopt);
  std::map<std::string, BackupKey> keys{{"b", {"kb", "", {}, 1}}, {"c", {"kc", "", {}, 1}}, {"a", {"ka", "", {}, 0}}};
  EXPECT_EQ(current_key(keys)->first, "c");
  keys["0"] = BackupKey{"k0", "", {}, 2};
  EXPECT_EQ(current_key(keys)->first, "0");
}

}  // namespace
}  // namespace qb::team
