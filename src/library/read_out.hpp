// Giving a collection's files back: a range of lines of one text file, or the files written into
// a folder. Contents not in the blob folder are fetched on the way and kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "library/library.hpp"

namespace qb::library {

inline constexpr uint64_t kMaxReadLines = 2000;

struct ReadResult {
  std::string collection;
  std::string path;
  uint64_t start_line = 0;
  uint64_t end_line = 0;
  uint64_t total_lines = 0;
  std::string text;
};

struct PullReport {
  std::string dest;
  uint64_t written = 0;
  uint64_t unchanged = 0;
  uint64_t bytes_downloaded = 0;
};

// Lines start..end (1-based, inclusive, at most 2,000); "no file {path} in {collection}";
// "{path} is binary ({n} bytes); use pull to save it".
ReadResult read_library_file(Library& lib, const std::string& collection, const std::string& path,
                             std::optional<uint64_t> start_line, std::optional<uint64_t> end_line);

// Writes the collection's files (those at or under `subdir` when given) below `dest`. Each file
// is replaced atomically, and never through a link: a path whose folders or file are links is
// refused, so nothing lands outside `dest`.
PullReport pull_to_folder(Library& lib, const std::string& collection, const std::string& dest,
                          const std::optional<std::string>& subdir);

}  // namespace qb::library
