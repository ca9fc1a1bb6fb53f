// Reading the files of a session's folder: only regular files are ever opened for their content
// (a FIFO or a device in the folder would block a read forever or have side effects), and the
// test is made on the opened file itself, so a swap after a look cannot slip one in.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs/fd.hpp"

namespace qb::session::workspace {

struct RegularFile {
  UniqueFd fd;
  struct stat st {};
};

// The file opened for reading (links followed, never blocking on open), or nothing when it
// cannot be opened or is not a regular file.
std::optional<RegularFile> open_regular_file(const std::filesystem::path& path);

// Up to `limit` bytes from the file's start, or nothing on a read error.
std::optional<std::string> read_prefix(const RegularFile& file, size_t limit);

// The whole content of a regular file of at most `limit` bytes; nothing when it is not a
// regular file, is larger or cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, size_t limit);

}  // namespace qb::session::workspace
