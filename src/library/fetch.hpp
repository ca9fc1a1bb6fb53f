// Getting a file's content by its digest when the blob folder lacks it: from online teammates
// through the process's fetcher, else from the team memory worker. What arrives is used and
// stored only when its digest is the one asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.hpp"

namespace qb::library {

// Asks the team's members for a content by digest; throws when none gives it.
using TeammateFetcher = std::function<std::string(const std::string& sha256)>;

// A content to bring in and its size as the manifest gives it (what a run may hold in flight),
// with the team of that manifest when the caller has it: the fetcher then asks that team's
// members without looking up which collections list the content.
struct BlobWant {
  std::string sha256;
  uint64_t size = 0;
  std::optional<std::string> team;
};
// Hands one content that arrived to the library, on the thread that asked; the bytes are valid
// only during the call.
using BlobTaker = std::function<void(const std::string& sha256, std::string_view bytes)>;
// Asks the team's members for many contents in one run, with requests in flight together; each
// content that arrives goes to the taker. `lib`, the caller's open library, says which teams list
// each content. What does not arrive is left to fetch_blob, which says why.
using TeammateBatchFetcher =
    std::function<void(Library& lib, const std::vector<BlobWant>& wants, const BlobTaker& take)>;

// "team/{team id}/library/": where the team's library lies in the worker's storage.
std::string library_prefix(std::string_view team_id);

// Whether the team id, worker URL and member token are all set.
bool team_worker_configured(const Library& lib);

// Installs the process's fetcher (and, when it can ask for many contents at once, its batch
// form); only the first call counts. Returns whether it was installed.
bool set_teammate_fetcher(TeammateFetcher fetcher, TeammateBatchFetcher batch = {});

// The content, which then lies in the blob folder too. "bad hash" for a digest that is not 64
// lower-case hex digits; "the file a teammate sent does not match its hash; not using it".
std::string fetch_blob(Library& lib, std::string_view sha256);

// A content that arrived and matched its digest, for a caller that uses it at once. It is called
// on threads of the run's own, several at once; the bytes are valid only during the call.
using BlobStored = std::function<void(const std::string& sha256, std::string_view bytes)>;

// Brings the contents of `wants` into the blob folder from teammates in one run, when the
// process's fetcher can ask for many; what arrives is checked against its digest, its blob
// written and the content handed to `stored` when given. Misses are not errors: fetch_blob meets
// them one by one. The first error writing a blob is thrown once the run has ended; contents that
// arrive after it are dropped.
void prefetch_blobs(Library& lib, const std::vector<BlobWant>& wants, const BlobStored& stored = {});

}  // namespace qb::library
