// Everything this device keeps about one team, as one record with its JSON form: the signed log,
// members' last known addresses, the outcome of the last sync with each, the backup keys, the
// project keys members announced and this device's backup settings. Written with every key in
// declared order, indented by two spaces; read from an object (keys in any order) or an array.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/endpoint_addr.hpp"
#include "team/records.hpp"

namespace qb::team {

struct Log {
  static constexpr std::string_view json_name = "struct Log";
  std::string team;
  std::vector<Entry> entries;
  bool operator==(const Log&) const = default;
  template <typename V>
  void fields(V&& v) {
    v("team", team);
    v("entries", entries);
  }
};

struct PeerStatus {
  static constexpr std::string_view json_name = "struct PeerStatus";
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  bool operator==(const PeerStatus&) const = default;
  template <typename V>
  void fields(V&& v) {
    v("last_sync_at", last_sync_at, JsonField::defaulted);
    v("last_error", last_error, JsonField::defaulted);
  }
};

// One backup key of a team: 32 random bytes as unpadded base64url (43 characters), signed by the
// admin who made it (`by`, `sig`; records of earlier versions carry neither, and read without).
struct BackupKey {
  static constexpr std::string_view json_name = "struct BackupKey";
  std::string key;
  std::string created_at;
  std::vector<std::string> excludes;
  uint64_t generation = 0;
  std::optional<std::string> by;
  std::optional<std::string> sig;
  bool operator==(const BackupKey&) const = default;
  // Only a signed key has "by" and "sig": an unsigned one keeps the form earlier versions wrote.
  template <typename V>
  void fields(V&& v) {
    v("key", key);
    v("created_at", created_at);
    v("excludes", excludes, JsonField::trailing);
    v("generation", generation, JsonField::trailing);
    v("by", by, JsonField::trailing | JsonField::omit_absent);
    v("sig", sig, JsonField::trailing | JsonField::omit_absent);
  }
};

// This device's backup settings for one team.
struct BackupConf {
  static constexpr std::string_view json_name = "struct BackupConf";
  std::string dir;  // the backup folder's path
  std::optional<std::string> last_at;
  std::optional<std::string> last_error;
  std::optional<std::string> last_digest;
  bool operator==(const BackupConf&) const = default;
  template <typename V>
  void fields(V&& v) {
    v("dir", dir, JsonField::path);
    v("last_at", last_at, JsonField::trailing);
    v("last_error", last_error, JsonField::trailing);
    v("last_digest", last_digest, JsonField::trailing);
  }
};

// Maps are keyed by member id or key id, in byte order of the keys.
struct TeamFile {
  static constexpr std::string_view json_name = "struct TeamFile";
  Log log;
  std::map<std::string, p2p::EndpointAddr> addrs;
  std::map<std::string, PeerStatus> peers;
  std::map<std::string, BackupKey> keys;
  std::map<std::string, std::set<std::string>> projects;
  std::optional<BackupConf> backup;
  bool operator==(const TeamFile&) const = default;
  template <typename V>
  void fields(V&& v) {
    v("log", log);
    v("addrs", addrs, JsonField::trailing);
    v("peers", peers, JsonField::trailing);
    v("keys", keys, JsonField::trailing);
    v("projects", projects, JsonField::trailing);
    v("backup", backup, JsonField::trailing);
  }
};

// The team file's bytes: indented, no line break after the closing brace. Throws only for a text
// that is not UTF-8 (a backup folder path, say).
std::string write_team_file(const TeamFile& file);
// One value, then only white space. Throws the reader's error, with its place.
TeamFile read_team_file(std::string_view bytes);

void write_log(JsonWriter& w, const Log& log);
Log read_log(JsonCursor& c);
void write_backup_key(JsonWriter& w, const BackupKey& key);
BackupKey read_backup_key(JsonCursor& c);
void write_backup_conf(JsonWriter& w, const BackupConf& conf);
BackupConf read_backup_conf(JsonCursor& c);

// Maps of member ids to addresses, and of key ids to backup keys: objects in key order; on
// reading a repeated key keeps its later value.
void write_addr_map(JsonWriter& w, const std::map<std::string, p2p::EndpointAddr>& addrs);
std::map<std::string, p2p::EndpointAddr> read_addr_map(JsonCursor& c);
void write_key_map(JsonWriter& w, const std::map<std::string, BackupKey>& keys);
std::map<std::string, BackupKey> read_key_map(JsonCursor& c);

// The endpoint address record: {"id": hex, "addrs": [{"Relay": url} | {"Ip": "host:port"} |
// {"Custom": {"id", "data"}}]}.
void write_endpoint_addr(JsonWriter& w, const p2p::EndpointAddr& addr);
p2p::EndpointAddr read_endpoint_addr(JsonCursor& c);

}  // namespace qb::team

namespace qb {

// Endpoint addresses as members of other records.
template <>
struct JsonCodec<p2p::EndpointAddr> : JsonCodecVia<team::read_endpoint_addr, team::write_endpoint_addr> {};

}  // namespace qb
