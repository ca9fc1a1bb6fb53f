// Getting a file's content by its digest when the blob folder lacks it: from online teammates
// through the process's fetcher, else from the team memory worker. What arrives is used and
// stored only when its digest is the one asked for.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "library/library.hpp"

namespace qb::library {

// Asks the team's members for a content by digest; throws when none gives it.
using TeammateFetcher = std::function<std::string(const std::string& sha256)>;

// "team/{team id}/library/": where the team's library lies in the worker's storage.
std::string library_prefix(std::string_view team_id);

// Whether the team id, worker URL and member token are all set.
bool team_worker_configured(const Library& lib);

// Installs the process's fetcher; only the first call counts. Returns whether it was installed.
bool set_teammate_fetcher(TeammateFetcher fetcher);

// The content, which then lies in the blob folder too. "bad hash" for a digest that is not 64
// lower-case hex digits; "the file a teammate sent does not match its hash; not using it".
std::string fetch_blob(Library& lib, std::string_view sha256);

}  // namespace qb::library
