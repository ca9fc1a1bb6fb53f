// Flushing what a peer wrote, for benchmarks whose side of ours returns with its files durable:
// the peer's files and folders alone, not the whole file system (whose flush carries every other
// process's dirty pages on a shared machine).
#pragma once

#include <filesystem>

namespace qb::bench {

// Makes every regular file and folder below `root` (itself included) durable, as a program
// that flushes what it wrote does: the writeback of every file started first, then each file's
// data flushed, then each folder. Links are not followed. False when one could not be opened or
// flushed.
bool flush_tree(const std::filesystem::path& root);

}  // namespace qb::bench
