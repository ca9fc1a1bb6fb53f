// The answering side of the team protocol: one request from a teammate (or a device joining with
// an invite) checked and answered. Nothing is written to the stream here; a thrown error is
// answered as a refusal.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/catalogue.hpp"
#include "library/library.hpp"
#include "team/replay.hpp"
#include "team/store.hpp"
#include "team/wire.hpp"

namespace qb::team {

// Join (sync with a grant): the whole log and the addresses. Sync: the asker's entries merged
// (kept only when the asker is then an active member), then the log, addresses and backup keys.
// Library: what the asker lacks and what this device holds. Blob: one file of the team's library.
Reply serve_request(const Teams& teams, std::string_view asker, const Request& request);
// The one request a device that is no member here may make: a join, answered as serve_request
// answers it and its asker remembered as a joiner (admission.hpp), or a sync, answered in full
// when its entries show the asker a member (an admin let it in) and refused otherwise as a
// non-member's, with what shows it its end when it was one (NotAMember). Any other request is
// refused as a non-member's ("this device is not in that team", "you are not a member of this
// team").
Reply serve_stranger_request(const Teams& teams, std::string_view asker, const Request& request);
// The whole answer to a stranger's one message (at most kStrangerRequestLimit bytes): the reply
// of serve_stranger_request, or its refusal, as write_reply writes them. A message that is no
// request throws the reader's error, and the connection ends without an answer.
struct StrangerAnswer {
  std::string out;
  std::optional<std::string> member_of;  // a sync answered in full: the asker's team, whose final follows
};
StrangerAnswer answer_stranger_message(const Teams& teams, std::string_view asker, std::string_view message);

// What answering the requests of one connection keeps between them: each team's state as
// replayed from its file, reused while the file's bytes are unchanged (a removal changes them),
// and the open library of its library and file requests. Shared by the pool threads answering
// at once.
struct AnswerCache {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, TeamState>> states;  // team -> its file's bytes, state
  std::optional<library::Library> lib;
  library::CollectionTeams collection_teams;
};

// Buffers of earlier file answers (a file, its reply), kept for the next answer on any
// connection: fresh memory for tens of megabytes costs more than all the rest of an answer. The
// process keeps a few, not a few per connection, so connections that a vanished peer leaves
// open until they time out hold none; the last connection served to its end frees them.
class AnswerBuffers {
 public:
  // Files and replies are kept apart: a reply is a third larger than its file, so a file's
  // buffer taken for a reply would grow into fresh memory again.
  enum class Use { file, reply };
  // A buffer kept from an earlier answer for the same use, or an empty one.
  std::string take(Use use);
  void give_back(Use use, std::string buffer);
  // Brackets the serving of one connection.
  void enter();
  void leave();
  // No connection is being served.
  bool idle();

 private:
  std::vector<std::string>& kept(Use use) { return use == Use::file ? files_ : replies_; }
  std::mutex mutex_;
  std::vector<std::string> files_, replies_;
  size_t serving_ = 0;
};
AnswerBuffers& answer_buffers();
// The reply refusing a request for `e`, the whole of it in `out`, as write_reply writes it.
void write_refusal(std::string& out, const std::exception& e);
// serve_request with `cache` for library and file requests.
Reply serve_request(const Teams& teams, std::string_view asker, const Request& request, AnswerCache& cache);
// The whole answer to a file request, written as write_reply writes serve_request's reply, into
// `out`; `content` is a buffer for the file. The checks and refusals are serve_request's. A file
// larger than `up_to` bytes is left unread: false, and nothing is written.
bool answer_blob_request(const Teams& teams, std::string_view asker, const Request& request, AnswerCache& cache,
                         uint64_t up_to, std::string& content, std::string& out);

// One file request of a batch and its answer: the whole reply in `out` (a refusal too), or, for a
// file larger than the batch's `up_to`, nothing yet (`answered` false).
struct BlobAnswer {
  const Request* request = nullptr;
  std::string out;
  bool answered = false;
};
// File requests of one asker answered as answer_blob_request answers each, in one go: each team's
// state is checked once and the library read once for all of them. `content` is a buffer for
// the files.
void answer_blob_requests(const Teams& teams, std::string_view asker, std::span<BlobAnswer> answers,
                          AnswerCache& cache, uint64_t up_to, std::string& content);

}  // namespace qb::team
