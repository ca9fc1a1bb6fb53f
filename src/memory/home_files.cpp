/*
 * Creates the memory home's folders and files with owner-only modes; both file functions first
 * pass the parent folder to create_home_folder, so a missing home is made on the first write.
 */
#include "memory/home_files.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/fs/private_folder.hpp"

namespace qb::memory {
namespace fs = std::filesystem;

void create_home_folder(const fs::path& home, const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  const std::optional<fs::path> inside = path_below(folder, home);
  if (!inside) {
    create_private_folder(folder);
    return;
  }
  // The home comes first, because the levels below are created inside it.
  if (!fs::is_directory(home, ec)) {
    if (home.has_parent_path()) core::create_folders(home.parent_path());
    create_private_folder(home);
  }
  // One level at a time, so each gets the private mode: for home /h and folder /h/a/b this makes
  // /h/a, then /h/a/b.
  fs::path at = home;
  for (const fs::path& part : *inside) {
    at /= part;
    create_private_folder(at);
  }
}

void write_home_file(const fs::path& home, const fs::path& file, std::string_view contents) {
  if (file.has_parent_path()) create_home_folder(home, file.parent_path());
  write_file_atomic(file, contents, kHomeFileMode);
}

UniqueFd open_home_file(const fs::path& home, const fs::path& file, int flags) {
  if (file.has_parent_path()) create_home_folder(home, file.parent_path());
  UniqueFd fd{::open(file.c_str(), flags | O_CREAT | O_CLOEXEC, 0600)};
  if (!fd) throw os_error(errno, "opening " + file.string());
  return fd;
}

}  // namespace qb::memory
