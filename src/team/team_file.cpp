#include "team/team_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace qb::team {

namespace {

constexpr std::array<std::string_view, 6> kTeamFileFields = {"log", "addrs", "peers", "keys", "projects", "backup"};
constexpr std::array<std::string_view, 2> kPeerFields = {"last_sync_at", "last_error"};
constexpr std::array<std::string_view, 2> kLogFields = {"team", "entries"};
constexpr std::array<std::string_view, 6> kKeyFields = {"key", "created_at", "excludes", "generation", "by", "sig"};
constexpr std::array<std::string_view, 4> kConfFields = {"dir", "last_at", "last_error", "last_digest"};

void write_opt_string(JsonWriter& w, std::string_view name, const std::optional<std::string>& value) {
  w.key(name);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

std::optional<std::string> read_opt_string(JsonCursor& c) {
  if (c.take_null()) return std::nullopt;
  return c.string();
}

// A JSON object read as a map: a repeated key keeps its later value.
template <typename T, typename ReadValue>
std::map<std::string, T> read_map(JsonCursor& c, ReadValue read_value) {
  std::map<std::string, T> out;
  c.begin_object("a map");
  std::string key;
  while (c.next_key(key)) out.insert_or_assign(key, read_value());
  return out;
}

PeerStatus read_peer_status(JsonCursor& c) {
  PeerStatus status;
  read_json_record(c, "struct PeerStatus", kPeerFields, 0, 2, [&](size_t k) {
    (k == 0 ? status.last_sync_at : status.last_error) = read_opt_string(c);
  });
  return status;
}

}  // namespace

void write_endpoint_addr(JsonWriter& w, const p2p::EndpointAddr& addr) {
  w.begin_object();
  w.field("id", addr.id.to_string());
  w.key("addrs");
  w.begin_array();
  for (const std::string& url : addr.relay_urls) {
    w.begin_object();
    w.field("Relay", url);
    w.end_object();
  }
  for (const auto& ip : addr.ip_addrs) {
    w.begin_object();
    w.field("Ip", p2p::socket_addr_text(ip));
    w.end_object();
  }
  for (const p2p::CustomAddr& custom : addr.custom_addrs) {
    w.begin_object();
    w.key("Custom");
    w.begin_object();
    w.key("id");
    w.u64(custom.id);
    w.key("data");
    w.begin_array();
    for (uint8_t byte : custom.data) w.u64(byte);
    w.end_array();
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

namespace {

constexpr std::array<std::string_view, 2> kAddrFields = {"id", "addrs"};
constexpr std::array<std::string_view, 2> kCustomFields = {"id", "data"};
const std::vector<std::string_view> kTransportKinds = {"Relay", "Ip", "Custom"};

p2p::CustomAddr read_custom_addr(JsonCursor& c) {
  p2p::CustomAddr custom;
  read_json_record(c, "struct CustomAddr", kCustomFields, 0b11, 2, [&](size_t k) {
    if (k == 0) {
      custom.id = c.u64();
    } else if (c.peek() == JsonCursor::Kind::string) {
      const std::string text = c.string();
      custom.data.assign(text.begin(), text.end());
    } else {
      read_json_array(c, "a sequence", [&] {
        const size_t start = c.value_start();
        const uint64_t byte = c.u64();
        if (byte > 255) c.fail_at(start, fmt::format("invalid value: integer `{}`, expected u8", byte));
        custom.data.push_back(static_cast<uint8_t>(byte));
      });
    }
  });
  return custom;
}

// Set order: v4 before v6, then the address, then the port.
bool ip_before(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b) {
  const auto& x = a.address();
  const auto& y = b.address();
  if (x.is_v4() != y.is_v4()) return x.is_v4();
  if (x != y) return x < y;
  return a.port() < b.port();
}

// Short data (up to 30 bytes) first, by length then bytes; longer data by bytes.
bool custom_before(const p2p::CustomAddr& a, const p2p::CustomAddr& b) {
  if (a.id != b.id) return a.id < b.id;
  const bool short_a = a.data.size() <= 30, short_b = b.data.size() <= 30;
  if (short_a != short_b) return short_a;
  if (short_a && a.data.size() != b.data.size()) return a.data.size() < b.data.size();
  return a.data < b.data;
}

template <typename T, typename Less>
void sort_unique(std::vector<T>& items, Less less) {
  std::sort(items.begin(), items.end(), less);
  items.erase(std::unique(items.begin(), items.end(), [&](const T& x, const T& y) { return !less(x, y) && !less(y, x); }),
              items.end());
}

}  // namespace

p2p::EndpointAddr read_endpoint_addr(JsonCursor& c) {
  p2p::EndpointAddr addr;
  read_json_record(c, "struct EndpointAddr", kAddrFields, 0b11, 2, [&](size_t k) {
    if (k == 0) {
      const size_t start = c.value_start();
      const std::string id = c.string();
      try {
        addr.id = p2p::parse_endpoint_id(id);
      } catch (const Error& e) {
        c.fail_at(start, e.message());
      }
      return;
    }
    read_json_array(c, "a sequence", [&] {
      if (c.peek() == JsonCursor::Kind::string) {
        const std::string kind = c.string();
        c.fail(std::find(kTransportKinds.begin(), kTransportKinds.end(), kind) == kTransportKinds.end()
                   ? unknown_variant_text(kind, kTransportKinds)
                   : "invalid type: unit variant, expected newtype variant");
      }
      c.begin_object("enum TransportAddr");
      std::string kind;
      if (!c.next_key(kind)) c.fail("invalid type: map, expected enum TransportAddr");
      if (kind == "Relay") {
        addr.relay_urls.push_back(c.string());
      } else if (kind == "Ip") {
        const size_t start = c.value_start();
        const std::string text = c.string();
        try {
          addr.ip_addrs.push_back(p2p::parse_socket_addr(text));
        } catch (const Error&) {
          c.fail_at(start, "invalid socket address syntax");
        }
      } else if (kind == "Custom") {
        addr.custom_addrs.push_back(read_custom_addr(c));
      } else {
        c.fail(unknown_variant_text(kind, kTransportKinds));
      }
      if (c.next_key(kind)) c.fail("invalid type: map, expected enum TransportAddr");
    });
  });
  sort_unique(addr.relay_urls, std::less<>());
  sort_unique(addr.ip_addrs, ip_before);
  sort_unique(addr.custom_addrs, custom_before);
  return addr;
}

void write_log(JsonWriter& w, const Log& log) {
  w.begin_object();
  w.field("team", log.team);
  w.key("entries");
  w.begin_array();
  for (const Entry& entry : log.entries) write_entry(w, entry);
  w.end_array();
  w.end_object();
}

Log read_log(JsonCursor& c) {
  Log log;
  read_json_record(c, "struct Log", kLogFields, 0b11, 2, [&](size_t k) {
    if (k == 0) {
      log.team = c.string();
    } else {
      read_json_array(c, "a sequence", [&] { log.entries.push_back(read_entry(c)); });
    }
  });
  return log;
}

void write_backup_key(JsonWriter& w, const BackupKey& key) {
  w.begin_object();
  w.field("key", key.key);
  w.field("created_at", key.created_at);
  w.key("excludes");
  w.begin_array();
  for (const std::string& item : key.excludes) w.string(item);
  w.end_array();
  w.key("generation");
  w.u64(key.generation);
  // Only a signed key has these: an unsigned one keeps the form earlier versions wrote.
  if (key.by) w.field("by", *key.by);
  if (key.sig) w.field("sig", *key.sig);
  w.end_object();
}

BackupKey read_backup_key(JsonCursor& c) {
  BackupKey key;
  read_json_record(c, "struct BackupKey", kKeyFields, 0b0011, 2, [&](size_t k) {
    switch (k) {
      case 0: key.key = c.string(); break;
      case 1: key.created_at = c.string(); break;
      case 2: read_json_array(c, "a sequence", [&] { key.excludes.push_back(c.string()); }); break;
      case 3: key.generation = c.u64(); break;
      case 4: key.by = read_opt_string(c); break;
      default: key.sig = read_opt_string(c);
    }
  });
  return key;
}

void write_backup_conf(JsonWriter& w, const BackupConf& conf) {
  if (!is_utf8(conf.dir)) throw Error("path contains invalid UTF-8 characters");
  w.begin_object();
  w.field("dir", conf.dir);
  write_opt_string(w, "last_at", conf.last_at);
  write_opt_string(w, "last_error", conf.last_error);
  write_opt_string(w, "last_digest", conf.last_digest);
  w.end_object();
}

BackupConf read_backup_conf(JsonCursor& c) {
  BackupConf conf;
  read_json_record(c, "struct BackupConf", kConfFields, 0b1, 1, [&](size_t k) {
    switch (k) {
      case 0: conf.dir = c.string("path string"); break;
      case 1: conf.last_at = read_opt_string(c); break;
      case 2: conf.last_error = read_opt_string(c); break;
      default: conf.last_digest = read_opt_string(c);
    }
  });
  return conf;
}

void write_addr_map(JsonWriter& w, const std::map<std::string, p2p::EndpointAddr>& addrs) {
  w.begin_object();
  for (const auto& [id, addr] : addrs) {
    w.key(id);
    write_endpoint_addr(w, addr);
  }
  w.end_object();
}

std::map<std::string, p2p::EndpointAddr> read_addr_map(JsonCursor& c) {
  return read_map<p2p::EndpointAddr>(c, [&] { return read_endpoint_addr(c); });
}

void write_key_map(JsonWriter& w, const std::map<std::string, BackupKey>& keys) {
  w.begin_object();
  for (const auto& [id, key] : keys) {
    w.key(id);
    write_backup_key(w, key);
  }
  w.end_object();
}

std::map<std::string, BackupKey> read_key_map(JsonCursor& c) {
  return read_map<BackupKey>(c, [&] { return read_backup_key(c); });
}

std::string write_team_file(const TeamFile& file) {
  std::string out;
  out.reserve(128);
  JsonWriter w(out, JsonLayout::indented);
  w.begin_object();
  w.key("log");
  write_log(w, file.log);
  w.key("addrs");
  write_addr_map(w, file.addrs);
  w.key("peers");
  w.begin_object();
  for (const auto& [id, status] : file.peers) {
    w.key(id);
    w.begin_object();
    write_opt_string(w, "last_sync_at", status.last_sync_at);
    write_opt_string(w, "last_error", status.last_error);
    w.end_object();
  }
  w.end_object();
  w.key("keys");
  write_key_map(w, file.keys);
  w.key("projects");
  w.begin_object();
  for (const auto& [id, keys] : file.projects) {
    w.key(id);
    w.begin_array();
    for (const std::string& key : keys) w.string(key);
    w.end_array();
  }
  w.end_object();
  w.key("backup");
  if (file.backup) {
    write_backup_conf(w, *file.backup);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

TeamFile read_team_file(std::string_view bytes) {
  TeamFile file;
  JsonCursor c(bytes);
  read_json_record(c, "struct TeamFile", kTeamFileFields, 0b1, 1, [&](size_t k) {
    switch (k) {
      case 0: file.log = read_log(c); break;
      case 1: file.addrs = read_addr_map(c); break;
      case 2: file.peers = read_map<PeerStatus>(c, [&] { return read_peer_status(c); }); break;
      case 3: file.keys = read_key_map(c); break;
      case 4:
        file.projects = read_map<std::set<std::string>>(c, [&] {
          std::set<std::string> keys;
          read_json_array(c, "a sequence", [&] { keys.insert(c.string()); });
          return keys;
        });
        break;
      default:
        if (c.take_null()) {
          file.backup.reset();
        } else {
          file.backup = read_backup_conf(c);
        }
    }
  });
  c.finish();
  return file;
}

}  // namespace qb::team
