#include "platform/fs/link_check.hpp"

#include "platform/error.hpp"

namespace qb {

namespace fs = std::filesystem;

void LinkCheck::check(std::string_view rel) {
  check_folders(rel);
  refuse_link(rel, rel.size());
}

void LinkCheck::check_folders(std::string_view rel) {
  const size_t last = rel.rfind('/');
  if (last == std::string_view::npos || checked_.contains(rel.substr(0, last))) return;
  for (size_t end = rel.find('/'); end != std::string_view::npos && end <= last; end = rel.find('/', end + 1)) {
    const std::string_view folder = rel.substr(0, end);
    if (checked_.contains(folder)) continue;
    refuse_link(rel, end);
    checked_.emplace(folder);
  }
}

void LinkCheck::refuse_link(std::string_view rel, size_t length) const {
  std::error_code ec;
  const fs::path at = root_ / fs::path(rel.substr(0, length));
  if (fs::is_symlink(fs::symlink_status(at, ec))) fail("{} is a link; not writing through it", rel.substr(0, length));
}

}  // namespace qb
