// Files: the one atomic writer (temporary file, fsync, rename), whole-file reads, the bounded
// reader of regular files that others name, and cross-process lock files (flock, so a process
// can never take its own lock twice).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/fd.hpp"

namespace qb {

// Replaces `path` with `contents` so that readers see the old or the new file, never a part:
// a temporary file beside it, fsync, rename over, fsync of the folder. The new file gets `mode`
// when given, else the old file's mode, else 0644 (minus umask). Creates no folders.
// The temporary file is flock-ed until the rename; temporary files of `path` that nobody holds
// (left by a writer that was killed) are removed first, never those of writers still at work.
// Errors: "writing {path}" with the system error as cause.
void write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                       std::optional<std::filesystem::perms> mode = std::nullopt);
// The same without the flushes, for a file that only saves work when it is there (a cache that
// its readers check): readers see the old or the new file, but after a power cut it may be
// either, or empty. The mode as write_file_atomic gives it.
void write_file_atomic_unflushed(const std::filesystem::path& path, std::string_view contents,
                                 std::optional<std::filesystem::perms> mode = std::nullopt);

// A read-only private mapping of the first `size` bytes (more than zero) of the file open as
// `fd`, unmapped when the last owner lets go; nothing when it cannot be mapped.
std::shared_ptr<const void> map_file(int fd, std::size_t size);

// A new file without a name in `folder` (O_TMPFILE), to be written in full and then named by
// link_unnamed: it appears whole or not at all, and a writer that dies leaves nothing behind.
// Empty, with errno set, when it cannot be made; unnamed_unsupported(errno) then tells whether
// the file system (or a process that cannot name such files) is the reason, for the caller to
// write a named temporary file instead. The mode is a new file's (umask applies).
UniqueFd open_unnamed(const std::filesystem::path& folder, mode_t mode = 0666);
bool unnamed_unsupported(int error);
// Names the file open as `fd` (from open_unnamed) `path`: false when `path` is there already (it
// is left as it is). Errors: "writing {path}" with the system error as cause.
bool link_unnamed(int fd, const std::filesystem::path& path);

// Removes from `folder` the temporary files that the atomic writers left of the files whose names
// `of` accepts (a writer that was killed, or a machine that went down, leaves one behind), and the
// probes that the check of unnamed files left (".unnamed-probe.{12 hex digits}.tmp"); those a
// writer still holds stay. One look into the folder; best effort: a file that cannot be removed now
// is tried again another time.
void remove_stale_temporaries(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& of);

// Flushes the entries of `folder` (names made, renamed or removed in it) to the disk; best
// effort, as what it flushes has happened already.
void sync_folder(const std::filesystem::path& folder);

// Flushes each open file `fds` names to the disk, several at once when there are many: flushes
// side by side share the disk's own flushes, so many small files cost little more than a few. A
// flush of the whole file system would cost fewer calls, but it also writes whatever else the
// machine has waiting, which on a busy machine is most of its time. AtomicFileBatch's flush of
// its files (`data`: their contents, fdatasync) and of their folders (`all`, fsync). With `then`,
// each file's index goes to it on the calling thread, in order, as soon as that file and those
// before it are flushed, while later ones still are; the first file that failed, or the first
// error `then` throws (passed on), ends the run there. The index of the first file that failed
// and its error, if any did.
enum class Flush { data, all };
struct FlushFailure {
  size_t index;
  int error;
};
std::optional<FlushFailure> flush_files(const std::vector<int>& fds, Flush what = Flush::data,
                                        const std::function<void(size_t)>& then = {});

// Many files replaced as write_file_atomic replaces one, each folder synced once for the lot:
// add() writes each to its temporary file (open and flock-ed until the commit, so keep batches to
// a few hundred files; for a path where no file is, a file without a name, named at the commit,
// where the file system has them) and starts a large one on its way to the disk; commit() makes
// them durable (flush_files), renames each over its path, removes the files' stale temporaries
// with one look into each folder (not in a folder the caller has just made: nobody left any
// there) and syncs each folder once. Files not committed are removed at destruction.
class AtomicFileBatch {
 public:
  AtomicFileBatch();
  AtomicFileBatch(AtomicFileBatch&&) noexcept;
  ~AtomicFileBatch();
  // What the caller knows of `path`: `new_file` when nothing was there a moment ago (a folder it
  // has just made), so there is no old file's mode to look up and the file gets a new file's;
  // with `any`, add() looks the path up.
  enum class Target { any, new_file };
  // When commit() makes its renames durable: `now`, by syncing their folders before it returns;
  // or `later`, when a later commit(now) or sync_renamed() returns. A run of commits in quick
  // succession then syncs its folders once at its end instead of at every commit.
  enum class Renames { now, later };
  // Errors as write_file_atomic's; the mode as write_file_atomic gives it without one asked for.
  void add(const std::filesystem::path& path, std::string_view contents, Target target = Target::any);
  // Takes over the files added to `other` (left empty), to be committed with these.
  void absorb(AtomicFileBatch&& other);
  // Makes the entries of `folder` durable with this batch's renames: the parent of a folder the
  // caller made for the batch's files, so that the made folder outlasts a power cut as they do.
  void sync_later(std::filesystem::path folder);
  // With nothing added it only makes earlier renames durable as `renames` asks.
  void commit(Renames renames = Renames::now);
  // Makes the renames of earlier commits durable now, those of a commit that failed part-way
  // included; files added since stay as they are.
  void sync_renamed();
  size_t size() const;

 private:
  struct Pending;
  void rename_pending();
  std::vector<Pending> pending_;
  std::vector<std::filesystem::path> unsynced_;  // folders renamed into whose entries may not be on disk yet
};

// The whole file. Errors: "reading {path}" with the system error as cause.
std::string read_file(const std::filesystem::path& path);
// The whole file, or nothing when it does not exist; other failures as read_file.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);
// The whole file into `out`, whose memory is reused: a large buffer read again and again is not
// allocated afresh each time. Errors as read_file's.
void read_file_into(const std::filesystem::path& path, std::string& out);

// The whole file into `out`, as read_file_into, when it is at most `limit` bytes; false, with
// nothing read, for a larger one. Errors as read_file's.
bool read_file_up_to(const std::filesystem::path& path, std::string& out, uint64_t limit);

// The last `budget` bytes of a file: the whole file when it is no larger, else its tail from
// after the first line feed in it (a broken first line is dropped; with no line feed all of it
// is kept).
struct FileTail {
  std::string bytes;
  bool cut = false;  // the file was larger than the budget
};

// A regular file open for reads at given places, for readers of files that someone else names
// (an agent, a hook payload): opening never waits, since it opens with O_NONBLOCK, so that a
// FIFO nobody writes to cannot hold it up, and it takes nothing but a regular file (links
// followed), so that no device, FIFO, socket or folder is read. Every read is bounded by what
// its caller asks for, however large the file is or grows.
class RegularFile {
 public:
  // Errors: "reading {path}" with the system error, or "not a regular file", as cause.
  static RegularFile open(const std::filesystem::path& path);

  // The size when it was opened.
  uint64_t size() const { return size_; }
  // Up to `n` bytes from `offset`: fewer at the file's end. Errors as open's.
  std::string read_at(uint64_t offset, size_t n) const;
  // The file's last `budget` bytes as read_file_tail takes them. Errors as open's.
  FileTail tail(uint64_t budget) const;

 private:
  RegularFile(UniqueFd fd, uint64_t size, std::filesystem::path path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}
  UniqueFd fd_;
  uint64_t size_ = 0;
  std::filesystem::path path_;
};

// RegularFile::open(path).tail(budget); nothing when the file is missing, is not a regular file
// or cannot be read.
std::optional<FileTail> read_file_tail(const std::filesystem::path& path, uint64_t budget);

// An exclusive lock on a lock file (created when missing, never truncated, content unused),
// held until destruction. flock locks belong to the open file, so a second lock of the same
// file by the same process is refused like any other holder's.
class LockFile {
 public:
  // Takes the lock without waiting. Nothing when another open file holds it; throws the system
  // error (os_error_text) when the file cannot be opened or locked for another reason.
  static std::optional<LockFile> try_lock(const std::filesystem::path& path);
  // Tries every `interval` for up to `limit`; throws Error(busy_message) when still held.
  static LockFile lock(const std::filesystem::path& path, std::chrono::milliseconds interval,
                       std::chrono::milliseconds limit, const std::string& busy_message);

  LockFile(LockFile&& other) noexcept = default;
  LockFile& operator=(LockFile&& other) noexcept = default;

 private:
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it lets the lock go
};

}  // namespace qb
