#include "support/flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "platform/fs/files.hpp"

namespace qb::bench {

namespace fs = std::filesystem;

namespace {

// Opens `path` to flush it; -1 when it cannot be.
int open_to_flush(const fs::path& path, bool folder) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
}

}  // namespace

bool flush_tree(const fs::path& root) {
  std::vector<fs::path> files;
  std::vector<fs::path> folders{root};
  uint64_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_regular_file(status)) {
      files.push_back(it->path());
      bytes += it->file_size(ec);
    } else if (fs::is_directory(status)) {
      folders.push_back(it->path());
    }
  }
  if (ec) return false;
  if (!qb::flush_file_by_file(files.size(), bytes)) {
    const int fd = open_to_flush(root, true);
    const bool ok = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }
  // Every file on its way to the disk before the first flush waits: the flushes then mostly wait
  // for writes already under way instead of starting them one by one.
  for (const fs::path& file : files) {
    const int fd = open_to_flush(file, false);
    if (fd < 0) return false;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
  bool ok = true;
  auto flush = [&](const fs::path& path, bool folder) {
    const int fd = open_to_flush(path, folder);
    if (fd < 0) return void(ok = false);
    if ((folder ? ::fsync(fd) : ::fdatasync(fd)) != 0) ok = false;
    ::close(fd);
  };
  for (const fs::path& file : files) flush(file, false);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) flush(*it, true);
  return ok;
}

}  // namespace qb::bench
