#include "library/worker_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "library/blobs.hpp"
#include "library/catalogue.hpp"
#include "library/chunk_index.hpp"
#include "library/fetch.hpp"
#include "memory/teamsync/worker_client.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace qb::library {

namespace {

namespace ts = memory::teamsync;

std::string team_library_prefix(const Library& lib) {
  if (!lib.settings.team_id) throw Error("QB_TEAM_ID is not set");
  return library_prefix(*lib.settings.team_id);
}

// A failed lookup answers "not yet": the worst outcome is one more question to the worker.
bool recorded_uploaded(Library& lib, const std::string& key) {
  try {
    return is_uploaded(lib, key);
  } catch (const std::exception&) {
    return false;
  }
}

bool recorded_seen(Library& lib, const std::string& key) {
  try {
    return is_version_seen(lib, key);
  } catch (const std::exception&) {
    return false;
  }
}

struct PushStats {
  uint64_t blobs_uploaded = 0;
  uint64_t blobs_already_there = 0;
  uint64_t indexes_uploaded = 0;
  uint64_t bytes_uploaded = 0;
};

// Uploads what the worker lacks of one collection, then its manifest; returns the version key.
std::string push_collection(Library& lib, const ts::WorkerClient& client, const std::string& prefix,
                            const Manifest& manifest, PushStats& stats) {
  std::map<std::string, std::pair<std::string, bool>> objects;  // key -> (digest, is index)
  for (const FileEntry& f : manifest.files) {
    objects.emplace(fmt::format("{}blobs/{}", prefix, f.sha256), std::pair{f.sha256, false});
    if (f.indexed) objects.emplace(index_key(prefix, f.sha256), std::pair{f.sha256, true});
  }
  std::vector<std::string> candidates;
  for (const auto& [key, what] : objects)
    if (!recorded_uploaded(lib, key)) candidates.push_back(key);
  const std::set<std::string> present = candidates.empty() ? std::set<std::string>{} : ts::worker_head(client, candidates);
  for (const std::string& key : candidates) {
    const auto& [digest, is_index] = objects.at(key);
    if (present.contains(key)) {
      if (!is_index) ++stats.blobs_already_there;
      mark_uploaded(lib, key);
      continue;
    }
    std::string body;
    Json meta;
    if (is_index) {
      body = build_index_gz(chunks_of(lib, digest));
      meta = {{"kind", "index"}, {"name", index_file_name(digest)}, {"size", body.size()}};
    } else {
      auto blob = library_remote_helper(lib, digest);
      if (!blob) fail("file {} is no longer cached; add the folder again", digest);
      body = std::move(*blob);
      meta = {{"kind", "blob"}, {"name", digest}, {"size", body.size()}};
    }
    ts::worker_put(client, meta, body);
    mark_uploaded(lib, key);
    stats.bytes_uploaded += body.size();
    ++(is_index ? stats.indexes_uploaded : stats.blobs_uploaded);
  }
  const std::string text = manifest_text(manifest);
  const std::string name = fmt::format("{}-{}.json", date_text(now()), uuid_v4());
  return ts::worker_put(
      client, Json{{"kind", "collection"}, {"collection", manifest.collection}, {"name", name}, {"size", text.size()}},
      text);
}

// The newest listed version of each collection, by group name: the later last-modified text,
// then the greater key.
std::map<std::string, memory::teamsync::ListedObject> newest_versions(
    const std::vector<memory::teamsync::ListedObject>& listing, const std::string& prefix) {
  const std::string area = prefix + "collections/";
  std::map<std::string, memory::teamsync::ListedObject> newest;
  for (const auto& entry : listing) {
    if (!entry.key.starts_with(area)) continue;
    std::string_view rest = std::string_view(entry.key).substr(area.size());
    std::string group(rest.substr(0, rest.find('/')));
    if (group.empty()) continue;
    auto [it, fresh] = newest.try_emplace(group, entry);
    if (!fresh && std::pair(entry.last_modified, entry.key) > std::pair(it->second.last_modified, it->second.key))
      it->second = entry;
  }
  return newest;
}

bool is_pending_here(Library& lib, const std::string& collection) {
  for (const Manifest& m : pending_manifests(lib))
    if (m.collection == collection) return true;
  return false;
}

// Stores the chunk indexes the manifest needs; per-index failures are reported, not thrown.
void take_indexes(Library& lib, const ts::WorkerClient& client, const std::string& prefix, const Manifest& manifest,
                  LibrarySyncReport& report) {
  std::set<std::string> wanted;
  wanted_index_keys(lib, prefix, manifest, wanted);
  if (wanted.empty()) return;
  for (auto& download : ts::worker_download(client, {wanted.begin(), wanted.end()})) {
    std::vector<Chunk> chunks;
    try {
      if (auto* error = std::get_if<Error>(&download.body)) throw *error;
      chunks = import_index(std::get<std::string>(download.body));
    } catch (const std::exception& e) {
      report.errors.push_back(fmt::format("{}: {}", download.key, chain_text(e)));
      continue;
    }
    std::string_view name = std::string_view(download.key).substr(download.key.rfind('/') + 1);
    store_chunks(lib, name.substr(0, name.find('.')), chunks);
    mark_uploaded(lib, download.key);
    ++report.indexes_downloaded;
  }
}

}  // namespace

std::string index_key(std::string_view prefix, std::string_view sha256) {
  return fmt::format("{}index/{}", prefix, index_file_name(sha256));
}

void wanted_index_keys(Library& lib, std::string_view prefix, const Manifest& manifest, std::set<std::string>& keys) {
  for (const FileEntry& f : manifest.files) {
    if (!f.indexed) continue;
    bool absent = true;
    try {
      absent = index_state(lib, f.sha256) == IndexState::Absent;
    } catch (const std::exception&) {
      // An unknown state counts as absent: its index is asked for again.
    }
    if (absent) keys.insert(index_key(prefix, f.sha256));
  }
}

PushReport push_library(Library& lib) {
  PushReport report;
  const std::vector<Manifest> pending = pending_manifests(lib);
  if (pending.empty()) return report;
  const std::string prefix = team_library_prefix(lib);
  const ts::WorkerClient client = ts::worker_settings(lib.settings);
  for (const Manifest& manifest : pending) {
    PushStats stats;
    std::string version;
    try {
      version = push_collection(lib, client, prefix, manifest, stats);
    } catch (const std::exception& e) {
      report.queued.push_back(fmt::format("{}: {}", manifest.collection, chain_text(e)));
    }
    // What went up before a failure is counted too: it is recorded and will not go again.
    report.blobs_uploaded += stats.blobs_uploaded;
    report.blobs_already_there += stats.blobs_already_there;
    report.indexes_uploaded += stats.indexes_uploaded;
    report.bytes_uploaded += stats.bytes_uploaded;
    if (version.empty()) continue;
    mark_collection_synced(lib, manifest.collection, version);
    report.collections.push_back(manifest.collection);
  }
  return report;
}

LibrarySyncReport pull_library(Library& lib, const CollectionRights& rights) {
  LibrarySyncReport report;
  const std::string prefix = team_library_prefix(lib);
  const ts::WorkerClient client = ts::worker_settings(lib.settings);
  const auto listing = ts::worker_list(client, std::string("library"));
  report.versions_seen = listing.size();
  std::vector<std::string> candidates;
  for (const auto& [group, entry] : newest_versions(listing, prefix))
    if (!recorded_seen(lib, entry.key)) candidates.push_back(entry.key);
  if (candidates.empty()) return report;
  for (auto& download : ts::worker_download(client, candidates)) {
    Manifest manifest;
    try {
      if (auto* error = std::get_if<Error>(&download.body)) throw *error;
      manifest = read_manifest_text(std::get<std::string>(download.body));
      check_manifest(manifest);
      if (manifest.sig && !verify_manifest(manifest)) throw Error("the collection's signature does not verify");
    } catch (const std::exception& e) {
      report.errors.push_back(fmt::format("{}: {}", download.key, chain_text(e)));
      continue;
    }
    if (is_pending_here(lib, manifest.collection)) continue;
    const std::optional<Manifest> stored = stored_manifest(lib, manifest.collection);
    // An older or equal version than the one held (say one a teammate handed over directly)
    // would roll the collection back: pass it over for good.
    if (stored && !manifest_is_newer(manifest, *stored)) {
      mark_version_seen(lib, download.key);
      continue;
    }
    // Whoever holds a member token can upload any version, so the worker's listing says nothing
    // of who may change a collection. A refused version stays unseen: the team file that makes
    // its signer a member may come with the next sync of the team.
    std::optional<std::string> refused;
    try {
      refused = rights.refusal(lib, stored, manifest);
    } catch (const std::exception& e) {
      refused = chain_text(e);
    }
    if (refused) {
      report.errors.push_back(fmt::format("{}: {}", download.key, *refused));
      continue;
    }
    take_indexes(lib, client, prefix, manifest, report);
    upsert_collection(lib, manifest, std::nullopt, false, download.key);
    mark_version_seen(lib, download.key);
    (manifest.deleted ? report.collections_removed : report.collections_updated).push_back(manifest.collection);
  }
  return report;
}

Json push_report_json(const PushReport& r) {
  return Json{{"collections", r.collections},       {"blobs_uploaded", r.blobs_uploaded},
              {"blobs_already_there", r.blobs_already_there}, {"indexes_uploaded", r.indexes_uploaded},
              {"bytes_uploaded", r.bytes_uploaded}, {"queued", r.queued}};
}

Json sync_report_json(const LibrarySyncReport& r) {
  return Json{{"versions_seen", r.versions_seen},       {"collections_updated", r.collections_updated},
              {"collections_removed", r.collections_removed}, {"indexes_downloaded", r.indexes_downloaded},
              {"errors", r.errors}};
}

}  // namespace qb::library
