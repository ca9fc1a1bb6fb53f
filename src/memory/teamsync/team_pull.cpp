/*
 * Sorts out which listed objects are worth downloading, and afterwards turns bodies that are not
 * text into errors of their own objects. Neither function touches the network: pull_team passes
 * its listing through the first, and worker_get_text passes its downloads through the second.
 */
#include "memory/teamsync/team_pull.hpp"

#include "memory/guidance.hpp"
#include "platform/text/text.hpp"

namespace qb::memory::teamsync {

std::vector<std::string> team_files_to_pull(const std::vector<ListedObject>& objects, std::string_view prefix,
                                            std::string_view user_id, ledger::Ledger& ledger) {
  std::vector<std::string> out;
  for (const auto& object : objects) {
    auto segments = split_object_key(prefix, object.key);
    // The second segment is the uploading member, so the user's own batches are never pulled back.
    if (!segments || segments->first != "episodes" || segments->second == user_id) continue;
    bool seen = false;
    try {
      seen = ledger::seen_object(ledger, object.key);
    } catch (const std::exception&) {
      // Pulled again rather than lost.
    }
    if (!seen) out.push_back(object.key);
  }
  return out;
}

std::vector<Download> decode_downloads(std::vector<Download> downloads) {
  for (auto& d : downloads) {
    auto* bytes = std::get_if<std::string>(&d.body);
    // The message is built from d.key, because the assignment destroys the string `bytes` points
    // at.
    if (bytes && !is_utf8(*bytes)) d.body = Error("invalid utf-8 sequence in " + d.key);
  }
  return downloads;
}

}  // namespace qb::memory::teamsync
