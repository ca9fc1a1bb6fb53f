// The open library: its home folder, the memory settings it was opened with, and one connection
// to library.db. Each command opens its own and uses it from one thread; several processes may
// share one home (WAL journal, 5-second busy time-out).
#pragma once

#include <filesystem>

#include "memory/settings/config.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace qb::library {

struct Library {
  std::filesystem::path home;
  memory::settings::MemoryConfig settings;
  sqlite::Db db;
};

// Creates `home`/blobs (and the home), opens `home`/library.db with its schema in place.
Library open_library(std::filesystem::path home, memory::settings::MemoryConfig settings);

// The library a command works on: `library_home` of the data folder, the memory settings of this
// moment. The first failure passes up as it is.
Library library_api_helper();

}  // namespace qb::library
