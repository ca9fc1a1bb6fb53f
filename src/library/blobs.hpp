// The blob folder: every content once, named by its SHA-256 (64 lower-case hex digits), at
// blobs/<first two digits>/<digest>. A blob appears only by the rename (or link) of a finished
// file, and readers check the digest of what they read, so damage shows as absence.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "library/library.hpp"
#include "library/manifest.hpp"

namespace qb::library {

// Only forms the path; `name` is a digest text.
std::filesystem::path blob_path(const Library& lib, std::string_view name);
// Stores `content` as blob `name`. Refuses content of another digest with "content does not match
// its hash" before touching any file. A blob already there with the right content is kept; one
// with damaged content is written again. File-system errors pass up.
void write_blob(const Library& lib, std::string_view name, std::string_view content);
// write_blob for content whose digest the caller has just checked to be `name`, and that is most
// likely not stored yet (it was fetched because it was missing): the blob is written first and an
// existing one found by the rename, which never replaces a sound blob.
void write_checked_blob(const Library& lib, std::string_view name, std::string_view content);
// The names in the blob folder now: a blob whose two-digit subfolder is not among them is not
// there either, which a look at each file of a large pull need not ask the disk.
std::set<std::string> blob_subfolders(const Library& lib);
// The blob's content when it exists and has the digest `name`; nothing otherwise. Never fails.
std::optional<std::string> library_remote_helper(const Library& lib, std::string_view name);

}  // namespace qb::library
