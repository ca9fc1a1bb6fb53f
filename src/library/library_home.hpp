// Where the shared file library lives.
#pragma once

#include <filesystem>

namespace qb::library {

// `QB_LIBRARY_HOME`, else the legacy `WM_LIBRARY_HOME`, else `library` in `data_dir`. A variable
// set to the empty text counts as unset: an empty path would put the library in whatever folder
// the program was started from. Nothing is checked or created.
std::filesystem::path library_home(const std::filesystem::path& data_dir);

}  // namespace qb::library
