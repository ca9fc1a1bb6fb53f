/*
 * Converts manifests to and from JSON, builds the bytes a signature covers, and judges and ranks
 * manifests. The JSON follows the struct's field list, while the signed bytes are put together by
 * hand, so a new field is not signed until it is added there. verify_manifest looks only at the
 * signature and check_manifest only at id, hashes and paths; neither calls the other.
 */
#include "library/manifest.hpp"

#include "p2p/signature_text.hpp"
#include "platform/error.hpp"

namespace qb::library {

namespace {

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

void write_manifest(JsonWriter& w, const Manifest& m) { write_json_fields(w, m); }

Manifest read_manifest(JsonCursor& c) { return read_json_fields<Manifest>(c); }

std::string manifest_text(const Manifest& manifest) { return json_text(manifest, JsonLayout::compact); }

Manifest read_manifest_text(std::string_view json) { return read_json_text<Manifest>(json); }

std::string manifest_signed_bytes(const Manifest& m, std::string_view tag) {
  std::string out;
  JsonWriter w(out, JsonLayout::compact);
  // Order and positions are part of what was signed: changing either makes existing signatures
  // fail.
  w.begin_array();
  w.string(tag);
  w.string(m.collection);
  w.string(m.title);
  w.string(m.created_at);
  w.string(m.model);
  w.boolean(m.deleted);
  JsonCodec<std::vector<FileEntry>>::write(w, m.files);
  for (const auto* optional : {&m.team, &m.by}) {
    if (*optional) {
      w.string(**optional);
    } else {
      // The null holds the place, so a team without a signer (team, null) and a signer without a
      // team (null, by) give different bytes.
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
    // An exception on the way counts as a failed check.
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
    // The empty test also refuses "a//b" and "a/"; a name that merely starts with dots, such as
    // "..b", passes.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool manifest_is_newer(const Manifest& a, const Manifest& b) {
  // Compared as text, which follows time because manifest_time_now writes one fixed layout.
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  // At equal times a signed manifest beats an unsigned one; with equal signers too, neither
  // replaces the other.
  if (!a.by) return false;
  if (!b.by) return true;
  return *a.by > *b.by;
}

}  // namespace qb::library
