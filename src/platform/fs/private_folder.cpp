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

void create_private_folder(const fs::path& folder) {
  if (is_folder(folder)) return;
  const std::string context = "creating " + folder.string();
  fs::path target = folder.lexically_normal();
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();  // "a/b/" is "a/b"
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw os_error(ec.value(), context);
  }
  if (::mkdir(target.c_str(), 0700) == 0) {
    ::chmod(target.c_str(), 0700);  // a umask may have taken the owner's own rights
    return;
  }
  if (errno == EEXIST && is_folder(target)) return;
  throw os_error(errno, context);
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
