// The blob folder: every content once, named by its SHA-256 (64 lower-case hex digits), at
// blobs/<first two digits>/<digest>, or kept packed with other small contents that arrived
// together (see BlobPack). A blob appears only by the rename (or link) of a finished file, and
// readers check the digest of what they read in either form, so damage shows as absence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "library/catalogue.hpp"
#include "library/library.hpp"
#include "library/manifest.hpp"
#include "platform/fs/fd.hpp"

namespace qb::library {

// Only forms the path; `name` is a digest text.
std::filesystem::path blob_path(const Library& lib, std::string_view name);

// Where a blob's bytes lie: a file of its own (the whole file), or `size` bytes at `offset` of
// a pack.
struct BlobPlace {
  std::filesystem::path file;
  uint64_t offset = 0;
  std::optional<uint64_t> size;
};
// The loose blob when its file is there, else the place recorded for a packed one, else nothing.
// SQLite's errors pass up.
std::optional<BlobPlace> blob_place(Library& lib, std::string_view name);
// The bytes at `place` into `out` when they are at most `up_to`; false, with nothing read, for
// more. The digest is the caller's to check. Errors: "reading {file}" (a pack shorter than the
// place is read as damaged: "reading {file}" with "pack too short" as cause).
bool read_blob_place(const BlobPlace& place, std::string& out, uint64_t up_to);

// Small contents fetched in one run are appended to one file without a name in blobs/packs/,
// named when the run ends and their places recorded in the catalogue: a pull of a thousand small
// files makes one file for the library rather than a thousand (and a subfolder for each digest's
// first two digits). Not flushed, as loose blobs are not: after a power cut a pack may be short
// or hold zeros, which the digest check reads as absence. A pack given up before record() leaves
// nothing behind.
class BlobPack {
 public:
  explicit BlobPack(const Library& lib);
  // Appends `content`, whose digest the caller has checked to be `name`; one call at a time.
  // False, with nothing written, where files without a name cannot be made: the caller keeps the
  // content as a loose blob. File-system errors pass up.
  bool add(const std::string& name, std::string_view content);
  // Names the pack and records its contents' places, after which readers find them; once every
  // add has returned, on the thread that uses `lib`'s connection. An empty pack makes nothing.
  // Errors pass up, the contents then not found.
  void record(Library& lib);

 private:
  std::filesystem::path folder_;
  UniqueFd fd_;
  bool unsupported_ = false;
  uint64_t end_ = 0;
  std::vector<PackedBlob> added_;
};
// Stores `content` as blob `name`. Refuses content of another digest with "content does not match
// its hash" before touching any file. A blob already there with the right content is kept; one
// with damaged content is written again. File-system errors pass up.
void write_blob(const Library& lib, std::string_view name, std::string_view content);
// write_blob for content whose digest the caller has just checked to be `name`, and that is most
// likely not stored yet (it was fetched because it was missing): the blob is written first and an
// existing one found by the rename, which never replaces a sound blob.
void write_checked_blob(const Library& lib, std::string_view name, std::string_view content);
// The names in the blob folder now: a loose blob whose two-digit subfolder is not among them is
// not there either, which a look at each file of a large pull need not ask the disk.
std::set<std::string> blob_subfolders(const Library& lib);
// The blob's content, loose or packed, when it exists and has the digest `name`; nothing
// otherwise. With `loose_subfolders` (blob_subfolders of a moment ago) a loose blob is looked
// for only in a subfolder among them. Never fails.
std::optional<std::string> library_remote_helper(Library& lib, std::string_view name,
                                                 const std::set<std::string>* loose_subfolders = nullptr);

}  // namespace qb::library
