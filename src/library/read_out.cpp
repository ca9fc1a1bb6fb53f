#include "library/read_out.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "library/blobs.hpp"
#include "library/catalogue.hpp"
#include "library/fetch.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"

namespace qb::library {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBinaryProbe = 8192;

bool is_binary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos || !is_utf8(bytes);
}

bool selected(const std::string& path, const std::optional<std::string>& subdir) {
  if (!subdir) return true;
  if (path == *subdir) return true;
  std::string_view folder = *subdir;
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return false;
  const std::optional<std::string_view> rest = path_text_below(path, folder);
  return rest && !rest->empty();
}

}  // namespace

ReadResult read_library_file(Library& lib, const std::string& collection, const std::string& path,
                             std::optional<uint64_t> start_line, std::optional<uint64_t> end_line) {
  auto entry = file_entry(lib, collection, path);
  if (!entry) fail("no file {} in {}", path, collection);
  const std::string bytes = fetch_blob(lib, entry->sha256);
  if (is_binary(bytes)) fail("{} is binary ({} bytes); use pull to save it", path, bytes.size());
  std::vector<std::string_view> lines;
  size_t at = 0;
  for (;;) {
    size_t nl = bytes.find('\n', at);
    if (nl == std::string::npos) {
      lines.emplace_back(bytes.data() + at, bytes.size() - at);
      break;
    }
    lines.emplace_back(bytes.data() + at, nl - at);
    at = nl + 1;
  }
  const uint64_t total = lines.size();
  const uint64_t start = std::max<uint64_t>(start_line.value_or(1), 1);
  uint64_t end = start + (kMaxReadLines - 1);
  if (end_line) end = std::min(*end_line, end);
  end = std::min(end, total);
  std::string text;
  for (uint64_t i = start; i <= end && i <= total; ++i) {
    if (i > start) text += '\n';
    text += lines[i - 1];
  }
  return ReadResult{collection, path, start, end, total, std::move(text)};
}

namespace {

// At most this many files, or bytes, wait for one flush to disk: each holds a descriptor until
// its flush, and what waits is what a crash can leave unwritten.
constexpr size_t kPullBatchFiles = 512;
constexpr uint64_t kPullBatchBytes = 256ull << 20;
// Descriptors left to the rest of the process beside two batches (one committing, one filling).
constexpr size_t kOtherDescriptors = 128;
// A process's descriptor table grows to this many without waiting; beyond, each doubling waits
// for every processor (see reserve_descriptors).
constexpr size_t kFirstTableGrowth = 128;

// `job` on a thread of its own, joined when the result goes; none (the job not run) when the
// system has no thread to spare. For jobs that only bring forward what happens later anyway.
std::jthread beside_if_a_thread_is_spare(std::function<void()> job) {
  try {
    return std::jthread(std::move(job));
  } catch (const std::system_error&) {
    return {};
  }
}

// kPullBatchFiles, or fewer where the process may hold few descriptors: two batches and the
// others must fit.
size_t pull_batch_files() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kPullBatchFiles;
  const size_t free = limit.rlim_cur > kOtherDescriptors ? static_cast<size_t>(limit.rlim_cur) - kOtherDescriptors : 0;
  return std::clamp<size_t>(free / 2, 16, kPullBatchFiles);
}

// Writes pulled files below `root`, flushed to disk in batches. Files are written by whichever
// thread hands them in, several at once, each into a temporary file that joins the waiting batch
// once written. A committer of its own takes the waiting batch whenever it is free, so that one
// flush follows another while files arrive and the last one carries only what arrived during the
// one before; it checks the batch's links again right before the files are renamed into place.
// The renames are made durable by syncing their folders once, at the end. A writer that finds a
// full batch waiting waits for the committer. A failed commit refuses later files with its error
// and drops what waits; a failed write is its caller's to report, and what other threads wrote
// meanwhile is committed. Each folder is made, and its links checked, once before the first file
// in it is written.
class PulledFiles {
 public:
  // `fresh`: `root` was not there before this pull, so no file below it is either.
  PulledFiles(const fs::path& root, bool fresh, PullReport& report)
      : root_(root), target_(fresh ? AtomicFileBatch::Target::new_file : AtomicFileBatch::Target::any),
        report_(report), folders_(root), committer_([this] { commit_while_open(); }) {}

  // Commits what waits and ends the committer; errors are dropped (finish reports them).
  ~PulledFiles() { close(); }

  // Writes `bytes` as `f` (its path already found safe); `f` outlives this. Any thread may call
  // it, several at once. Throws the first error of this or an earlier write or commit.
  void add(const FileEntry& f, std::string_view bytes) {
    throw_if_failed();
    AtomicFileBatch mine;
    for (fs::path& parent : make_folder(f)) mine.sync_later(std::move(parent));
    mine.add(root_ / fs::path(f.path), bytes, target_);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return error_ || !full(); });
    if (error_) std::rethrow_exception(error_);  // `mine` goes, and its temporary file
    batch_.absorb(std::move(mine));
    waiting_.push_back(&f);
    waiting_bytes_ += bytes.size();
    changed_.notify_all();
  }

  // Commits everything given and waits for it; the first error is thrown. Once every add has
  // returned.
  void finish() {
    close();
    throw_if_failed();
  }

  // After a failure: what was given before it is committed, as far as it goes; errors on the
  // way are dropped. Once every add has returned.
  void settle() noexcept { close(); }

 private:
  bool full() const { return waiting_.size() >= batch_files_ || waiting_bytes_ >= kPullBatchBytes; }

  void throw_if_failed() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    if (committer_.joinable()) committer_.join();
  }

  // The committer: each waiting batch in turn, until closed with nothing waiting. After a
  // failure, what waits is dropped with its temporary files.
  void commit_while_open() {
    std::unique_lock lock(mutex_);
    // The commits' renames are made durable by syncing their folders once nothing waits any more.
    AtomicFileBatch committing;
    for (;;) {
      changed_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
      if (waiting_.empty()) {
        lock.unlock();
        committing.sync_renamed();  // after a failure too: what was renamed before it stays, durably
        return;
      }
      AtomicFileBatch taken;
      taken.absorb(std::move(batch_));
      const std::vector<const FileEntry*> files = std::exchange(waiting_, {});
      waiting_bytes_ = 0;
      const bool dropped = error_ != nullptr;
      changed_.notify_all();  // room for writers that waited
      lock.unlock();
      std::exception_ptr error;
      if (!dropped) {
        try {
          LinkCheck links(root_);
          // A rename replaces a link at the file's own name rather than writing through it, so in
          // a folder this pull made, where no file of the user's can be a link, the folders alone
          // are looked at.
          for (const FileEntry* f : files)
            target_ == AtomicFileBatch::Target::new_file ? links.check_folders(f->path) : links.check(f->path);
          committing.absorb(std::move(taken));
          committing.commit(AtomicFileBatch::Renames::later);
        } catch (...) {
          error = std::current_exception();
        }
      }
      lock.lock();
      if (error && !error_) error_ = error;
      if (!dropped && !error) report_.written += files.size();
      changed_.notify_all();
    }
  }

  // The file's folder, made when missing and found to be no link on the way from `root`.
  // Returns the parents of the folders it made (where their names live), for the batch to sync.
  std::vector<fs::path> make_folder(const FileEntry& f) {
    const size_t last = f.path.rfind('/');
    const std::string_view folder = std::string_view(f.path).substr(0, last == std::string::npos ? 0 : last);
    std::lock_guard lock(folders_mutex_);
    if (made_.contains(folder)) return {};
    const fs::path target = root_ / fs::path(f.path);
    if (!target.has_parent_path()) throw Error("no parent");
    std::vector<fs::path> parents;
    for (fs::path missing = target.parent_path(); missing.has_relative_path() && !fs::exists(missing);
         missing = missing.parent_path())
      parents.push_back(missing.has_parent_path() ? missing.parent_path() : fs::path("."));
    fs::create_directories(target.parent_path());
    folders_.check_folders(f.path);
    made_.emplace(folder);
    return parents;
  }

  const fs::path root_;
  const size_t batch_files_ = pull_batch_files();
  const AtomicFileBatch::Target target_;
  PullReport& report_;
  std::mutex folders_mutex_;
  LinkCheck folders_;                        // for folders about to be used
  std::set<std::string, std::less<>> made_;  // folders below `root` made and checked
  std::mutex mutex_;                         // what waits for the committer
  std::condition_variable changed_;
  AtomicFileBatch batch_;
  std::vector<const FileEntry*> waiting_;
  uint64_t waiting_bytes_ = 0;
  std::exception_ptr error_;
  bool closing_ = false;
  std::thread committer_;  // last: started once the rest is there
};

}  // namespace

PullReport pull_to_folder(Library& lib, const std::string& collection, const std::string& dest,
                          const std::optional<std::string>& subdir) {
  auto manifest = collection_manifest(lib, collection);
  if (!manifest) fail("no collection {}", collection);
  PullReport report{dest, 0, 0, 0};
  const fs::path root(dest);
  // First what is to be written and which contents are missing, so that the missing ones are
  // asked for together rather than one round trip after another.
  struct ToWrite {
    const FileEntry* file;
    bool had;
  };
  std::vector<ToWrite> to_write;
  std::vector<BlobWant> wants;
  std::set<std::string_view> wanted;
  // Into a folder that is not there yet nothing is unchanged, and no file needs looking at; the
  // links are checked again when the files are written.
  std::error_code missing;
  const bool fresh = !fs::exists(fs::symlink_status(root, missing));
  LinkCheck links(root);
  // The names of the files looked at, by folder: a pull killed on its way left temporary files of
  // some, which go whether or not this pull writes those files.
  std::map<fs::path, std::set<std::string, std::less<>>> looked_at;
  // A loose blob whose subfolder is missing is not there: most of them, for a device that is new.
  const std::set<std::string> blob_folders = blob_subfolders(lib);
  // One snapshot for the look at what is held: the database's locks are taken and let go once
  // rather than for each file's statement. Nothing is written inside it.
  sqlite::Transaction held(lib.db, sqlite::TxMode::read);
  for (const FileEntry& f : manifest->files) {
    if (!selected(f.path, subdir)) continue;
    if (!is_safe_path(f.path)) fail("unsafe path {}", f.path);
    if (!fresh) {
      links.check(f.path);
      const fs::path target = root / fs::path(f.path);
      looked_at[target.parent_path()].insert(target.filename().string());
      std::error_code ec;
      if (fs::is_regular_file(target, ec)) {
        try {
          if (sha256_hex(read_file(target)) == f.sha256) {
            report.unchanged += 1;
            continue;
          }
        } catch (const Error&) {
          // Unreadable: written anew below.
        }
      }
    }
    // A content that an earlier file brings in is in the blob folder by the time this one is
    // written, so it counts as downloaded once.
    const bool had = wanted.contains(f.sha256) || library_remote_helper(lib, f.sha256, &blob_folders).has_value();
    if (!had) {
      wants.push_back({f.sha256, f.size, manifest->team});
      wanted.insert(f.sha256);
    }
    to_write.push_back({&f, had});
  }
  held.commit();
  // Each file written holds a descriptor until its batch is flushed, two batches at a time. When
  // that many would outgrow the table a process starts with (growing it that far waits for no
  // other processor), the table is grown to fit them once, beside the look for stale temporaries
  // and the fetch's start, rather than by the files' opens one doubling after another (as they
  // do when no thread is spare).
  std::jthread room;
  if (const size_t held_at_once = std::min(to_write.size(), 2 * pull_batch_files()); held_at_once >= kFirstTableGrowth)
    room = beside_if_a_thread_is_spare([held_at_once] { reserve_descriptors(held_at_once + kOtherDescriptors); });
  for (const auto& [folder, names] : looked_at)
    remove_stale_temporaries(folder, [&names = names](std::string_view name) { return names.contains(name); });
  PulledFiles files(root, fresh, report);
  // Contents arrive on the fetch's own threads, several at once: what they share is guarded.
  std::mutex shared;
  std::vector<char> added(to_write.size(), 0);
  std::exception_ptr failed;
  // Writes entry `i` unless another arrival took it already.
  auto add = [&](size_t i, std::string_view bytes) {
    {
      std::lock_guard lock(shared);
      if (added[i]) return;
      added[i] = 1;
      if (!to_write[i].had) report.bytes_downloaded += bytes.size();
    }
    files.add(*to_write[i].file, bytes);
  };
  // A fetched content is written out as it arrives, from the bytes just checked and stored,
  // rather than read back from the blob folder afterwards.
  std::map<std::string, std::vector<size_t>> waiting;  // digest -> entries of to_write
  for (size_t i = 0; i < to_write.size(); ++i)
    if (!to_write[i].had) waiting[to_write[i].file->sha256].push_back(i);
  const auto stored = [&](const std::string& sha256, std::string_view bytes) {
    auto it = waiting.find(sha256);
    if (it == waiting.end()) return;
    try {
      for (size_t i : it->second) {
        {
          std::lock_guard lock(shared);
          if (failed) return;
        }
        add(i, bytes);
      }
    } catch (...) {
      std::lock_guard lock(shared);
      if (!failed) failed = std::current_exception();
    }
  };
  try {
    prefetch_blobs(lib, wants, stored);
    if (failed) std::rethrow_exception(failed);
    for (size_t i = 0; i < to_write.size(); ++i)
      if (!added[i]) add(i, fetch_blob(lib, to_write[i].file->sha256));
    // The library is done with: what the pull wrote into its journal (the pack's places) is copied
    // into the database while the last files are flushed, not by the close after the pull. Only
    // that thread uses the connection meanwhile; a checkpoint that cannot finish now, or finds no
    // thread to spare, is left to the close, as before.
    const std::jthread fold = beside_if_a_thread_is_spare([&lib] {
      try {
        sqlite::checkpoint_without_waiting(lib.db);
      } catch (const std::exception&) {
        // The close checkpoints what is left.
      }
    });
    files.finish();
  } catch (...) {
    // What was written before the failure stays, and so does what other threads wrote meanwhile.
    files.settle();
    throw;
  }
  return report;
}

}  // namespace qb::library
