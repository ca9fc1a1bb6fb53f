// Flushing what a peer wrote, for benchmarks whose side of ours returns with its files durable:
// the peer's files and folders, flushed as our own batch writer flushes files it wrote together
// (platform/fs/files.hpp): few or large files each on its own, many small ones by one flush of
// the file system, which then also writes whatever else the machine has waiting, ours alike.
#pragma once

#include <filesystem>

namespace qb::bench {

// Makes every regular file and folder below `root` (itself included) durable as flush_file_by_file
// says: file by file, the writeback of every file started first, then each file's data flushed
// and each folder synced; or one syncfs. Links are not followed. False when one could not be
// opened or flushed.
bool flush_tree(const std::filesystem::path& root);

}  // namespace qb::bench
