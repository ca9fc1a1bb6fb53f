#include "library/read_out.hpp"

#include <fmt/format.h>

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
// and the file itself must not be a symbolic link.
void check_no_links(const fs::path& dest, const std::string& rel) {
  fs::path at = dest;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    at /= rel.substr(start, end - start);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec))) fail("{} is a link; not writing through it", rel.substr(0, end));
    start = end + 1;
  }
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

// Files written between two flushes to disk: each holds a descriptor until the flush, and a
// batch's size is what a crash can leave unwritten.
constexpr size_t kPullBatchFiles = 256;
constexpr uint64_t kPullBatchBytes = 256ull << 20;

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
  for (const FileEntry& f : manifest->files) {
    if (!selected(f.path, subdir)) continue;
    if (!is_safe_path(f.path)) fail("unsafe path {}", f.path);
    const fs::path target = root / fs::path(f.path);
    check_no_links(root, f.path);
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
    // A content that an earlier file brings in is in the blob folder by the time this one is
    // written, so it counts as downloaded once.
    const bool had = wanted.contains(f.sha256) || library_remote_helper(lib, f.sha256).has_value();
    if (!had) {
      wants.push_back({f.sha256, f.size});
      wanted.insert(f.sha256);
    }
    to_write.push_back({&f, had});
  }
  // Written in batches with one flush to disk each; the links are checked again right before
  // the files are renamed into place. A batch is committed on the lane while the next one is
  // written, and only once the one before it has been committed.
  auto batch = std::make_shared<AtomicFileBatch>();
  std::vector<const FileEntry*> in_batch;
  uint64_t batch_bytes = 0;
  async::SideLane committer;
  auto commit = [&] {
    committer.finish();
    committer.start([&root, &report, files = std::move(in_batch), committing = std::move(batch)] {
      for (const FileEntry* f : files) check_no_links(root, f->path);
      committing->commit();
      report.written += files.size();
    });
    batch = std::make_shared<AtomicFileBatch>();
    in_batch.clear();
    batch_bytes = 0;
  };
  std::vector<bool> added(to_write.size(), false);
  auto add = [&](size_t i, std::string_view bytes) {
    const auto& [f, had] = to_write[i];
    const fs::path target = root / fs::path(f->path);
    if (!target.has_parent_path()) throw Error("no parent");
    fs::create_directories(target.parent_path());
    check_no_links(root, f->path);
    batch->add(target, bytes);
    added[i] = true;
    in_batch.push_back(f);
    batch_bytes += bytes.size();
    if (!had) report.bytes_downloaded += bytes.size();
    if (in_batch.size() >= kPullBatchFiles || batch_bytes >= kPullBatchBytes) commit();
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
  } catch (...) {
    // What was written before the failure stays, as it would one file at a time.
    try {
      commit();
      committer.finish();
    } catch (const std::exception&) {
    }
    throw;
  }
  commit();
  committer.finish();
  return report;
}

}  // namespace qb::library
