// A collection's manifest: its id, title, author, version time, embedding model, whether it was
// removed, its files, and once shared with a team the team, signer and signature. One compact
// JSON form serves the catalogue, uploads and team messages, so one manifest always gives the
// same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.hpp"

namespace qb::library {

struct FileEntry {
  static constexpr std::string_view json_name = "struct FileEntry";
  std::string path;    // relative, "/" between components
  std::string sha256;  // 64 lower-case hex digits
  uint64_t size = 0;
  bool indexed = false;
  bool operator==(const FileEntry&) const = default;
  template <typename V>
  void fields(V&& v) {
    v("path", path);
    v("sha256", sha256);
    v("size", size);
    v("indexed", indexed);
  }
};

struct Manifest {
  static constexpr std::string_view json_name = "struct Manifest";
  uint32_t version = 1;
  std::string collection;
  std::string title;
  std::string author;
  std::string created_at;
  std::string model;
  bool deleted = false;
  std::vector<FileEntry> files;
  std::optional<std::string> team;
  std::optional<std::string> by;
  std::optional<std::string> sig;
  bool operator==(const Manifest&) const = default;
  // "deleted" may be missing from an object (false); the array form needs the first eight.
  template <typename V>
  void fields(V&& v) {
    v("version", version);
    v("collection", collection);
    v("title", title);
    v("author", author);
    v("created_at", created_at);
    v("model", model);
    v("deleted", deleted, JsonField::defaulted);
    v("files", files);
    v("team", team, JsonField::trailing | JsonField::omit_absent);
    v("by", by, JsonField::trailing | JsonField::omit_absent);
    v("sig", sig, JsonField::trailing | JsonField::omit_absent);
  }
};

inline constexpr std::string_view kManifestTag = "wendlemoor-collection-v1";
inline constexpr std::string_view kOldManifestTag = "quillbarrow-collection-v1";

// Compact; "team", "by" and "sig" left out when absent.
void write_manifest(JsonWriter& w, const Manifest& manifest);
Manifest read_manifest(JsonCursor& c);
std::string manifest_text(const Manifest& manifest);
// One value, then only white space.
Manifest read_manifest_text(std::string_view json);

// [tag, collection, title, created_at, model, deleted, files, team|null, by|null]
std::string manifest_signed_bytes(const Manifest& manifest, std::string_view tag);
std::string manifest_bytes_to_sign(const Manifest& manifest);
// Whether `sig` is `by`'s signature under either tag (the older one's bytes are made only when
// the new one's fail). Never fails.
bool verify_manifest(const Manifest& manifest);

// Exactly 64 bytes of "0"-"9" and "a"-"f": a content digest as blobs and file entries name it.
bool is_sha256_hex(std::string_view text);
// "bad collection id", "bad file hash for {path}", "unsafe path {path}".
void check_manifest(const Manifest& manifest);
// Relative, no "\" or NUL, no empty, "." or ".." component.
bool is_safe_path(std::string_view path);
// Whether `a` replaces `b`: the later created_at, then the greater signer.
bool manifest_is_newer(const Manifest& a, const Manifest& b);

}  // namespace qb::library
