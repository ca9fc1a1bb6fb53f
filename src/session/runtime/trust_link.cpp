/*
 * Answers whether a folder is covered by the trusted-folders record and adds folders to it.
 */
#include "session/runtime/trust_link.hpp"

namespace qb::session::runtime {
namespace fs = std::filesystem;

bool folder_trusted(const model::TrustedFolders& record, const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  const std::string text = ec ? folder.string() : canonical.string();
  for (const std::string& trusted : record.folders) {
    // Trust extends to subfolders at a path boundary: /a/proj covers /a/proj/src but not
    // /a/project.
    if (text == trusted || (text.starts_with(trusted) && text.size() > trusted.size() &&
                            (trusted.ends_with('/') || text[trusted.size()] == '/'))) {
      return true;
    }
  }
  return false;
}

void remember_folder_trusted(model::TrustedFolders& record, const fs::path& folder) {
  model::add_trusted_folder(record, folder);
}

}  // namespace qb::session::runtime
