#include "platform/fs/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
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

// The nearest of `folder` and the folders above it that exists, when it is no folder.
std::optional<fs::path> in_the_way(const fs::path& folder) {
  std::error_code ec;
  for (fs::path p = folder.lexically_normal(); !p.empty(); p = p.parent_path()) {
    if (!p.has_filename() && p.has_relative_path()) continue;  // "a/b/": look at "a/b" next
    const fs::file_status status = fs::status(p, ec);
    if (fs::exists(status)) return fs::is_directory(status) ? std::nullopt : std::optional(p);
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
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
  if (ec) throw folder_error(folder, ec);
}

Error folder_error(const fs::path& folder, const std::error_code& ec) {
  const std::string what = "creating " + folder.string();
  const std::optional<fs::path> file = in_the_way(folder);
  if (!file) return os_error(ec.value(), what);
  Error e(file->string() + " is a file, not a folder");
  e.context(what);
  return e;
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
