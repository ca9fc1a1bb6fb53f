// Moving the library through the team memory worker: this device's pending collections go up
// with their blobs and chunk indexes; teammates' newest versions come down with the indexes
// they need. Blobs never come down here: a file's content is fetched when it is read.
// The learnings take the same service (memory/teamsync/team_sync.hpp); teammates' direct syncs
// are team/team_sync.hpp, and device sync is sync/.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "library/collection_rights.hpp"
#include "library/library.hpp"
#include "library/manifest.hpp"
#include "platform/json/json.hpp"

namespace qb::library {

struct PushReport {
  std::vector<std::string> collections;
  uint64_t blobs_uploaded = 0;
  uint64_t blobs_already_there = 0;
  uint64_t indexes_uploaded = 0;
  uint64_t bytes_uploaded = 0;
  std::vector<std::string> queued;  // "{id}: {error chain}", the collection stays pending
};

struct LibrarySyncReport {
  uint64_t versions_seen = 0;
  std::vector<std::string> collections_updated;
  std::vector<std::string> collections_removed;
  uint64_t indexes_downloaded = 0;
  std::vector<std::string> errors;  // "{key}: {error chain}"
};

// "{prefix}index/{digest}.minilm-l6.idx.gz".
std::string index_key(std::string_view prefix, std::string_view sha256);
// Adds the index keys of the manifest's indexed files whose chunks this device lacks.
void wanted_index_keys(Library& lib, std::string_view prefix, const Manifest& manifest, std::set<std::string>& keys);

// Uploads every pending collection. With none pending, an empty report without looking at the
// settings. "QB_TEAM_ID is not set"; a failing collection is queued and stays pending.
PushReport push_library(Library& lib);
// Takes in the newest unseen version of each collection the worker lists. A version of a
// collection pending here waits; one that is not newer than the stored copy is passed over; one
// that `rights` refuses goes to the errors as "{key}: {refusal}" and is asked again next time.
LibrarySyncReport pull_library(Library& lib, const CollectionRights& rights);

Json push_report_json(const PushReport& report);
Json sync_report_json(const LibrarySyncReport& report);

}  // namespace qb::library
