// The answering side of the team protocol: one request from a teammate (or a device joining with
// an invite) checked and answered. Nothing is written to the stream here; a thrown error is
// answered as a refusal.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.hpp"
#include "team/replay.hpp"
#include "team/store.hpp"
#include "team/wire.hpp"

namespace qb::team {

// Join (sync with a grant): the whole log and the addresses. Sync: the asker's entries merged
// (kept only when the asker is then an active member), then the log, addresses and backup keys.
// Library: what the asker lacks and what this device holds. Blob: one file of the team's library.
Reply serve_request(const Teams& teams, std::string_view asker, const Request& request);

// What answering the file requests of one connection keeps between them: each team's state as
// replayed from its file, reused while the file's bytes are unchanged (a removal changes them),
// and the open library. Shared by the pool threads answering at once.
struct AnswerCache {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, TeamState>> states;  // team -> its file's bytes, state
  std::optional<library::Library> lib;
  // Buffers of earlier answers (a file, its reply), kept for the next: fresh memory for tens of
  // megabytes costs more than all the rest of an answer.
  std::vector<std::string> spare;
  std::string take_buffer();
  void give_back(std::string buffer);
};
// serve_request with `cache` for file requests.
Reply serve_request(const Teams& teams, std::string_view asker, const Request& request, AnswerCache& cache);
// The whole answer to a file request, written as write_reply writes serve_request's reply, into
// `out`; `content` is a buffer for the file. The checks and refusals are serve_request's.
void answer_blob_request(const Teams& teams, std::string_view asker, const Request& request, AnswerCache& cache,
                         std::string& content, std::string& out);

}  // namespace qb::team
