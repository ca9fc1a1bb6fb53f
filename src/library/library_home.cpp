/*
 * Picks the library's folder: the first variable with a non-empty value wins, and the data folder
 * comes last.
 */
#include "library/library_home.hpp"

#include <cstdlib>

namespace qb::library {

std::filesystem::path library_home(const std::filesystem::path& data_dir) {
  for (const char* name : {"QB_LIBRARY_HOME", "WM_LIBRARY_HOME"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return data_dir / "library";
}

}  // namespace qb::library
