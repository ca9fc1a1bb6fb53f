#include "library/fetch.hpp"

#include <mutex>
#include <set>

#include "library/blobs.hpp"
#include "library/manifest.hpp"
#include "platform/crypto/hash.hpp"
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

void prefetch_blobs(Library& lib, const std::vector<BlobWant>& wants, const BlobStored& stored) {
  TeammateBatchFetcher batch;
  {
    std::lock_guard lock(fetcher_mutex);
    batch = installed_batch_fetcher();
  }
  if (!batch || wants.empty()) return;
  std::vector<BlobWant> unique;
  std::set<std::string> seen;
  for (const BlobWant& w : wants)
    if (seen.insert(w.sha256).second) unique.push_back(w);
  const auto take = [&lib, &stored](const std::string& sha256, std::string_view bytes) {
    try {
      write_blob(lib, sha256, bytes);  // checks the digest before writing
    } catch (const std::exception&) {
      // A damaged or unwritable content is met again, with its error, by fetch_blob.
      return;
    }
    if (stored) stored(sha256, bytes);
  };
  try {
    batch(unique, take);
  } catch (const std::exception&) {
  }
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
