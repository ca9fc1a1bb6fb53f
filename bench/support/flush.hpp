// Flushing what a peer wrote, for benchmarks whose side of ours returns with its files durable:
// the peer's files and folders, flushed as our own batch writer flushes files it wrote together
// (flush_files in platform/fs/files.hpp: each file's data on its own, many of them side by side),
// then its folders.
#pragma once

#include <filesystem>

namespace qb::bench {

// Makes every regular file and folder below `root` (itself included) durable, in batches of at
// most a thousand or so open files: each batch's writeback started as it is opened, the batch
// before it flushed by flush_files meanwhile, then the folders. Links are not followed. False
// when one could not be opened or flushed.
bool flush_tree(const std::filesystem::path& root);

}  // namespace qb::bench
