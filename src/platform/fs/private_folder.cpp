#include "platform/fs/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/error.hpp"

namespace qb {
namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

void create_private_folder(const fs::path& folder, std::error_code& ec) {
  ec.clear();
  if (is_folder(folder)) return;
  fs::path target = folder.lexically_normal();
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();  // "a/b/" is "a/b"
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return;
  }
  if (::mkdir(target.c_str(), 0700) == 0) {
    ::chmod(target.c_str(), 0700);  // a umask may have taken the owner's own rights
    return;
  }
  if (errno == EEXIST && is_folder(target)) return;
  ec.assign(errno, std::generic_category());
}

void create_private_folder(const fs::path& folder) {
  std::error_code ec;
  create_private_folder(folder, ec);
  if (ec) throw os_error(ec.value(), "creating " + folder.string());
}

PrivateTempFolder::PrivateTempFolder(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw os_error(errno, "creating a private folder in " + base.string());
  path_ = pattern;
}

PrivateTempFolder::~PrivateTempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace qb
