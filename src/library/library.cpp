/*
 * Opens the library, folders before database, because SQLite creates a missing file but not a
 * missing folder.
 */
#include "library/library.hpp"

#include "core/data_dir.hpp"
#include "library/catalogue.hpp"
#include "library/library_home.hpp"
#include "platform/error.hpp"

namespace qb::library {

namespace fs = std::filesystem;

Library open_library(fs::path home, memory::settings::MemoryConfig settings) {
  core::create_folders(home / "blobs");
  sqlite::Db db = open_library_db(home / "library.db");
  // `home` may be moved only here, after both paths were built from it.
  return Library{std::move(home), std::move(settings), std::move(db)};
}

Library library_api_helper() {
  fs::path home = library_home(core::data_dir());
  return open_library(std::move(home), memory::settings::load_memory_config());
}

}  // namespace qb::library
