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

// Files held open at once: a checkout of a few hundred thousand files would otherwise run out of
// descriptors (the limit here is 20,000). Two batches are open at a time, one on its way to the
// disk while the one before it is flushed.
constexpr size_t kBatch = 1024;

// Opens `path` to flush it; -1 when it cannot be.
int open_to_flush(const fs::path& path, bool folder) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
}

// Opened files, flushed together.
struct FlushBatch {
  std::vector<UniqueFd> files;

  bool flush(Flush what) {
    std::vector<int> fds;
    fds.reserve(files.size());
    for (const UniqueFd& fd : files) fds.push_back(fd.get());
    const bool ok = !qb::flush_files(fds, what);
    files.clear();
    return ok;
  }
};

}  // namespace

bool flush_tree(const fs::path& root) {
  // Each batch's writeback is started as its files are opened, so that its flushes mostly wait
  // for writes already under way; the batch before it is flushed meanwhile.
  FlushBatch opening, started;
  std::vector<fs::path> folders{root};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_regular_file(status)) {
      UniqueFd fd{open_to_flush(it->path(), false)};
      if (fd.get() < 0) return false;
      ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      opening.files.push_back(std::move(fd));
      if (opening.files.size() == kBatch) {
        if (!started.flush(Flush::data)) return false;
        std::swap(opening, started);
      }
    } else if (fs::is_directory(status)) {
      folders.push_back(it->path());
    }
  }
  if (ec || !started.flush(Flush::data) || !opening.flush(Flush::data)) return false;
  for (size_t from = 0; from < folders.size(); from += kBatch) {
    FlushBatch batch;
    for (size_t i = from; i < std::min(folders.size(), from + kBatch); ++i) {
      batch.files.emplace_back(open_to_flush(folders[i], true));
      if (batch.files.back().get() < 0) return false;
    }
    if (!batch.flush(Flush::all)) return false;
  }
  return true;
}

}  // namespace qb::bench
