#include "library/fetch.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include "library/blobs.hpp"
#include "library/manifest.hpp"
#include "memory/teamsync/worker_client.hpp"
#include "platform/async/lane_group.hpp"
#include "platform/async/side_lane.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/openssl_choice.hpp"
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

// Writes the blobs of a run and hands each content to `stored`, beside the caller that takes the
// next arrivals. A small content is copied into a job that hands it on, then appends it to the
// run's pack (what `stored` makes may wait for a flush to disk, which the blob need not: it goes
// first); the pack is recorded once the run has ended. The jobs run one at a time, on one lane
// beside the caller, as the pack's appends must: making a new file is not faster side by side.
// ext4 without a journal looks, for each new inode, at the free ones before it that were freed
// lately, through the disk's block cache under one lock that every process making files there
// shares; threads making files at once spin on it. A large content is written on a lane while
// the caller hands it on, and waited for before the caller's bytes go.
class BlobWriters {
 public:
  BlobWriters(Library& lib, const BlobStored& stored) : lib_(lib), stored_(stored), pack_(lib) {}

  // Writes blob `sha256` (already checked) and hands it to `stored`.
  void write(const std::string& sha256, std::string_view bytes) {
    if (bytes.size() >= kLargeBlob) {
      large_.start([this, &sha256, bytes] { write_checked_blob(lib_, sha256, bytes); });
      try {
        if (stored_) stored_(sha256, bytes);
      } catch (...) {
        wait(large_);
        throw;
      }
      wait(large_);
      return;
    }
    small_.post(
        [this, sha256, content = std::string(bytes)] {
          try {
            if (stored_) stored_(sha256, content);
          } catch (...) {
            keep_small(sha256, content);  // fetched all the same: kept
            throw;
          }
          keep_small(sha256, content);
        },
        bytes.size() + kSmallJobCost);
  }

  // Waits for every write and records the pack, on the caller's thread; the first error is
  // thrown.
  void finish() {
    wait(small_);
    try {
      pack_.record(lib_);
    } catch (...) {
      if (!failed_) failed_ = std::current_exception();
    }
    if (failed_) std::rethrow_exception(failed_);
  }

 private:
  static constexpr size_t kLargeBlob = 1 << 20;
  // Small contents waiting for a lane, their copies' bytes: enough that the lanes always have
  // work while the replies after them are on their way, a few MiB at most. Each is counted with
  // a share for its job and file.
  static constexpr size_t kQueuedSmall = 8 << 20;
  static constexpr size_t kSmallJobCost = 4 << 10;
  // One: 2,000 new 4 KiB files took 73 ms of CPU on one thread here, 160 on two, 314 on eight;
  // and the pack takes one append at a time.
  static constexpr size_t kSmallLanes = 1;

  // On the small lane, one at a time.
  void keep_small(const std::string& sha256, std::string_view content) {
    if (!pack_.add(sha256, content)) write_checked_blob(lib_, sha256, content);
  }

  // Waits for the lane's jobs, keeping the first error.
  template <typename Lane>
  void wait(Lane& lane) {
    try {
      lane.finish();
    } catch (...) {
      if (!failed_) failed_ = std::current_exception();
    }
  }

  Library& lib_;
  const BlobStored& stored_;
  std::exception_ptr failed_;
  BlobPack pack_;
  // Last: they end, waiting for their jobs, before what those use goes.
  async::SideLane large_;
  async::LaneGroup small_{kSmallLanes, kQueuedSmall};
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
  BlobWriters writers(lib, stored);
  const auto take = [&](const std::string& sha256, std::string_view bytes) {
    // A damaged content is met again, with its error, by fetch_blob.
    if (sha256_hex(bytes) != sha256) return;
    writers.write(sha256, bytes);
  };
  try {
    batch(lib, unique, take);
  } catch (const std::exception&) {
    // What the batch did not bring is fetched one by one by the caller, which reports its errors.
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
