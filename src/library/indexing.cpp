/*
 * Turns a folder or a single file into a collection, and withdraws one again. Adding takes each
 * file through reading, hashing, the blob write and, for a hash the index knows nothing of,
 * chunking and embedding. The manifest is stored after the last file, so a failure on the way can
 * leave blobs and chunks behind but no changed collection. Removing stores a manifest marked
 * deleted in place of the old one, and which fields it keeps decides how it ranks against other
 * versions.
 */
#include "library/indexing.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/embed/embedder.hpp"
#include "library/blobs.hpp"
#include "library/chunk_index.hpp"
#include "memory/settings/config.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/fs/walk.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "platform/time.hpp"

namespace qb::library {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunkLines = 40;
constexpr size_t kChunkStep = 34;
constexpr size_t kChunkBytes = 2000;
constexpr size_t kBinaryProbe = 8192;
constexpr size_t kEmbedBatch = 32;

// For manifests and messages; files are opened through their fs::path, since this text can differ
// from a name that is not UTF-8.
std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

// The regular files below `root`, ignore files applied, sorted component by component.
std::vector<fs::path> walk_files(const fs::path& root) {
  WalkOptions options;
  options.git_rules_outside_repositories = true;
  options.global_excludes = false;
  options.stop_at_unreadable = true;
  FolderWalk walk(root, options);
  std::vector<fs::path> files;
  while (auto entry = walk.next()) {
    if (entry->kind != EntryKind::file) continue;
    // Checked before the push, so exactly 50,000 files pass and one more ends the add before
    // anything is written.
    if (files.size() >= kMaxWalkFiles)
      fail("more than {} files under {}; add a smaller folder", kMaxWalkFiles, path_text(root));
    files.push_back(std::move(entry->path));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Embeds the chunks in batches and stores them under the content's hash; the number stored.
uint64_t index_content(Library& lib, const std::string& sha, std::vector<Chunk> chunks) {
  const auto& model = core::embed::embedder();
  for (size_t at = 0; at < chunks.size(); at += kEmbedBatch) {
    // 70 chunks go out as 32, 32 and 6; `vectors` starts at 0 for each batch, hence i - at below.
    const size_t end = std::min(chunks.size(), at + kEmbedBatch);
    std::vector<std::string> texts;
    for (size_t i = at; i < end; ++i) texts.push_back(chunks[i].text);
    auto vectors = core::embed::embed_batch(model, texts);
    for (size_t i = at; i < end; ++i) chunks[i].emb = std::move(vectors[i - at]);
  }
  // Stored only once every batch is embedded, so a failing embedder leaves no partly indexed
  // content.
  store_chunks(lib, sha, chunks);
  return chunks.size();
}

bool has_nul(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos;
}

}  // namespace

std::string manifest_time_now() { return time_text(now(), 'T', TimeDigits::millis, "Z"); }

// Lines are views into `text`. A final newline opens no further line: "a\n" is one line, "a\n\nb"
// three.
std::vector<Chunk> chunk_text(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  std::vector<Chunk> chunks;
  const size_t n = lines.size();
  for (size_t s = 0; s < n; s += kChunkStep) {
    const size_t e = std::min(s + kChunkLines, n);
    std::string t;
    for (size_t i = s; i < e; ++i) {
      if (i > s) t += '\n';
      t += lines[i];
      // `e` still names the window's last line after this break, so a cut chunk keeps its full
      // line range.
      if (t.size() > kChunkBytes + 4) break;  // the rest would be cut off anyway
    }
    if (t.size() > kChunkBytes) {
      // Backs up to the start of a character: when a three-byte one fills bytes 1999-2001, the cut
      // falls at 1999 and the whole character goes.
      size_t cut = kChunkBytes;
      while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
      t.resize(cut);
    }
    if (!trim_white_space(t).empty()) {
      // Numbered by what is kept, so a dropped blank window leaves no gap; the line range is
      // 1-based and inclusive.
      chunks.push_back(Chunk{chunks.size(), s + 1, e, std::move(t), {}});
    }
    // The last line is covered. Without this, 40 lines would give a second window of 35-40 that
    // repeats the end of the first.
    if (s + kChunkLines >= n) break;
  }
  return chunks;
}

std::optional<std::string> relative_path(const fs::path& root, const fs::path& file) {
  const std::optional<fs::path> below = path_below(file, root);
  if (!below) return std::nullopt;
  std::string out;
  for (const fs::path& part : *below) {
    if (!out.empty()) out += '/';
    out += path_text(part);
  }
  if (!is_safe_path(out)) return std::nullopt;
  return out;
}

AddReport add_folder(Library& lib, const std::string& path, const std::optional<std::string>& id,
                     const std::optional<std::string>& title, const std::optional<std::string>& team) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) throw Error(ec.message()).context(fmt::format("{} not found", path));
  std::string name = resolved.has_filename() ? path_text(resolved.filename()) : "files";
  // A given id goes through slug too, so the collection's id may differ from what was typed.
  const std::string collection = memory::settings::slug(id ? *id : name);
  if (collection.empty()) throw Error("give the collection an id (letters, digits, - or _)");

  fs::path root;
  std::vector<fs::path> files;
  if (fs::is_directory(resolved)) {
    root = resolved;
    files = walk_files(resolved);
  } else {
    if (!resolved.has_parent_path()) throw Error("file has no folder");
    // With the parent as root, the file's relative path is its bare name.
    root = resolved.parent_path();
    files.push_back(resolved);
  }

  AddReport report;
  report.collection = collection;
  std::vector<FileEntry> entries;
  for (const fs::path& file : files) {
    auto rel = relative_path(root, file);
    if (!rel) continue;
    uint64_t size = fs::file_size(file, ec);
    if (ec) size = 0;
    if (size > kMaxFileBytes) {
      report.skipped.push_back(fmt::format("{}: larger than {} MB", *rel, kMaxFileBytes >> 20));
      continue;
    }
    std::string bytes;
    try {
      bytes = read_file(file);
    } catch (const Error& e) {
      report.skipped.push_back(fmt::format("{}: {}", *rel, e.causes().empty() ? e.message() : e.causes().back()));
      continue;
    }
    const std::string sha = sha256_hex(bytes);
    // Written for binary and large files as well, and before the manifest, which must not list a
    // content the blob folder lacks.
    write_blob(lib, sha, bytes);
    bool indexed = false;
    // A content once marked NotIndexed is not probed or chunked again, whichever file brings it.
    switch (index_state(lib, sha)) {
      case IndexState::Indexed: indexed = true; break;
      case IndexState::NotIndexed: break;
      case IndexState::Absent: {
        std::vector<Chunk> chunks;
        if (!has_nul(bytes) && size <= kMaxIndexedBytes && is_utf8(bytes)) chunks = chunk_text(bytes);
        if (chunks.empty()) {
          mark_not_indexed(lib, sha);
        } else {
          // Embedded as met, so memory does not grow with the folder; an identical content met
          // later in this add finds it indexed.
          report.chunks += index_content(lib, sha, std::move(chunks));
          report.newly_indexed += 1;
          indexed = true;
        }
        break;
      }
    }
    report.bytes += size;
    entries.push_back(FileEntry{*rel, sha, size, indexed});
  }
  if (entries.empty()) fail("nothing to add in {}", path_text(resolved));
  // The walk sorted by component, which puts a/b before a.txt; as text a.txt comes first, because
  // '.' is less than '/'.
  std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });

  std::optional<Manifest> current;
  try {
    current = collection_manifest(lib, collection);
  } catch (const std::exception&) {
    // Unreadable: added as if there were none, so its title and team are not carried over.
  }
  Manifest m;
  m.version = 1;
  m.collection = collection;
  m.title = title ? *title : current ? current->title : name;
  m.author = lib.settings.user_id;
  m.created_at = manifest_time_now();
  m.model = std::string(kEmbeddingModel);
  // The list replaces the earlier one whole: a file gone from the folder since the last add leaves
  // the collection.
  m.files = std::move(entries);
  m.team = team ? team : current ? current->team : std::nullopt;
  report.files = m.files.size();
  upsert_collection(lib, m, path_text(resolved), true, std::nullopt);
  return report;
}

Removal remove_collection(Library& lib, const std::string& id) {
  auto m = collection_manifest(lib, id);
  if (!m) fail("no collection {}", id);
  // The signature covers the deleted flag and the file list, so it cannot outlive these changes.
  m->deleted = true;
  m->files.clear();
  m->sig.reset();
  // Only what was added here is this user's to remove for everyone (as only it is signed as ours).
  if (!collection_source(lib, id)) {
    // created_at and `by` stay as they were: against the version it replaces, manifest_is_newer
    // finds the same time and signer, hence nothing newer.
    upsert_collection(lib, *m, std::nullopt, false, std::nullopt);
    return Removal{m->author};
  }
  m->author = lib.settings.user_id;
  // A fresh time ranks the tombstone above the version it replaces, since manifest_is_newer looks
  // at created_at first.
  m->created_at = manifest_time_now();
  m->by.reset();
  upsert_collection(lib, *m, std::nullopt, true, std::nullopt);
  return Removal{};
}

// The two ways of removing differ in `by`: the local one keeps a signer without a signature, while
// the user's own clears both until it is signed.
bool removed_here_only(const Manifest& m) { return m.deleted && m.by && !m.sig; }

}  // namespace qb::library
