// Folder indexing: a folder (or one file) becomes a collection. Every file's content goes to the
// blob folder; contents new to the library are cut into overlapping windows of lines, embedded
// and stored for search, once per library whatever collection holds them; then the collection's
// new, unsigned manifest is stored as pending. Removal stores a deleted manifest, so it travels
// to teammates like any other change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/catalogue.hpp"

namespace qb::library {

inline constexpr size_t kMaxWalkFiles = 50000;
inline constexpr uint64_t kMaxFileBytes = 25u << 20;
inline constexpr uint64_t kMaxIndexedBytes = 1u << 20;

struct AddReport {
  std::string collection;
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t newly_indexed = 0;
  uint64_t chunks = 0;
  std::vector<std::string> skipped;
};

AddReport add_folder(Library& lib, const std::string& path, const std::optional<std::string>& id,
                     const std::optional<std::string>& title, const std::optional<std::string>& team);
// What a removal did. A collection added here is removed for everyone: its tombstone, this
// user's, is uploaded and travels to teammates. Another's (taken from a teammate or the worker)
// is removed here only, `stays_with` its author: its tombstone keeps the version it replaces and
// goes nowhere, so that version never comes back here, while a newer one of its author's does.
struct Removal {
  std::optional<std::string> stays_with;  // the author, when removed here only
};
// "no collection {id}" for an unknown or already removed one.
Removal remove_collection(Library& lib, const std::string& id);
// Whether `m` is the tombstone of a collection removed here only (remove_collection).
bool removed_here_only(const Manifest& m);
// Windows of 40 lines, 34 apart, each cut to 2,000 bytes; blank windows are dropped. No embeddings.
std::vector<Chunk> chunk_text(std::string_view text);
// `file` relative to `root` with "/" between components, when it lies under it and the result is
// a safe relative path.
std::optional<std::string> relative_path(const std::filesystem::path& root, const std::filesystem::path& file);
// The current time as manifests carry it: milliseconds and "Z".
std::string manifest_time_now();

}  // namespace qb::library
