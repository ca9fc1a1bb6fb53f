#include "platform/fs/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"

namespace qb {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_io(int errnum, const std::string& context) { throw os_error(errnum, context); }

constexpr size_t kTemporaryDigits = 12;
constexpr std::string_view kTemporarySuffix = ".tmp";

// The name of the file whose temporary `entry` is, as temporary_name makes them:
// ".{name}.{12 hex digits}.tmp"; nothing for any other name.
std::optional<std::string_view> temporary_of(std::string_view entry) {
  if (entry.size() < 1 + 1 + 1 + kTemporaryDigits + kTemporarySuffix.size() || entry[0] != '.' ||
      !entry.ends_with(kTemporarySuffix))
    return std::nullopt;
  const size_t dot = entry.size() - kTemporarySuffix.size() - kTemporaryDigits - 1;
  if (entry[dot] != '.') return std::nullopt;
  const std::string_view digits = entry.substr(dot + 1, kTemporaryDigits);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return entry.substr(1, dot - 1);
}

// A fresh name for a temporary file of `name` in `folder`, in the form temporary_of knows.
fs::path temporary_name(const fs::path& folder, const std::string& name) {
  static_assert(kTemporaryDigits == 2 * 6);
  return folder / ("." + name + "." + unique_hex(6) + std::string(kTemporarySuffix));
}

// Whether `path` still names the file open as `fd`.
bool still_named(int fd, const fs::path& path) {
  struct stat open_st, named_st;
  return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &named_st) == 0 && open_st.st_dev == named_st.st_dev &&
         open_st.st_ino == named_st.st_ino;
}

}  // namespace

// The name the check of unnamed files gives its probe, in the temporary files' form.
constexpr std::string_view kProbeName = "unnamed-probe";

// A writer holds a flock on its temporary file from before it can be seen to after the rename,
// so one whose lock can be taken was left by a writer that died. So does the probe of unnamed
// files, left by a process killed between naming it and removing it.
void remove_stale_temporaries(const fs::path& folder, const std::function<bool(std::string_view)>& of) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<std::string_view> target = temporary_of(entry->d_name);
    if (!target || (*target != kProbeName && !of(*target))) continue;
    fs::path path = folder / entry->d_name;
    UniqueFd held{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (held.get() < 0 || ::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
    if (still_named(held.get(), path)) ::unlink(path.c_str());
  }
  ::closedir(dir);
}

namespace {

// The stale temporaries of the files named `names` in `folder`.
void remove_stale_temporaries_of(const fs::path& folder, std::span<const std::string> names) {
  remove_stale_temporaries(folder, [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  });
}

// Creates a new temporary file for `path` and returns it open and flock-ed, the lock taken
// before anyone could find the file unlocked.
UniqueFd create_temporary(const fs::path& folder, const std::string& name, mode_t mode, fs::path& temp,
                    const std::string& context) {
  for (int attempt = 0;; ++attempt) {
    temp = temporary_name(folder, name);
    UniqueFd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
    if (out.get() < 0) {
      if (errno == EEXIST && attempt < 9) continue;  // another writer's name: take the next
      throw_io(errno, context);
    }
    // Waits only for another writer's clean-up, which holds the lock just to remove the file.
    while (::flock(out.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        ::unlink(temp.c_str());
        throw_io(err, context);
      }
    }
    // A clean-up that found the file in the moment before the lock has removed it: take another.
    // Only a clean-up removes a writer's temporary file, so one still linked still has its name.
    struct stat st;
    if (::fstat(out.get(), &st) != 0) throw_io(errno, context);
    if (st.st_nlink > 0) return out;
    if (attempt == 9) throw_io(EAGAIN, context);
  }
}

}  // namespace

namespace {

// A temporary file beside `path` holding `contents`, flock-ed and not yet synced, with the mode
// write_file_atomic gives; `known_new` when the caller knows there is no old file to take it from.
UniqueFd write_temporary(const fs::path& path, std::string_view contents, std::optional<fs::perms> mode,
                         fs::path& temp, const std::string& context, bool clean_first = true, bool known_new = false) {
  mode_t file_mode = 0666;  // umask applies, as for any new file
  bool explicit_mode = false;
  if (mode) {
    file_mode = static_cast<mode_t>(*mode);
    explicit_mode = true;
  } else if (!known_new) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      file_mode = st.st_mode & 07777;
      explicit_mode = true;
    }
  }
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  if (clean_first) remove_stale_temporaries_of(folder, std::span(&name, 1));
  UniqueFd out = create_temporary(folder, name, explicit_mode ? 0600 : file_mode, temp, context);
  try {
    // fchmod after creation so the umask cannot narrow a mode the caller asked for, and a
    // secret file is never readable by others, not even for a moment.
    if (explicit_mode && ::fchmod(out.get(), file_mode) != 0) throw_io(errno, context);
    write_all(out.get(), contents, context);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  return out;
}

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

bool link_through_proc(int fd, const fs::path& path) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Whether an unnamed file can be named here: through /proc/self/fd, which a sandbox may hide or
// refuse. Tried once per process with a file of its own (a file once named cannot be named
// again after its name goes), in the first folder that can hold unnamed files, so that no file
// is written where it could not be named.
bool unnamed_files_can_be_named(const fs::path& folder) {
  static const bool can = [&] {
    UniqueFd fd{::open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600)};
    // Named as a temporary file and locked before it has the name, as every temporary file is:
    // one that a kill leaves between naming and removal is removed by the next clean-up of the
    // folder, never one still in use. Older probes here go first.
    if (!fd || ::flock(fd.get(), LOCK_EX) != 0) return false;
    remove_stale_temporaries(folder, [](std::string_view) { return false; });
    const fs::path probe = temporary_name(folder, std::string(kProbeName));
    if (!link_through_proc(fd.get(), probe)) return false;
    ::unlink(probe.c_str());
    return true;
  }();
  return can;
}

}  // namespace

UniqueFd open_unnamed(const fs::path& folder, mode_t mode) {
  UniqueFd fd{::open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, mode)};
  if (fd && !unnamed_files_can_be_named(folder)) {
    fd.reset();
    errno = EOPNOTSUPP;
  }
  return fd;
}

bool unnamed_unsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

bool link_unnamed(int fd, const fs::path& path) {
  if (link_through_proc(fd, path)) return true;
  if (errno == EEXIST) return false;
  throw_io(errno, "writing " + path.string());
}

void sync_folder(const fs::path& folder) {
  UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.get() >= 0) ::fsync(dir.get());  // best effort: the rename itself has happened
}

void write_file_atomic(const fs::path& path, std::string_view contents, std::optional<fs::perms> mode) {
  const std::string context = "writing " + path.string();
  fs::path temp;
  UniqueFd out = write_temporary(path, contents, mode, temp, context);
  try {
    if (::fsync(out.get()) != 0) throw_io(errno, context);
    // Renamed while still open, so the lock keeps other writers' clean-up off it until here.
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_io(errno, context);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  sync_folder(folder_of(path));
}

void write_file_atomic_unflushed(const fs::path& path, std::string_view contents, std::optional<fs::perms> mode) {
  const std::string context = "writing " + path.string();
  fs::path temp;
  UniqueFd out = write_temporary(path, contents, mode, temp, context);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw_io(error, context);
  }
}

std::shared_ptr<const void> map_file(int fd, std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  return std::shared_ptr<const void>(p, [size](const void* q) { ::munmap(const_cast<void*>(q), size); });
}

struct AtomicFileBatch::Pending {
  fs::path path;
  fs::path temp;  // empty for an unnamed file
  UniqueFd fd;
  bool known_new = false;  // added as Target::new_file
};

AtomicFileBatch::AtomicFileBatch() = default;
AtomicFileBatch::AtomicFileBatch(AtomicFileBatch&&) noexcept = default;

AtomicFileBatch::~AtomicFileBatch() {
  for (const Pending& p : pending_)
    if (!p.temp.empty()) ::unlink(p.temp.c_str());
}

namespace {

// From this size on a batch's file is large: it starts on its way to the disk when added.
constexpr uint64_t kLargeBatchFile = 1 << 20;
// flush_files takes a flusher thread for every this many files, up to kFlushThreads: a few
// hundred small files wait for the disk mostly side by side. Fewer files are flushed on the
// caller's thread alone.
constexpr size_t kFilesPerFlusher = 8;
constexpr size_t kFlushThreads = 8;

// flush_files with a flusher thread for every `per_flusher` files (at least one).
std::optional<FlushFailure> flush_spread(const std::vector<int>& fds, Flush what,
                                         const std::function<void(size_t)>& then, size_t per_flusher) {
  const size_t threads = std::clamp<size_t>(fds.size() / per_flusher, 1, kFlushThreads);
  const auto flush = [&](size_t i) {
    return (what == Flush::data ? ::fdatasync(fds[i]) : ::fsync(fds[i])) == 0 ? 0 : errno;
  };
  if (threads == 1) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (const int error = flush(i)) return FlushFailure{i, error};
      if (then) then(i);
    }
    return std::nullopt;
  }
  // The flushers take the files in order; this thread waits for each in turn and hands it on.
  // Flushes end out of order, so a flusher wakes this thread only for the file it waits for:
  // the others are taken on the way, without a wake-up each.
  constexpr int kPending = -1;
  std::vector<int> result(fds.size(), kPending);  // 0 once flushed, else the error
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable flushed;
  size_t awaited = fds.size();  // the file this thread waits for, under `mutex`; none yet
  std::optional<FlushFailure> failed;
  std::exception_ptr thrown;
  {
    std::vector<std::jthread> flushers;
    for (size_t t = 0; t < threads; ++t)
      flushers.emplace_back([&] {
        for (size_t i; !stop && (i = next.fetch_add(1)) < fds.size();) {
          const int error = flush(i);
          std::lock_guard lock(mutex);
          result[i] = error;
          if (i == awaited) flushed.notify_one();
        }
      });
    try {
      for (size_t i = 0; i < fds.size(); ++i) {
        int error = 0;
        {
          std::unique_lock lock(mutex);
          awaited = i;
          flushed.wait(lock, [&] { return result[i] != kPending; });
          error = result[i];
        }
        if (error) {
          failed = FlushFailure{i, error};
          break;
        }
        if (then) then(i);
      }
    } catch (...) {
      thrown = std::current_exception();
    }
    stop = true;  // the flushers end with the files they hold
  }
  if (thrown) std::rethrow_exception(thrown);
  return failed;
}

}  // namespace

std::optional<FlushFailure> flush_files(const std::vector<int>& fds, Flush what,
                                        const std::function<void(size_t)>& then) {
  return flush_spread(fds, what, then, kFilesPerFlusher);
}

void AtomicFileBatch::add(const fs::path& path, std::string_view contents, Target target) {
  Pending p;
  p.path = path;
  // Stale temporaries are looked for at the commit, once per folder.
  p.known_new = target == Target::new_file;
  const std::string context = "writing " + path.string();
  // Looked up file by file: in a folder that holds files already, most of a batch may be new.
  std::optional<fs::perms> old_mode;
  bool missing = p.known_new;
  if (!missing) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) old_mode = static_cast<fs::perms>(st.st_mode & 07777);
    else missing = errno == ENOENT;
  }
  // Where nothing is, the file has no name until its commit: nobody can come across it half
  // written, and a writer that dies leaves nothing to clean up.
  if (missing) p.fd = open_unnamed(folder_of(path));
  if (p.fd) {
    write_all(p.fd.get(), contents, context);
  } else {
    if (missing && !unnamed_unsupported(errno)) throw_io(errno, context);
    p.fd = write_temporary(path, contents, old_mode, p.temp, context, false, true);
  }
  // A large file is on its way to the disk while the next files are made, so that the flush at
  // the commit mostly waits for nothing (only a hint: the commit's flush makes it durable). Small
  // ones go together at the commit's flush: one write to the disk each would cost more.
  if (contents.size() >= kLargeBatchFile) ::sync_file_range(p.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  pending_.push_back(std::move(p));
}

void AtomicFileBatch::absorb(AtomicFileBatch&& other) {
  pending_.insert(pending_.end(), std::make_move_iterator(other.pending_.begin()),
                  std::make_move_iterator(other.pending_.end()));
  for (fs::path& folder : other.unsynced_) sync_later(std::move(folder));
  other.pending_.clear();
  other.unsynced_.clear();
}

void AtomicFileBatch::sync_later(fs::path folder) {
  if (std::find(unsynced_.begin(), unsynced_.end(), folder) == unsynced_.end()) unsynced_.push_back(std::move(folder));
}

size_t AtomicFileBatch::size() const { return pending_.size(); }

void AtomicFileBatch::commit(Renames renames) {
  if (!pending_.empty()) rename_pending();
  if (renames == Renames::now) sync_renamed();
}

void AtomicFileBatch::sync_renamed() {
  // Best effort, as sync_folder: the renames have happened.
  std::vector<UniqueFd> folders;
  std::vector<int> fds;
  for (const fs::path& folder : unsynced_) {
    UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.get() < 0) continue;
    fds.push_back(dir.get());
    folders.push_back(std::move(dir));
  }
  // Each folder's sync is a write of its own to the disk, and there are few of them (one per
  // folder), so each gets a flusher: a pull into ten folders waits for about one, not ten in turn.
  flush_spread(fds, Flush::all, {}, 1);
  unsynced_.clear();
}

namespace {

// Something has come to `path` since the caller found nothing there: it is replaced by the
// unnamed file open as `fd`, as a rename replaces, through a temporary name beside it. The file
// is locked before it has that name, as every temporary file is, so that another writer's
// clean-up never takes it for one left behind.
void replace_with_unnamed(int fd, const fs::path& path) {
  const fs::path temp = temporary_name(folder_of(path), path.filename().string());
  if (::flock(fd, LOCK_EX) != 0) throw_io(errno, "writing " + path.string());  // nobody else has it open
  if (!link_unnamed(fd, temp)) throw_io(EEXIST, "writing " + path.string());
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw_io(error, "writing " + path.string());
  }
}

}  // namespace

void AtomicFileBatch::rename_pending() {
  // Each folder with the names renamed into it, and whether any of them may have been there
  // before; its entries wait for a sync, those of a rename that failed part-way too.
  struct Folder {
    fs::path path;
    std::vector<std::string> names;
    bool known_new = true;
  };
  std::vector<Folder> folders;
  const auto keep_unsynced = [&] {
    for (const Folder& f : folders) sync_later(f.path);
  };
  // Each file is durable before it is renamed, and renamed in turn while later ones are flushed.
  const auto rename_one = [&](size_t i) {
    const Pending& p = pending_[i];
    if (p.temp.empty()) {
      if (!link_unnamed(p.fd.get(), p.path)) replace_with_unnamed(p.fd.get(), p.path);
    } else if (::rename(p.temp.c_str(), p.path.c_str()) != 0) {
      throw_io(errno, "writing " + p.path.string());
    }
    const fs::path folder = folder_of(p.path);
    auto it = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.path == folder; });
    if (it == folders.end()) it = folders.insert(folders.end(), Folder{folder, {}, true});
    it->names.push_back(p.path.filename().string());
    it->known_new = it->known_new && p.known_new;
  };
  std::vector<int> fds;
  fds.reserve(pending_.size());
  for (const Pending& p : pending_) fds.push_back(p.fd.get());
  size_t renamed = 0;
  try {
    const auto failed = flush_files(fds, Flush::data, [&](size_t i) {
      rename_one(i);
      renamed = i + 1;
    });
    if (failed) throw_io(failed->error, "writing " + pending_[failed->index].path.string());
  } catch (...) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(renamed));
    keep_unsynced();
    throw;
  }
  pending_.clear();
  keep_unsynced();
  // Temporaries of these files that writers killed on the way left behind; those of writers still
  // at work are locked and stay. A folder the caller has just made holds none.
  for (const Folder& f : folders)
    if (!f.known_new) remove_stale_temporaries_of(f.path, f.names);
}

namespace {

// Reads the open file to its end into `data`, straight into a buffer of the file's size: a large
// file is neither copied nor grown step by step. A file that grows meanwhile is read on to its end.
// A regular file larger than `limit` is left unread: false.
bool read_open_file(int fd, std::string& data, const fs::path& path,
                    uint64_t limit = std::numeric_limits<uint64_t>::max()) {
  struct stat st {};
  size_t expected = 0;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) expected = static_cast<size_t>(st.st_size);
  if (regular && static_cast<uint64_t>(st.st_size) > limit) return false;
  data.resize(expected + 1);
  size_t have = 0;
  for (;;) {
    if (have == data.size()) data.resize(std::max<size_t>(65536, 2 * data.size()));
    ssize_t n = read_some(fd, std::span<char>(data).subspan(have));
    if (n < 0) {
      throw_io(errno, "reading " + path.string());
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    // A regular file's read comes back short only at its end: the size found, read with room to
    // spare, needs no further read to learn that.
    if (regular && have == expected && have < data.size()) break;
  }
  data.resize(have);
  return true;
}

}  // namespace

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  UniqueFd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_io(errno, "reading " + path.string());
  }
  std::string data;
  read_open_file(in.get(), data, path);
  return data;
}

void read_file_into(const fs::path& path, std::string& out) {
  UniqueFd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.get() < 0) throw_io(errno, "reading " + path.string());
  read_open_file(in.get(), out, path);
}

bool read_file_up_to(const fs::path& path, std::string& out, uint64_t limit) {
  UniqueFd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.get() < 0) throw_io(errno, "reading " + path.string());
  return read_open_file(in.get(), out, path, limit);
}

RegularFile RegularFile::open(const fs::path& path) {
  const std::string context = "reading " + path.string();
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (!fd) throw_io(errno, context);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_io(errno, context);
  if (!S_ISREG(st.st_mode)) {
    Error error("not a regular file");
    error.context(context);
    throw error;
  }
  return RegularFile(std::move(fd), static_cast<uint64_t>(st.st_size), path);
}

std::string RegularFile::read_at(uint64_t offset, size_t n) const {
  std::string data(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_.get(), data.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_io(errno, "reading " + path_.string());
    if (got == 0) break;  // the end of the file, which may have shrunk since the open
    done += static_cast<size_t>(got);
  }
  data.resize(done);
  return data;
}

FileTail RegularFile::tail(uint64_t budget) const {
  const uint64_t from = size_ > budget ? size_ - budget : 0;
  FileTail tail{read_at(from, static_cast<size_t>(size_ - from)), from > 0};
  if (tail.cut) {
    size_t line_feed = tail.bytes.find('\n');
    if (line_feed != std::string::npos) tail.bytes.erase(0, line_feed + 1);
  }
  return tail;
}

std::optional<FileTail> read_file_tail(const fs::path& path, uint64_t budget) {
  try {
    return RegularFile::open(path).tail(budget);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string read_file(const fs::path& path) {
  auto data = read_file_if_exists(path);
  if (!data) throw_io(ENOENT, "reading " + path.string());
  return std::move(*data);
}

std::optional<LockFile> LockFile::try_lock(const fs::path& path) {
  UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
  if (!fd) throw Error(os_error_text(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw Error(os_error_text(errno));
  }
  return LockFile(std::move(fd));
}

LockFile LockFile::lock(const fs::path& path, std::chrono::milliseconds interval, std::chrono::milliseconds limit,
                        const std::string& busy_message) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto lock = try_lock(path)) return std::move(*lock);
    if (std::chrono::steady_clock::now() >= deadline) throw Error(busy_message);
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace qb
