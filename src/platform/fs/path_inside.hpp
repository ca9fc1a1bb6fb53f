// Whether a path lies inside a folder: the one check of it, taken lexically for paths that are
// only compared, with the links followed for paths that are about to be written, and the check
// that no link below a folder carries a write out of it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qb {

// `path` below `folder`, relative ("" for the folder itself), or nothing when it lies outside.
// Both are made normal first (lexically_normal: "." and repeated separators go, "a/.." goes, a
// trailing separator counts for nothing) and then compared by whole components, so "/a/bc" is not
// inside "/a/b" and "/a/b/../c" is not inside "/a/b". An absolute path never lies inside a
// relative folder or the other way round; a relative path that climbs out with ".." lies outside;
// the folder "/" holds every absolute path. An empty path or folder holds nothing and lies
// nowhere. The file system is not asked.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether `path` is `folder` or lies below it (path_below has an answer).
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The path with the links of its deepest existing part resolved and the missing names put back.
// Throws "{p} is a link to something that isn't there" when it meets a broken link at p (an
// ancestor of `path`, or `path` itself): a write there would land wherever the link points.
std::filesystem::path resolve_links(const std::filesystem::path& path);

// For a path about to be written: `path` with its links resolved (resolve_links), when that is
// `folder` (its links resolved too) or lies below it; nothing otherwise. A link inside the folder
// that leads out of it leads outside. Throws resolve_links's error.
std::optional<std::filesystem::path> resolved_inside(const std::filesystem::path& path,
                                                     const std::filesystem::path& folder);

// For records that keep path texts exactly as given: what follows `folder` in `path` when `path`
// is `folder` ("") or begins with it followed by "/" (the rest from that "/" on), else nothing.
// Texts are compared byte for byte, nothing is made normal.
std::optional<std::string_view> path_text_below(std::string_view path, std::string_view folder);

// Writing below a folder without a symbolic link carrying the write out of it: the folders on the
// way from the folder to a file, and the file itself, must not be links. Checks paths relative to
// `root` ("a/b/c.txt", '/'-separated); `root` itself is not looked at. Folders found to be no link
// are remembered, so a run of files in a few folders looks at each folder once. Errors:
// "{relative path} is a link; not writing through it".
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
