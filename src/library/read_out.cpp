#include "library/read_out.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "library/blobs.hpp"
#include "library/catalogue.hpp"
#include "library/fetch.hpp"
#include "platform/async/side_lane.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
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
  std::string prefix = *subdir;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty()) return false;
  prefix += '/';
  return path.compare(0, prefix.size(), prefix) == 0;
}

// Refuses a target that a link would carry out of `dest`: each folder on the way below `dest`
// and the file itself must not be a symbolic link. Folders found to be none are remembered, so a
// run of files in a few folders looks at each folder once.
class LinkCheck {
 public:
  explicit LinkCheck(const fs::path& dest) : dest_(dest) {}

  void check(const std::string& rel) {
    check_folders(rel);
    refuse_link(rel, rel.size());
  }
  // The folders of `rel`, not the file.
  void check_folders(const std::string& rel) {
    const size_t last = rel.rfind('/');
    if (last == std::string::npos || checked_.contains(std::string_view(rel).substr(0, last))) return;
    for (size_t end = rel.find('/'); end != std::string::npos && end <= last; end = rel.find('/', end + 1)) {
      const std::string_view folder = std::string_view(rel).substr(0, end);
      if (checked_.contains(folder)) continue;
      refuse_link(rel, end);
      checked_.emplace(folder);
    }
  }

 private:
  // Refuses when the first `length` bytes of `rel` name a link.
  void refuse_link(const std::string& rel, size_t length) const {
    std::error_code ec;
    const fs::path at = dest_ / fs::path(rel.substr(0, length));
    if (fs::is_symlink(fs::symlink_status(at, ec))) fail("{} is a link; not writing through it", rel.substr(0, length));
  }

  const fs::path dest_;
  std::set<std::string, std::less<>> checked_;
};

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

// Files written between two flushes to disk: each holds a descriptor until the flush, and a
// batch's size is what a crash can leave unwritten.
constexpr size_t kPullBatchFiles = 256;
constexpr uint64_t kPullBatchBytes = 256ull << 20;
// Small files go to the lanes in groups of this many files or bytes; a file of kPullGroupBytes
// or more is written by the caller.
constexpr size_t kPullGroupFiles = 32;
constexpr uint64_t kPullGroupBytes = 1 << 20;
constexpr size_t kPullLanes = 2;

// Writes pulled files below `root` in batches that share one flush to disk. Small files are
// copied and written in groups on lanes of their own while the caller goes on to the next ones:
// each file is a handful of system calls, costlier here than the copy. Groups join the batch in
// the order they were given, so a failure leaves the files before it and none after. A full
// batch is committed on a lane once the batch before it has been, its links checked again right
// before the files are renamed into place. Each folder is made, and its links checked, once by
// the caller before the first file in it goes anywhere.
class PulledFiles {
 public:
  // `fresh`: `root` was not there before this pull, so no file below it is either.
  PulledFiles(const fs::path& root, bool fresh, PullReport& report)
      : root_(root), target_(fresh ? AtomicFileBatch::Target::new_file : AtomicFileBatch::Target::any),
        report_(report), folders_(root) {}

  // Writes `bytes` as `f` (its path already found safe); `f` outlives this.
  void add(const FileEntry& f, std::string_view bytes) {
    make_folder(f);
    if (bytes.size() >= kPullGroupBytes) {
      hand_over();
      take_back_all();
      write_one(batch_, f, bytes);
      in_batch_.push_back(&f);
      batch_bytes_ += bytes.size();
      if (full()) commit();
      return;
    }
    group_->files.push_back(&f);
    group_->contents.emplace_back(bytes);
    group_->bytes += bytes.size();
    if (group_->files.size() >= kPullGroupFiles || group_->bytes >= kPullGroupBytes) hand_over();
  }

  // Commits everything given and waits for it; the first error is thrown.
  void finish() {
    hand_over();
    take_back_all();
    commit();
    committer_.finish();
  }

  // After a failure: what was given before it is committed, as far as it goes; errors on the
  // way are dropped.
  void settle() noexcept {
    try {
      if (!failed_) {
        hand_over();
        take_back_all();
      }
    } catch (const std::exception&) {
    }
    // Groups given after a failed one are dropped with their temporary files.
    for (size_t i = 0; i < kPullLanes; ++i) {
      try {
        lanes_[i].finish();
      } catch (const std::exception&) {
      }
      in_lane_[i].reset();
    }
    try {
      commit();
      committer_.finish();
    } catch (const std::exception&) {
    }
  }

 private:
  struct Group {
    std::vector<const FileEntry*> files;
    std::vector<std::string> contents;
    uint64_t bytes = 0;
    size_t written = 0;  // the first files, added to `batch`
    AtomicFileBatch batch;
  };

  // The file's folder, made when missing and found to be no link on the way from `root`.
  void make_folder(const FileEntry& f) {
    const size_t last = f.path.rfind('/');
    const std::string_view folder = std::string_view(f.path).substr(0, last == std::string::npos ? 0 : last);
    if (made_.contains(folder)) return;
    const fs::path target = root_ / fs::path(f.path);
    if (!target.has_parent_path()) throw Error("no parent");
    fs::create_directories(target.parent_path());
    folders_.check_folders(f.path);
    made_.emplace(folder);
  }

  void write_one(AtomicFileBatch& batch, const FileEntry& f, std::string_view bytes) const {
    batch.add(root_ / fs::path(f.path), bytes, target_);
  }

  // The group goes to the next lane, once that lane's last group has joined the batch.
  void hand_over() {
    if (group_->files.empty()) return;
    const size_t lane = next_lane_++ % kPullLanes;
    take_back(lane);
    lanes_[lane].start([this, group = group_] {
      for (; group->written < group->files.size(); ++group->written)
        write_one(group->batch, *group->files[group->written], group->contents[group->written]);
      group->contents.clear();
    });
    in_lane_[lane] = std::move(group_);
    group_ = std::make_shared<Group>();
  }

  // Waits for the lane's group and joins what it wrote to the batch; then its error is thrown.
  void take_back(size_t lane) {
    if (!in_lane_[lane]) return;
    std::exception_ptr error;
    try {
      lanes_[lane].finish();
    } catch (...) {
      error = std::current_exception();
    }
    std::shared_ptr<Group> group = std::move(in_lane_[lane]);
    batch_.absorb(std::move(group->batch));
    in_batch_.insert(in_batch_.end(), group->files.begin(), group->files.begin() + group->written);
    batch_bytes_ += group->bytes;
    if (error) {
      failed_ = true;
      std::rethrow_exception(error);
    }
    if (full()) commit();
  }

  // Every lane's group, oldest first (the lanes are used in turn).
  void take_back_all() {
    for (size_t i = 0; i < kPullLanes; ++i) take_back((next_lane_ + i) % kPullLanes);
  }

  bool full() const { return in_batch_.size() >= kPullBatchFiles || batch_bytes_ >= kPullBatchBytes; }

  void commit() {
    committer_.finish();
    if (in_batch_.empty()) return;
    auto committing = std::make_shared<AtomicFileBatch>();
    committing->absorb(std::move(batch_));
    committer_.start([this, files = std::move(in_batch_), committing] {
      LinkCheck links(root_);
      for (const FileEntry* f : files) links.check(f->path);
      committing->commit();
      report_.written += files.size();
    });
    in_batch_.clear();
    batch_bytes_ = 0;
  }

  const fs::path root_;
  const AtomicFileBatch::Target target_;
  PullReport& report_;
  LinkCheck folders_;                        // the caller's, for folders about to be used
  std::set<std::string, std::less<>> made_;  // folders below `root` made and checked
  AtomicFileBatch batch_;
  std::vector<const FileEntry*> in_batch_;
  uint64_t batch_bytes_ = 0;
  std::shared_ptr<Group> group_ = std::make_shared<Group>();
  std::array<std::shared_ptr<Group>, kPullLanes> in_lane_;
  size_t next_lane_ = 0;
  bool failed_ = false;  // a group's file could not be written
  // Last: they end, waiting for their jobs, before what those use goes.
  async::SideLane committer_;
  std::array<async::SideLane, kPullLanes> lanes_;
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
  // A blob whose subfolder is missing is not there: most of them, for a device that is new.
  const std::set<std::string> blob_folders = blob_subfolders(lib);
  for (const FileEntry& f : manifest->files) {
    if (!selected(f.path, subdir)) continue;
    if (!is_safe_path(f.path)) fail("unsafe path {}", f.path);
    if (!fresh) {
      links.check(f.path);
      const fs::path target = root / fs::path(f.path);
      std::error_code ec;
      if (fs::is_regular_file(target, ec)) {
        try {
          if (sha256_hex(read_file(target)) == f.sha256) {
            report.unchanged += 1;
            continue;
          }
        } catch (const Error&) {
        }
      }
    }
    // A content that an earlier file brings in is in the blob folder by the time this one is
    // written, so it counts as downloaded once.
    const bool had = wanted.contains(f.sha256) || (blob_folders.contains(f.sha256.substr(0, 2)) &&
                                                   library_remote_helper(lib, f.sha256).has_value());
    if (!had) {
      wants.push_back({f.sha256, f.size});
      wanted.insert(f.sha256);
    }
    to_write.push_back({&f, had});
  }
  PulledFiles files(root, fresh, report);
  std::vector<bool> added(to_write.size(), false);
  auto add = [&](size_t i, std::string_view bytes) {
    files.add(*to_write[i].file, bytes);
    added[i] = true;
    if (!to_write[i].had) report.bytes_downloaded += bytes.size();
  };
  // A fetched content is written out as it arrives, from the bytes just checked and stored,
  // rather than read back from the blob folder afterwards.
  std::map<std::string, std::vector<size_t>> waiting;  // digest -> entries of to_write
  for (size_t i = 0; i < to_write.size(); ++i)
    if (!to_write[i].had) waiting[to_write[i].file->sha256].push_back(i);
  std::exception_ptr failed;
  const auto stored = [&](const std::string& sha256, std::string_view bytes) {
    if (failed) return;
    auto it = waiting.find(sha256);
    if (it == waiting.end()) return;
    try {
      for (size_t i : it->second)
        if (!added[i]) add(i, bytes);
    } catch (...) {
      failed = std::current_exception();
    }
  };
  try {
    prefetch_blobs(lib, wants, stored);
    if (failed) std::rethrow_exception(failed);
    for (size_t i = 0; i < to_write.size(); ++i)
      if (!added[i]) add(i, fetch_blob(lib, to_write[i].file->sha256));
    files.finish();
  } catch (...) {
    // What was written before the failure stays, as it would one file at a time.
    files.settle();
    throw;
  }
  return report;
}

}  // namespace qb::library
