// Folders that only this account may enter: made 0700 whatever the umask, for what no other
// local user may read or plant files in (the data folder, the memory home, the working folder of
// a model run).
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/error.hpp"

namespace qb {

// Makes `folder` 0700 when it is missing; the missing folders above it are made as
// create_directories makes them. An existing folder keeps its mode; one made by another process
// at the same moment counts as made. Errors: folder_error's.
void create_private_folder(const std::filesystem::path& folder);
// The same, with the system error in `ec` instead of thrown.
void create_private_folder(const std::filesystem::path& folder, std::error_code& ec);

// The error of `folder` not made for `ec`: "creating {folder}" over "{path} is a file, not a
// folder" when a file (or anything else but a folder) stands where it or a folder above it
// belongs, else over the system error.
Error folder_error(const std::filesystem::path& folder, const std::error_code& ec);

// A fresh folder of this process's own in the system's temporary folder ($TMPDIR, else /tmp),
// named "{prefix}-XXXXXX" by mkdtemp: 0700 and empty, with a name nobody held before, so no
// other account's files can be in it. Removed with everything in it when the value goes.
class PrivateTempFolder {
 public:
  // Errors: "creating a private folder in {temporary folder}" with the system error as cause.
  explicit PrivateTempFolder(std::string_view prefix);
  ~PrivateTempFolder();
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qb
