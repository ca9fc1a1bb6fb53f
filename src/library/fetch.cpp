#include "library/fetch.hpp"

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "library/blobs.hpp"
#include "library/manifest.hpp"
#include "platform/async/side_lane.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/openssl_choice.hpp"
#include "memory/teamsync/worker_client.hpp"
#include "platform/error.hpp"

namespace qb::library {

namespace {

std::mutex fetcher_mutex;
TeammateFetcher& installed_fetcher() {
  static TeammateFetcher fetcher;
  return fetcher;
}
TeammateBatchFetcher& installed_batch_fetcher() {
  static TeammateBatchFetcher fetcher;
  return fetcher;
}

TeammateFetcher current_fetcher() {
  std::lock_guard lock(fetcher_mutex);
  return installed_fetcher();
}

std::string fetch_from_worker(Library& lib, std::string_view sha256) {
  if (!lib.settings.team_id) throw Error("QB_TEAM_ID is not set");
  const auto client = memory::teamsync::worker_settings(lib.settings);
  const std::string key = fmt::format("{}blobs/{}", library_prefix(*lib.settings.team_id), sha256);
  auto downloads = memory::teamsync::worker_download(client, {key});
  if (downloads.empty()) throw Error("no response");
  if (auto* error = std::get_if<Error>(&downloads[0].body)) throw *error;
  std::string& bytes = std::get<std::string>(downloads[0].body);
  if (sha256_hex(bytes) != sha256) throw Error("downloaded file does not match its hash; not using it");
  write_blob(lib, sha256, bytes);
  return std::move(bytes);
}

}  // namespace

std::string library_prefix(std::string_view team_id) { return fmt::format("team/{}/library/", team_id); }

bool team_worker_configured(const Library& lib) {
  return lib.settings.team_id && lib.settings.worker_url && lib.settings.token;
}

bool set_teammate_fetcher(TeammateFetcher fetcher, TeammateBatchFetcher batch) {
  std::lock_guard lock(fetcher_mutex);
  if (installed_fetcher()) return false;
  installed_fetcher() = std::move(fetcher);
  installed_batch_fetcher() = std::move(batch);
  return true;
}

namespace {

// Writes the blobs of a run beside the caller's use of the same contents. Small contents are
// copied and written in groups on lanes of their own while the caller goes on to the next ones:
// each blob is a handful of system calls, costlier here than the copy. A large content is written
// on a lane while the caller uses it and waited for before the caller's bytes go.
class BlobWriters {
 public:
  explicit BlobWriters(const Library& lib) : lib_(lib) {}

  // Writes blob `sha256` (already checked) and runs `use` meanwhile.
  void write(const std::string& sha256, std::string_view bytes, const std::function<void()>& use) {
    if (bytes.size() >= kLargeBlob) {
      large_.start([this, &sha256, bytes] { write_checked_blob(lib_, sha256, bytes); });
      try {
        use();
      } catch (...) {
        wait(large_);
        throw;
      }
      wait(large_);
      return;
    }
    group_->emplace_back(sha256, std::string(bytes));
    group_bytes_ += bytes.size();
    if (group_->size() >= kGroupFiles || group_bytes_ >= kLargeBlob) hand_over();
    use();
  }

  // Waits for every write; the first error is thrown.
  void finish() {
    hand_over();
    for (async::SideLane& lane : lanes_) wait(lane);
    if (failed_) std::rethrow_exception(failed_);
  }

 private:
  static constexpr size_t kLargeBlob = 1 << 20;
  static constexpr size_t kGroupFiles = 32;
  static constexpr size_t kGroupLanes = 3;
  using Group = std::vector<std::pair<std::string, std::string>>;  // digest, content

  void wait(async::SideLane& lane) {
    try {
      lane.finish();
    } catch (...) {
      if (!failed_) failed_ = std::current_exception();
    }
  }

  // The group goes to the next lane, once that lane's last group is written.
  void hand_over() {
    if (group_->empty()) return;
    async::SideLane& lane = lanes_[next_lane_++ % kGroupLanes];
    wait(lane);
    lane.start([&lib = lib_, group = std::move(group_)] {
      for (const auto& [sha256, content] : *group) write_checked_blob(lib, sha256, content);
    });
    group_ = std::make_shared<Group>();
    group_bytes_ = 0;
  }

  const Library& lib_;
  std::shared_ptr<Group> group_ = std::make_shared<Group>();
  size_t group_bytes_ = 0;
  std::exception_ptr failed_;
  size_t next_lane_ = 0;
  // Last: they end, waiting for their jobs, before what those use goes.
  async::SideLane large_;
  std::array<async::SideLane, kGroupLanes> lanes_;
};

}  // namespace

void prefetch_blobs(Library& lib, const std::vector<BlobWant>& wants, const BlobStored& stored) {
  TeammateBatchFetcher batch;
  {
    std::lock_guard lock(fetcher_mutex);
    batch = installed_batch_fetcher();
  }
  if (!batch || wants.empty()) return;
  std::vector<BlobWant> unique;
  std::set<std::string> seen;
  uint64_t total = 0;
  for (const BlobWant& w : wants)
    if (seen.insert(w.sha256).second) {
      unique.push_back(w);
      total += w.size;
    }
  // Each content is hashed and decoded on arrival: the faster coders are made ready meanwhile.
  open_openssl_ahead(total);
  BlobWriters writers(lib);
  const auto take = [&](const std::string& sha256, std::string_view bytes) {
    // A damaged content is met again, with its error, by fetch_blob.
    if (sha256_hex(bytes) != sha256) return;
    writers.write(sha256, bytes, [&] {
      if (stored) stored(sha256, bytes);
    });
  };
  try {
    batch(lib, unique, take);
  } catch (const std::exception&) {
  }
  writers.finish();
}

std::string fetch_blob(Library& lib, std::string_view sha256) {
  if (!is_sha256_hex(sha256)) throw Error("bad hash");
  if (auto local = library_remote_helper(lib, sha256)) return std::move(*local);
  if (TeammateFetcher fetcher = current_fetcher()) {
    std::string bytes;
    try {
      bytes = fetcher(std::string(sha256));
    } catch (const Error&) {
      if (!team_worker_configured(lib)) throw;
      return fetch_from_worker(lib, sha256);
    }
    if (sha256_hex(bytes) != sha256) throw Error("the file a teammate sent does not match its hash; not using it");
    write_blob(lib, sha256, bytes);
    return bytes;
  }
  return fetch_from_worker(lib, sha256);
}

}  // namespace qb::library
