#include "team/serve.hpp"

#include <limits>
#include <unordered_set>

#include "library/blobs.hpp"
#include "library/catalogue.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/base64.hpp"
#include "team/admission.hpp"
#include "team/append.hpp"
#include "team/learnings.hpp"
#include "team/library_exchange.hpp"
#include "team/merge.hpp"
#include "team/refusal.hpp"
#include "team/replay.hpp"
#include "team/signatures.hpp"

namespace qb::team {

namespace fs = std::filesystem;

namespace {

void check_both_active(const Teams& teams, const TeamState& state, std::string_view asker) {
  if (!find_member(state, teams.id)) throw Refusal("this device is no longer in the team");
  if (!find_member(state, asker)) throw Refusal("you are not a member of this team");
}

Reply answer_join(const Teams& teams, std::string_view asker, const Request& request) {
  const TeamFile file = load_team(teams, request.team);
  const TeamState state = apply_log(file.log);
  const Grant& grant = *request.grant;
  const Member* inviter = find_member(state, grant.by);
  if (grant.team != request.team || !verify_grant(grant) || state.members.empty() || !inviter ||
      inviter->role != Role::admin)
    throw Refusal("the invite is not valid (was the admin who made it removed?)");
  if (grant_expired(grant, now())) throw Refusal("this invite has expired; ask an admin for a new one");
  // The device that used the invite may present it again while it is in (its first sync may
  // have been lost), not once it has left or was removed: that join would never apply again.
  const bool asker_in = find_member(state, asker) != nullptr;
  for (const Entry& e : file.log.entries) {
    const auto* join = std::get_if<JoinOp>(&e.op);
    if (join && join->grant.invite == grant.invite && state.applied.contains(e.id) && (e.by != asker || !asker_in))
      throw Refusal(std::string(kInviteUsedForJoin));
  }
  // Only an admin's entry lets a new member in: a device that may not write one sends no log to
  // join with.
  const Member* me = find_member(state, teams.id);
  if (!asker_in && (!me || me->role != Role::admin)) throw Refusal(std::string(kOnlyAnAdminLetsIn));
  Reply reply;
  reply.ok = true;
  reply.entries = entries_to_send(file.log, state);
  reply.addrs = file.addrs;
  return reply;
}

Reply answer_sync(const Teams& teams, std::string_view asker, const Request& request) {
  // A stranger's entries are judged on a copy; of one that is no member, only what counts of its
  // own is kept (merge_entries).
  auto [added, state] = merge_entries(teams, request.team, request.entries, request.addrs, asker,
                                      SenderCheck::active_member);
  if (!find_member(state, teams.id)) {
    // The asker, a member, may not have heard that this device is out: it gets what it lacks.
    std::unordered_set<std::string> held;
    for (const Entry& e : request.entries) held.insert(e.id);
    const Log log = load_team(teams, request.team).log;
    std::vector<Entry> lacking = entries_to_send(log, apply_log(log));
    std::erase_if(lacking, [&](const Entry& e) { return held.contains(e.id); });
    throw NotAMember("this device is no longer in the team", std::move(lacking));
  }
  check_both_active(teams, state, asker);
  store_member_projects(teams, request.team, asker, request.projects);
  const TeamFile file = load_team(teams, request.team);
  Reply reply;
  reply.ok = true;
  const SyncOffer offer = sync_offer(teams, request.team, state);
  const std::vector<memory::Episode>& mine = offer.learnings;
  for (const auto& e : mine) reply.have.push_back(e.uuid);
  reply.projects = std::set<std::string>(offer.project_keys.begin(), offer.project_keys.end());
  const std::set<std::string> theirs(request.have.begin(), request.have.end());
  for (const auto& e : mine)
    if (!theirs.contains(e.uuid)) reply.episodes.push_back(e);
  reply.entries = entries_to_send(file.log, apply_log(file.log));
  reply.addrs = file.addrs;
  reply.keys = file.keys;
  return reply;
}

// On the connection's library, which stays open until the connection ends: its close, which
// writes back what was written through it, never holds up the answer.
Reply answer_library_request(const Teams& teams, std::string_view asker, const Request& request, AnswerCache& cache) {
  const TeamState state = apply_log(load_team(teams, request.team).log);
  check_both_active(teams, state, asker);
  Reply reply;
  reply.ok = true;
  std::lock_guard lock(cache.mutex);
  if (!cache.lib) cache.lib.emplace(open_team_library(teams));
  // The answer may claim collections for the team through this connection, whose own commits
  // leave the database's data version as it was.
  cache.collection_teams = {};
  LibraryAnswer answer =
      answer_library_and_inventory(*cache.lib, teams, request.team, state, request.collections, request.indexes);
  reply.collections = std::move(answer.collections);
  reply.lib_indexes = std::move(answer.indexes);
  reply.lib_have = std::move(answer.have);
  reply.have_indexes = std::move(answer.have_indexes);
  return reply;
}

// The team's state replayed from its file, reused while the file's bytes are the ones it came
// from. A team without its file here is refused as check_in_team refuses it.
TeamState cached_state(const Teams& teams, std::string_view team, AnswerCache& cache) {
  const fs::path file = team_file_path(teams, team);
  std::optional<std::string> bytes;
  bool unreadable = false;
  try {
    bytes = read_file_if_exists(file);
  } catch (const std::exception&) {
    unreadable = true;  // load_team below says why
  }
  if (!bytes && !unreadable) throw Refusal("this device is not in that team");
  if (bytes) {
    std::lock_guard lock(cache.mutex);
    auto it = cache.states.find(std::string(team));
    if (it != cache.states.end() && it->second.first == *bytes) return it->second.second;
  }
  // Replayed from load_team's own read: should the file change in between, the next request sees
  // other bytes and replays again.
  TeamState state = apply_log(load_team(teams, team).log);
  if (bytes) {
    std::lock_guard lock(cache.mutex);
    cache.states[std::string(team)] = {std::move(*bytes), state};
  }
  return state;
}

void check_in_team(const Teams& teams, const Request& request) {
  const fs::path file = team_file_path(teams, request.team);
  std::error_code ec;
  if (!fs::exists(file, ec)) throw Refusal("this device is not in that team");
}

// The content hash of the file a request asks for, once it names one rightly.
const std::string& blob_hash_of(const Request& request) {
  if (!request.blob) throw Refusal("which file?");
  if (!library::is_sha256_hex(*request.blob)) throw Refusal("bad hash");
  return *request.blob;
}

// Which of `hashes` the team's collections list, in their order, read under the cache's lock
// (the library it opens once and the collections' teams are shared by a connection's answers);
// `lib` is then the open library.
std::vector<bool> team_lists(const Teams& teams, std::string_view team, std::span<const std::string_view> hashes,
                             AnswerCache& cache, library::Library*& lib) {
  std::lock_guard lock(cache.mutex);
  if (!cache.lib) cache.lib.emplace(open_team_library(teams));
  lib = &*cache.lib;
  return library::team_lists_contents(*lib, hashes, team, cache.collection_teams);
}

Refusal not_in_team_library() { return Refusal("no such file in this team's library"); }

Refusal not_on_this_device() { return Refusal("this device doesn't have that file"); }

// Where the blob `hash` lies in the open library `lib` of the cache, looked up under its lock.
library::BlobPlace place_of_blob(library::Library& lib, std::string_view hash, AnswerCache& cache) {
  std::optional<library::BlobPlace> place;
  try {
    std::lock_guard lock(cache.mutex);
    place = library::blob_place(lib, hash);
  } catch (const std::exception&) {
    throw not_on_this_device();
  }
  if (!place) throw not_on_this_device();
  return std::move(*place);
}

// Where the file asked for lies, once the request passed every check.
library::BlobPlace blob_asked_for(const Teams& teams, std::string_view asker, const Request& request,
                                  AnswerCache& cache) {
  const TeamState state = cached_state(teams, request.team, cache);
  check_both_active(teams, state, asker);
  const std::string_view hash = blob_hash_of(request);
  library::Library* lib = nullptr;
  if (!team_lists(teams, request.team, std::span(&hash, 1), cache, lib).front()) throw not_in_team_library();
  return place_of_blob(*lib, hash, cache);
}

// The file's bytes into `content`, when the blob is there and whole and at most `up_to` bytes;
// false for a larger one, left unread.
bool read_blob_asked_for(const library::BlobPlace& place, const std::string& hash, std::string& content,
                         uint64_t up_to = std::numeric_limits<uint64_t>::max()) {
  bool read = false;
  try {
    read = library::read_blob_place(place, content, up_to);
  } catch (const std::exception&) {
    throw not_on_this_device();
  }
  if (read && sha256_hex(content) != hash) throw not_on_this_device();
  return read;
}

Reply answer_blob(const Teams& teams, std::string_view asker, const Request& request, AnswerCache& cache) {
  const library::BlobPlace place = blob_asked_for(teams, asker, request, cache);
  std::string content;
  read_blob_asked_for(place, *request.blob, content);
  Reply reply;
  reply.ok = true;
  reply.blob = base64_encode(content);
  return reply;
}

}  // namespace

// Two answers' worth of each: a connection answers two file requests at once.
constexpr size_t kKeptAnswerBuffers = 2;

std::string AnswerBuffers::take(Use use) {
  std::lock_guard lock(mutex_);
  std::vector<std::string>& pool = kept(use);
  if (pool.empty()) return {};
  std::string buffer = std::move(pool.back());
  pool.pop_back();
  return buffer;
}

void AnswerBuffers::give_back(Use use, std::string buffer) {
  std::lock_guard lock(mutex_);
  std::vector<std::string>& pool = kept(use);
  if (serving_ > 0 && pool.size() < kKeptAnswerBuffers) pool.push_back(std::move(buffer));
}

void AnswerBuffers::enter() {
  std::lock_guard lock(mutex_);
  ++serving_;
}

void AnswerBuffers::leave() {
  std::vector<std::string> files, replies;
  {
    std::lock_guard lock(mutex_);
    if (--serving_ > 0) return;
    files.swap(files_);
    replies.swap(replies_);
  }
}

bool AnswerBuffers::idle() {
  std::lock_guard lock(mutex_);
  return serving_ == 0;
}

AnswerBuffers& answer_buffers() {
  static AnswerBuffers buffers;
  return buffers;
}

bool answer_blob_request(const Teams& teams, std::string_view asker, const Request& request, AnswerCache& cache,
                         uint64_t up_to, std::string& content, std::string& out) {
  // The team file is looked for as check_in_team does by the read of the team's state.
  const library::BlobPlace place = blob_asked_for(teams, asker, request, cache);
  if (!read_blob_asked_for(place, *request.blob, content, up_to)) return false;
  write_blob_reply(out, content);
  return true;
}

void write_refusal(std::string& out, const std::exception& e) {
  Reply reply;
  reply.error = refusal_text(e);
  if (const auto* not_member = dynamic_cast<const NotAMember*>(&e)) reply.entries = not_member->why();
  out.clear();
  write_reply(out, reply);
}

namespace {

void refuse_blob(BlobAnswer& answer, const std::exception& e) {
  write_refusal(answer.out, e);
  answer.answered = true;
}

// The requests of `answers` for `team` that pass the checks of blob_asked_for, with the same
// refusals in the same order; those refused are answered.
std::vector<BlobAnswer*> blobs_listed(const Teams& teams, std::string_view asker, std::string_view team,
                                      const std::vector<BlobAnswer*>& answers, AnswerCache& cache,
                                      library::Library*& lib) {
  std::vector<BlobAnswer*> asked;
  try {
    check_both_active(teams, cached_state(teams, team, cache), asker);
  } catch (const std::exception& e) {
    for (BlobAnswer* a : answers) refuse_blob(*a, e);
    return asked;
  }
  std::vector<std::string_view> hashes;
  for (BlobAnswer* a : answers) {
    try {
      hashes.push_back(blob_hash_of(*a->request));
      asked.push_back(a);
    } catch (const std::exception& e) {
      refuse_blob(*a, e);
    }
  }
  if (asked.empty()) return asked;
  std::vector<bool> listed;
  try {
    listed = team_lists(teams, team, hashes, cache, lib);
  } catch (const std::exception& e) {
    for (BlobAnswer* a : asked) refuse_blob(*a, e);
    return {};
  }
  std::vector<BlobAnswer*> passed;
  for (size_t i = 0; i < asked.size(); ++i) {
    if (listed[i]) passed.push_back(asked[i]);
    else refuse_blob(*asked[i], not_in_team_library());
  }
  return passed;
}

}  // namespace

void answer_blob_requests(const Teams& teams, std::string_view asker, std::span<BlobAnswer> answers,
                          AnswerCache& cache, uint64_t up_to, std::string& content) {
  std::map<std::string_view, std::vector<BlobAnswer*>> by_team;
  for (BlobAnswer& a : answers) {
    a.answered = false;
    by_team[a.request->team].push_back(&a);
  }
  for (const auto& [team, asked] : by_team) {
    library::Library* lib = nullptr;
    for (BlobAnswer* a : blobs_listed(teams, asker, team, asked, cache, lib)) {
      try {
        if (!read_blob_asked_for(place_of_blob(*lib, *a->request->blob, cache), *a->request->blob, content, up_to))
          continue;
        write_blob_reply(a->out, content);
        a->answered = true;
      } catch (const std::exception& e) {
        refuse_blob(*a, e);
      }
    }
  }
}

Reply serve_request(const Teams& teams, std::string_view asker, const Request& request, AnswerCache& cache) {
  check_in_team(teams, request);
  switch (request.kind) {
    case RequestKind::sync: return request.grant ? answer_join(teams, asker, request) : answer_sync(teams, asker, request);
    case RequestKind::library: return answer_library_request(teams, asker, request, cache);
    case RequestKind::blob: return answer_blob(teams, asker, request, cache);
  }
  throw Refusal("unknown request");
}

Reply serve_stranger_request(const Teams& teams, std::string_view asker, const Request& request) {
  check_in_team(teams, request);
  if (request.kind != RequestKind::sync) throw Refusal("you are not a member of this team");
  // A device this one has not heard of yet may be a member: its entries show whether an admin
  // let it in (merge_entries judges them, and keeps them only then).
  if (!request.grant) return answer_sync(teams, asker, request);
  Reply reply = answer_join(teams, asker, request);
  admission_of(teams)->remember_joiner(teams, asker);
  return reply;
}

StrangerAnswer answer_stranger_message(const Teams& teams, std::string_view asker, std::string_view message) {
  const Request request = read_request(message);
  StrangerAnswer answer;
  try {
    const Reply reply = serve_stranger_request(teams, asker, request);
    write_reply(answer.out, reply);
    if (reply.ok && !request.grant) answer.member_of = request.team;
  } catch (const std::exception& e) {
    write_refusal(answer.out, e);
  }
  return answer;
}

Reply serve_request(const Teams& teams, std::string_view asker, const Request& request) {
  AnswerCache cache;
  return serve_request(teams, asker, request, cache);
}

}  // namespace qb::team
