#include "library/fetch.hpp"

#include <mutex>

#include "library/blobs.hpp"
#include "library/manifest.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/error.hpp"

namespace qb::library {

namespace {

std::mutex fetcher_mutex;
TeammateFetcher& installed_fetcher() {
  static TeammateFetcher fetcher;
  return fetcher;
}

TeammateFetcher current_fetcher() {
  std::lock_guard lock(fetcher_mutex);
  return installed_fetcher();
}

bool worker_configured(const Library& lib) {
  return lib.settings.team_id && lib.settings.worker_url && lib.settings.token;
}

std::string fetch_from_worker(Library& lib, std::string_view) {
  if (!lib.settings.team_id) throw Error("QB_TEAM_ID is not set");
  throw Error("downloading from the team memory worker is not available yet");
}

}  // namespace

bool set_teammate_fetcher(TeammateFetcher fetcher) {
  std::lock_guard lock(fetcher_mutex);
  if (installed_fetcher()) return false;
  installed_fetcher() = std::move(fetcher);
  return true;
}

std::string fetch_blob(Library& lib, std::string_view sha256) {
  if (!is_sha256_hex(sha256)) throw Error("bad hash");
  if (auto local = library_remote_helper(lib, sha256)) return std::move(*local);
  if (TeammateFetcher fetcher = current_fetcher()) {
    std::string bytes;
    try {
      bytes = fetcher(std::string(sha256));
    } catch (const Error&) {
      if (!worker_configured(lib)) throw;
      return fetch_from_worker(lib, sha256);
    }
    if (sha256_hex(bytes) != sha256) throw Error("the file a teammate sent does not match its hash; not using it");
    write_blob(lib, sha256, bytes);
    return bytes;
  }
  return fetch_from_worker(lib, sha256);
}

}  // namespace qb::library
