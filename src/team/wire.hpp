// The messages of the team protocol: the asking member's Request, the answering member's Reply
// and the closing Final. Read in one pass off the message bytes (no tree of the whole message:
// a message may be 64 MiB) and written compact, every field present.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/manifest.hpp"
#include "memory/episode.hpp"
#include "team/team_file.hpp"

namespace qb::team {

// A collection's version: its manifest's created_at, and its signer when it has one.
struct VersionPair {
  std::string first;
  std::optional<std::string> second;
  bool operator==(const VersionPair&) const = default;
};
using VersionMap = std::map<std::string, VersionPair>;
using AddrMap = std::map<std::string, p2p::EndpointAddr>;
// A shared file's content hash and its chunk index (gzip, then base64).
using LibIndex = std::pair<std::string, std::string>;

enum class RequestKind : uint8_t { sync, library, blob };
constexpr auto enum_words(RequestKind) {
  using enum RequestKind;
  return word_table<RequestKind>("RequestKind", {{sync, "sync"}, {library, "library"}, {blob, "blob"}});
}

struct Request {
  std::string team;
  RequestKind kind = RequestKind::sync;
  VersionMap collections;
  std::vector<std::string> indexes;
  std::optional<std::string> blob;
  std::optional<Grant> grant;
  std::vector<Entry> entries;
  AddrMap addrs;
  std::vector<std::string> have;
  std::optional<std::set<std::string>> projects;
  bool operator==(const Request&) const = default;
};

struct Final {
  std::vector<memory::Episode> episodes;
  std::map<std::string, BackupKey> keys;
  std::vector<library::Manifest> collections;
  std::vector<LibIndex> lib_indexes;
  bool operator==(const Final&) const = default;
};

struct Reply {
  bool ok = false;
  std::optional<std::string> error;
  std::vector<Entry> entries;
  AddrMap addrs;
  std::vector<std::string> have;
  std::optional<std::set<std::string>> projects;
  std::vector<memory::Episode> episodes;
  std::map<std::string, BackupKey> keys;
  std::vector<library::Manifest> collections;
  std::vector<LibIndex> lib_indexes;
  VersionMap lib_have;
  std::vector<std::string> have_indexes;
  std::optional<std::string> blob;  // a file's content, base64
  bool operator==(const Reply&) const = default;
};

// One episode: the memory module's form, read without keeping keys it does not know.
memory::Episode read_episode(JsonCursor& c);
void write_episode(JsonWriter& w, const memory::Episode& episode);
// An array of them, read on the work pool; the errors are those of reading them in turn.
std::vector<memory::Episode> read_episodes(JsonCursor& c);

// Appended to `out`, compact.
void write_request(std::string& out, const Request& request);
void write_final(std::string& out, const Final& final);
void write_reply(std::string& out, const Reply& reply);
// The reply to a file request that carries `content`, as write_reply writes it with `blob` set to
// its base64, the text encoded straight into `out` (whose memory is reused) without a copy between.
void write_blob_reply(std::string& out, std::string_view content);

// One message body: one value, white space around it. Throws the reader's error with its place.
Request read_request(std::string_view bytes);
Final read_final(std::string_view bytes);
Reply read_reply(std::string_view bytes);
// The same, with the `blob` text left where it lies in `bytes` (or, when it holds escapes, in
// `copy`) and given in `blob` rather than in the reply: a file's text is not copied.
Reply read_reply_keeping_blob(std::string_view bytes, std::optional<std::string_view>& blob, std::string& copy);

}  // namespace qb::team

namespace qb {

// Episodes as members of other records, in the memory module's form.
template <>
struct JsonCodec<memory::Episode> : JsonCodecVia<team::read_episode, team::write_episode> {};
template <>
struct JsonCodec<std::vector<memory::Episode>> {
  static void read(JsonCursor& c, std::vector<memory::Episode>& v) { v = team::read_episodes(c); }
  static void write(JsonWriter& w, const std::vector<memory::Episode>& v) {
    w.begin_array();
    for (const memory::Episode& e : v) team::write_episode(w, e);
    w.end_array();
  }
};

}  // namespace qb
