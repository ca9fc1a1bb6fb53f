#include "support/flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "platform/fs/fd.hpp"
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
  std::vector<UniqueFd> files;
  std::vector<fs::path> folders{root};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_regular_file(status)) {
      UniqueFd fd{open_to_flush(it->path(), false)};
      if (fd.get() < 0) return false;
      // Every file on its way to the disk before the first flush waits: the flushes then mostly
      // wait for writes already under way instead of starting them one by one.
      ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      files.push_back(std::move(fd));
    } else if (fs::is_directory(status)) {
      folders.push_back(it->path());
    }
  }
  if (ec) return false;
  std::vector<int> fds;
  fds.reserve(files.size());
  for (const UniqueFd& fd : files) fds.push_back(fd.get());
  if (qb::flush_files(fds)) return false;
  std::vector<UniqueFd> opened;
  fds.clear();
  for (const fs::path& folder : folders) {
    opened.emplace_back(open_to_flush(folder, true));
    if (opened.back().get() < 0) return false;
    fds.push_back(opened.back().get());
  }
  return !qb::flush_files(fds, qb::Flush::all);
}

}  // namespace qb::bench
