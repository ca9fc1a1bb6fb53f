/*
 * Turns team files and their parts into JSON and back. Endpoint addresses are written and read by
 * hand here, because their address list mixes three kinds of entry; the other types go through the
 * generic field and map helpers. The address reader sorts its lists and drops duplicates, so
 * addresses that differ only in the order or repetition of their entries are written out alike.
 * That matters to save_team_if_changed, which compares the text made here with the bytes it
 * loaded.
 */
#include "team/team_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace qb::team {

// Each address is an object with one key that names its kind, as in {"id": "..", "addrs":
// [{"Relay": ".."}, {"Ip": ".."}, {"Custom": {"id": 7, "data": [1, 255]}}]}. Relays come first,
// then IP addresses, then custom ones, each list in the order it is held: nothing is sorted here,
// so a stable text depends on the lists being in order already.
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
    // Bytes go out as numbers from 0 to 255. The reader also takes a string, but data read that
    // way is written back in this form.
    for (uint8_t byte : custom.data) w.u64(byte);
    w.end_array();
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

namespace {

// The position in these lists is the index `k` the record callbacks receive, so reordering the
// names would swap what the branches below read.
constexpr std::array<std::string_view, 2> kAddrFields = {"id", "addrs"};
constexpr std::array<std::string_view, 2> kCustomFields = {"id", "data"};
const std::vector<std::string_view> kTransportKinds = {"Relay", "Ip", "Custom"};

// Not a field list: its data may be a text or an array of bytes.
p2p::CustomAddr read_custom_addr(JsonCursor& c) {
  p2p::CustomAddr custom;
  read_json_record(c, "struct CustomAddr", kCustomFields, 0b11, 2, [&](size_t k) {
    if (k == 0) {
      custom.id = c.u64();
    } else if (c.peek() == JsonCursor::Kind::string) {
      // The text's own bytes become the data: "ab" gives 97 and 98.
      const std::string text = c.string();
      custom.data.assign(text.begin(), text.end());
    } else {
      read_json_array(c, "a sequence", [&] {
        // The position is noted before the number is consumed, so the error points at the number
        // and not past it. 255 is accepted, 256 fails.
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
  // With equal ids, 30 bytes starting with 0xff sort before 31 bytes starting with 0x00. Among
  // short data {9} comes before {1, 2} by length; two long runs are compared by bytes alone,
  // whatever their lengths.
  const bool short_a = a.data.size() <= 30, short_b = b.data.size() <= 30;
  if (short_a != short_b) return short_a;
  if (short_a && a.data.size() != b.data.size()) return a.data.size() < b.data.size();
  return a.data < b.data;
}

// Two items count as equal when neither sorts before the other, so `less` must be a strict
// ordering that looks at every part that matters: what it ignores would be merged away. Sorting
// first is needed because std::unique only drops neighbours.
template <typename T, typename Less>
void sort_unique(std::vector<T>& items, Less less) {
  std::sort(items.begin(), items.end(), less);
  items.erase(std::unique(items.begin(), items.end(), [&](const T& x, const T& y) { return !less(x, y) && !less(y, x); }),
              items.end());
}

}  // namespace

// Not a field list: its addresses are a list of variants, read into three sets in one order.
p2p::EndpointAddr read_endpoint_addr(JsonCursor& c) {
  p2p::EndpointAddr addr;
  read_json_record(c, "struct EndpointAddr", kAddrFields, 0b11, 2, [&](size_t k) {
    if (k == 0) {
      // Kept so that an id that doesn't parse is reported at the start of its text, with the
      // parser's own message.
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
      // A bare string in place of an object is an error either way; the message tells a known kind
      // without its value, such as "Relay", from a kind that doesn't exist.
      if (c.peek() == JsonCursor::Kind::string) {
        const std::string kind = c.string();
        c.fail(std::find(kTransportKinds.begin(), kTransportKinds.end(), kind) == kTransportKinds.end()
                   ? unknown_variant_text(kind, kTransportKinds)
                   : "invalid type: unit variant, expected newtype variant");
      }
      c.begin_object("enum TransportAddr");
      std::string kind;
      // An entry must hold exactly one key. An empty object fails here, and a second key fails
      // after the value has been read.
      if (!c.next_key(kind)) c.fail("invalid type: map, expected enum TransportAddr");
      if (kind == "Relay") {
        addr.relay_urls.push_back(c.string());
      } else if (kind == "Ip") {
        const size_t start = c.value_start();
        const std::string text = c.string();
        try {
          addr.ip_addrs.push_back(p2p::parse_socket_addr(text));
        } catch (const Error&) {
          // The parser's message is replaced by a fixed one, placed at the start of the address
          // text.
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
  // Done once, after all entries are in, since the kinds may come mixed and in any order in the
  // input.
  sort_unique(addr.relay_urls, std::less<>());
  sort_unique(addr.ip_addrs, ip_before);
  sort_unique(addr.custom_addrs, custom_before);
  return addr;
}

// The log, the backup key and the backup settings use the generic field functions in both
// directions, so what is written and what is read follow the same description of the type.
void write_log(JsonWriter& w, const Log& log) { write_json_fields(w, log); }

Log read_log(JsonCursor& c) { return read_json_fields<Log>(c); }

void write_backup_key(JsonWriter& w, const BackupKey& key) { write_json_fields(w, key); }

BackupKey read_backup_key(JsonCursor& c) { return read_json_fields<BackupKey>(c); }

void write_backup_conf(JsonWriter& w, const BackupConf& conf) { write_json_fields(w, conf); }

BackupConf read_backup_conf(JsonCursor& c) { return read_json_fields<BackupConf>(c); }

void write_addr_map(JsonWriter& w, const std::map<std::string, p2p::EndpointAddr>& addrs) {
  JsonCodec<std::map<std::string, p2p::EndpointAddr>>::write(w, addrs);
}

std::map<std::string, p2p::EndpointAddr> read_addr_map(JsonCursor& c) {
  std::map<std::string, p2p::EndpointAddr> addrs;
  // The codec fills a map handed to it, so it starts out empty here and is returned once filled.
  JsonCodec<std::map<std::string, p2p::EndpointAddr>>::read(c, addrs);
  return addrs;
}

void write_key_map(JsonWriter& w, const std::map<std::string, BackupKey>& keys) {
  JsonCodec<std::map<std::string, BackupKey>>::write(w, keys);
}

std::map<std::string, BackupKey> read_key_map(JsonCursor& c) {
  std::map<std::string, BackupKey> keys;
  JsonCodec<std::map<std::string, BackupKey>>::read(c, keys);
  return keys;
}

// This text is compared byte for byte with the loaded file. A change of layout or field order
// would therefore make each team file be rewritten at its next locked step, even one that changed
// nothing.
std::string write_team_file(const TeamFile& file) { return json_text(file, JsonLayout::indented); }

// An error from here reaches the user through load_team, which puts the file's path in front of
// it.
TeamFile read_team_file(std::string_view bytes) { return read_json_text<TeamFile>(bytes); }

}  // namespace qb::team
