// Which learning files of other team members to pull from the memory worker service's listing,
// and the downloaded bodies of those files as text.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "memory/ledger/ledger.hpp"
#include "platform/error.hpp"

namespace qb::memory::teamsync {

// One entry of a listing of the worker service.
struct ListedObject {
  std::string key;
  std::string last_modified;
};

// Keys "{prefix}episodes/{member}/{file}.jsonl" of members other than `user_id` that the ledger
// has not seen, in listing order. A failed seen lookup counts as not seen. Never fails.
std::vector<std::string> team_files_to_pull(const std::vector<ListedObject>& objects, std::string_view prefix,
                                            std::string_view user_id, ledger::Ledger& ledger);

// A downloaded object: its bytes (or text, once decoded) or the error of its download.
struct Download {
  std::string key;
  std::variant<std::string, Error> body;
};
// Bytes that are not UTF-8 become that object's error; the others stay as they are. Reuses the list.
std::vector<Download> decode_downloads(std::vector<Download> downloads);

}  // namespace qb::memory::teamsync
