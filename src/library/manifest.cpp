#include "library/manifest.hpp"

#include <fmt/format.h>

#include <array>

#include "p2p/signature_text.hpp"
#include "platform/error.hpp"

namespace qb::library {

namespace {

constexpr std::array<std::string_view, 4> kEntryFields = {"path", "sha256", "size", "indexed"};
constexpr std::array<std::string_view, 11> kManifestFields = {
    "version", "collection", "title", "author", "created_at", "model", "deleted", "files", "team", "by", "sig"};

std::optional<std::string> read_opt_text(JsonCursor& c) {
  if (c.take_null()) return std::nullopt;
  return c.string();
}

void write_files(JsonWriter& w, const std::vector<FileEntry>& files) {
  w.begin_array();
  for (const FileEntry& entry : files) write_file_entry(w, entry);
  w.end_array();
}

bool is_collection_id(std::string_view id) {
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  for (char ch : id) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-')) return false;
  }
  return true;
}

}  // namespace

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char ch : text)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

void write_file_entry(JsonWriter& w, const FileEntry& entry) {
  w.begin_object();
  w.field("path", entry.path);
  w.field("sha256", entry.sha256);
  w.key("size");
  w.u64(entry.size);
  w.key("indexed");
  w.boolean(entry.indexed);
  w.end_object();
}

FileEntry read_file_entry(JsonCursor& c) {
  FileEntry entry;
  read_json_record(c, "struct FileEntry", kEntryFields, 0b1111, 4, [&](size_t k) {
    switch (k) {
      case 0: entry.path = c.string(); break;
      case 1: entry.sha256 = c.string(); break;
      case 2: entry.size = c.u64(); break;
      default: entry.indexed = c.boolean();
    }
  });
  return entry;
}

void write_manifest(JsonWriter& w, const Manifest& m) {
  w.begin_object();
  w.key("version");
  w.u64(m.version);
  w.field("collection", m.collection);
  w.field("title", m.title);
  w.field("author", m.author);
  w.field("created_at", m.created_at);
  w.field("model", m.model);
  w.key("deleted");
  w.boolean(m.deleted);
  w.key("files");
  write_files(w, m.files);
  if (m.team) w.field("team", *m.team);
  if (m.by) w.field("by", *m.by);
  if (m.sig) w.field("sig", *m.sig);
  w.end_object();
}

Manifest read_manifest(JsonCursor& c) {
  Manifest m;
  // "deleted" may be missing from an object (false); the array form needs the first eight.
  read_json_record(c, "struct Manifest", kManifestFields, 0b10111111, 8, [&](size_t k) {
    switch (k) {
      case 0: {
        const uint64_t version = c.u64();
        if (version > UINT32_MAX) c.fail(fmt::format("invalid value: integer `{}`, expected u32", version));
        m.version = static_cast<uint32_t>(version);
        break;
      }
      case 1: m.collection = c.string(); break;
      case 2: m.title = c.string(); break;
      case 3: m.author = c.string(); break;
      case 4: m.created_at = c.string(); break;
      case 5: m.model = c.string(); break;
      case 6: m.deleted = c.boolean(); break;
      case 7: read_json_array(c, "a sequence", [&] { m.files.push_back(read_file_entry(c)); }); break;
      case 8: m.team = read_opt_text(c); break;
      case 9: m.by = read_opt_text(c); break;
      default: m.sig = read_opt_text(c);
    }
  });
  return m;
}

std::string manifest_text(const Manifest& manifest) {
  std::string out;
  JsonWriter w(out, JsonLayout::compact);
  write_manifest(w, manifest);
  return out;
}

Manifest read_manifest_text(std::string_view json) {
  JsonCursor c(json);
  Manifest m = read_manifest(c);
  c.finish();
  return m;
}

std::string manifest_signed_bytes(const Manifest& m, std::string_view tag) {
  std::string out;
  JsonWriter w(out, JsonLayout::compact);
  w.begin_array();
  w.string(tag);
  w.string(m.collection);
  w.string(m.title);
  w.string(m.created_at);
  w.string(m.model);
  w.boolean(m.deleted);
  write_files(w, m.files);
  for (const auto* optional : {&m.team, &m.by}) {
    if (*optional) {
      w.string(**optional);
    } else {
      w.null();
    }
  }
  w.end_array();
  return out;
}

std::string manifest_bytes_to_sign(const Manifest& manifest) { return manifest_signed_bytes(manifest, kManifestTag); }

bool verify_manifest(const Manifest& manifest) {
  if (!manifest.by || !manifest.sig) return false;
  try {
    // One tag at a time: the signed bytes hold every file entry, and nearly every signature is
    // under the first tag.
    for (std::string_view tag : {kManifestTag, kOldManifestTag}) {
      const std::string bytes[] = {manifest_signed_bytes(manifest, tag)};
      if (p2p::verify_signature(*manifest.by, bytes, *manifest.sig)) return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

void check_manifest(const Manifest& manifest) {
  if (!is_collection_id(manifest.collection)) throw Error("bad collection id");
  for (const FileEntry& entry : manifest.files) {
    if (!is_sha256_hex(entry.sha256)) fail("bad file hash for {}", entry.path);
    if (!is_safe_path(entry.path)) fail("unsafe path {}", entry.path);
  }
}

bool is_safe_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool manifest_is_newer(const Manifest& a, const Manifest& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  if (!a.by) return false;
  if (!b.by) return true;
  return *a.by > *b.by;
}

}  // namespace qb::library
