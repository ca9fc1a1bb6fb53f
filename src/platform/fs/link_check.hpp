// Writing below a folder without a symbolic link carrying the write out of it: the folders on the
// way from the folder to a file, and the file itself, must not be links.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace qb {

// Checks paths relative to `root` ("a/b/c.txt", '/'-separated); `root` itself is not looked at.
// Folders found to be no link are remembered, so a run of files in a few folders looks at each
// folder once. Errors: "{relative path} is a link; not writing through it".
class LinkCheck {
 public:
  explicit LinkCheck(std::filesystem::path root) : root_(std::move(root)) {}

  // The folders of `rel` and the file.
  void check(std::string_view rel);
  // The folders of `rel`, not the file.
  void check_folders(std::string_view rel);

 private:
  // Refuses when the first `length` bytes of `rel` name a link.
  void refuse_link(std::string_view rel, size_t length) const;

  const std::filesystem::path root_;
  std::set<std::string, std::less<>> checked_;
};

}  // namespace qb
