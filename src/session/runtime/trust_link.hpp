// Folder trust as the runtime asks it, over the trusted-folders record. Callers hold the
// record's own lock.
#pragma once

#include <filesystem>

#include "session/model/side_files.hpp"

namespace qb::session::runtime {

bool folder_trusted(const model::TrustedFolders& record, const std::filesystem::path& folder);
void remember_folder_trusted(model::TrustedFolders& record, const std::filesystem::path& folder);

}  // namespace qb::session::runtime
