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
// "no collection {id}" for an unknown or already removed one.
void remove_collection(Library& lib, const std::string& id);
// Windows of 40 lines, 34 apart, each cut to 2,000 bytes; blank windows are dropped. No embeddings.
std::vector<Chunk> chunk_text(std::string_view text);
// `file` relative to `root` with "/" between components, when it lies under it and the result is
// a safe relative path.
std::optional<std::string> relative_path(const std::filesystem::path& root, const std::filesystem::path& file);
// The current time as manifests carry it: milliseconds and "Z".
std::string manifest_time_now();

}  // namespace qb::library
