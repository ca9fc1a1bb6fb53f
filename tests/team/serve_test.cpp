#include "team/serve.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "library/blobs.hpp"
#include "library/catalogue.hpp"
#include "library/indexing.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/base64.hpp"
#include "team/append.hpp"
#include "team/library_exchange.hpp"
#include "team/membership.hpp"
#include "team/merge.hpp"
#include "team/refusal.hpp"
#include "team/signatures.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

using testing::error_of;

struct ServeDevice {
  testing::TempDir dir;
  std::shared_ptr<Teams> teams = open_teams(dir.path(), dir.path() / "ledger.db");
  ServeDevice() { teams->library_home = dir.path() / "library"; }
};

p2p::EndpointAddr serve_addr() { return p2p::EndpointAddr{p2p::SecretKey::generate().public_key(), {}, {}, {}}; }

Request serve_req(const std::string& team, RequestKind kind) {
  Request r = new_request(team);
  r.kind = kind;
  return r;
}

// The error text the asker gets when `request` is refused, as a connection writes the reply.
std::string serve_refusal_sent(const Teams& teams, const std::string& asker, const Request& request) {
  try {
    serve_request(teams, asker, request);
  } catch (const std::exception& e) {
    std::string out;
    write_refusal(out, e);
    const Reply reply = read_reply(out);
    EXPECT_FALSE(reply.ok);
    return reply.error.value_or("(no error)");
  }
  return "(answered)";
}

TEST(TeamServe, RefusalsInOneTable) {
  ServeDevice a;
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  const p2p::SecretKey b = p2p::SecretKey::generate(), stranger = p2p::SecretKey::generate();
  const Log log = load_team(*a.teams, team).log;
  const Grant grant_b = make_invite(*a.teams, team, Role::member, serve_addr()).grant;
  {
    Log copy = log;
    merge_entries(*a.teams, team, {append_entry(copy, b, JoinOp{grant_b, "Bob"})}, {}, member_id(b));
  }
  const std::string bid = member_id(b), sid = member_id(stranger);
  Request join_used = serve_req(team, RequestKind::sync);
  join_used.grant = grant_b;
  Request join_expired = serve_req(team, RequestKind::sync);
  join_expired.grant = sign_grant(a.teams->key, team, Role::member, "2000-01-01T00:00:00Z");
  Request join_forged = join_used;
  join_forged.grant->by = bid;
  Request blob_none = serve_req(team, RequestKind::blob);
  Request blob_upper = blob_none;
  blob_upper.blob = std::string(64, 'A');
  Request blob_missing = blob_none;
  blob_missing.blob = std::string(64, 'a');

  struct Case {
    std::string what;
    std::string asker;
    Request request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a uuid", bid, serve_req("nope", RequestKind::sync), "not a team id"},
      {"no team file", bid, serve_req("00000000-0000-4000-8000-000000000000", RequestKind::library),
       "this device is not in that team"},
      {"used invite", sid, join_used, "this invite was already used; ask an admin for a new one"},
      {"expired invite", sid, join_expired, "this invite has expired; ask an admin for a new one"},
      {"grant not by an admin", sid, join_forged, "the invite is not valid (was the admin who made it removed?)"},
      {"stranger sync", sid, serve_req(team, RequestKind::sync), "you are not a member of this team"},
      {"stranger library", sid, serve_req(team, RequestKind::library), "you are not a member of this team"},
      {"which file", bid, blob_none, "which file?"},
      {"upper-case hash", bid, blob_upper, "bad hash"},
      {"not in the team's library", bid, blob_missing, "no such file in this team's library"},
      {"file, not a uuid", bid, serve_req("nope", RequestKind::blob), "not a team id"},
      {"file, no team file", bid, serve_req("00000000-0000-4000-8000-000000000000", RequestKind::blob),
       "this device is not in that team"},
      {"stranger file", sid, blob_missing, "you are not a member of this team"},
  };
  const std::string before = read_file(team_file_path(*a.teams, team));
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { serve_request(*a.teams, c.asker, c.request); }), c.error) << c.what;
    EXPECT_EQ(serve_refusal_sent(*a.teams, c.asker, c.request), c.error) << c.what;
    if (c.request.kind == RequestKind::blob) {  // the answer a connection makes in place of a Reply
      AnswerCache cache;
      std::string content, out;
      EXPECT_EQ(error_of([&] {
                  answer_blob_request(*a.teams, c.asker, c.request, cache, UINT64_MAX, content, out);
                }),
                c.error)
          << c.what;
    }
    EXPECT_EQ(read_file(team_file_path(*a.teams, team)), before) << c.what;
  }
  // The same refusals when a stranger's and a member's file requests are answered together.
  std::vector<BlobAnswer> batch;
  std::vector<const Case*> asked;
  for (const auto& c : cases)
    if (c.request.kind == RequestKind::blob) asked.push_back(&c);
  for (const std::string& asker : {bid, sid}) {
    batch.clear();
    for (const Case* c : asked)
      if (c->asker == asker) batch.push_back(BlobAnswer{&c->request, "stale", false});
    AnswerCache cache;
    std::string content;
    answer_blob_requests(*a.teams, asker, batch, cache, UINT64_MAX, content);
    for (const BlobAnswer& answer : batch) {
      const Case& c = **std::find_if(asked.begin(), asked.end(), [&](const Case* k) { return &k->request == answer.request; });
      Reply refusal;
      refusal.error = c.error;
      std::string expected;
      write_reply(expected, refusal);
      EXPECT_TRUE(answer.answered) << c.what;
      EXPECT_EQ(answer.out, expected) << c.what;
    }
  }
  EXPECT_EQ(read_file(team_file_path(*a.teams, team)), before);
  // The device that used the invite may present it again and gets the whole log; not once it
  // is out of the team, where that join would never apply again.
  Reply again = serve_request(*a.teams, bid, join_used);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.entries, load_team(*a.teams, team).log.entries);
  EXPECT_TRUE(again.keys.empty());
  remove_member(*a.teams, team, bid);
  EXPECT_EQ(error_of([&] { serve_request(*a.teams, bid, join_used); }),
            "this invite was already used; ask an admin for a new one");
}

// A failure of this device's own files while answering (here a damaged team file) names the
// file here, and reaches the asker as the one text that says the fault is on this side.
TEST(TeamServe, ALocalFailureReachesTheAskerWithoutItsPaths) {
  ServeDevice a;
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  const p2p::SecretKey b = p2p::SecretKey::generate();
  {
    Log copy = load_team(*a.teams, team).log;
    const Grant grant = make_invite(*a.teams, team, Role::member, serve_addr()).grant;
    merge_entries(*a.teams, team, {append_entry(copy, b, JoinOp{grant, "Bob"})}, {}, member_id(b));
  }
  testing::write_file(team_file_path(*a.teams, team), "{damaged");
  Request blob = serve_req(team, RequestKind::blob);
  blob.blob = std::string(64, 'a');
  for (const Request& request : {serve_req(team, RequestKind::sync), serve_req(team, RequestKind::library), blob}) {
    const std::string here = error_of([&] { serve_request(*a.teams, member_id(b), request); });
    EXPECT_NE(here.find(a.dir.path().string()), std::string::npos) << here;
    EXPECT_EQ(serve_refusal_sent(*a.teams, member_id(b), request), kCouldNotAnswer);
  }
}

// Only an admin's entry lets a joiner in, so a plain member asked to take a join in sends no log:
// the joiner tries the invite's next teammate.
TEST(TeamServe, OnlyAnAdminAnswersAJoin) {
  ServeDevice a, b;
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  Log copy = load_team(*a.teams, team).log;
  merge_entries(*a.teams, team,
                {append_entry(copy, b.teams->key, JoinOp{make_invite(*a.teams, team, Role::member, serve_addr()).grant, "Bob"})},
                {}, b.teams->id);
  save_team(*b.teams, team, load_team(*a.teams, team));
  Request join = serve_req(team, RequestKind::sync);
  join.grant = make_invite(*a.teams, team, Role::member, serve_addr()).grant;
  const std::string stranger = member_id(p2p::SecretKey::generate());
  EXPECT_EQ(error_of([&] { serve_request(*b.teams, stranger, join); }), "only an admin can let you in");
  EXPECT_TRUE(serve_request(*a.teams, stranger, join).ok);
}

TEST(TeamServe, SyncLibraryAndBlobAnswersForAMember) {
  ServeDevice a;
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  const p2p::SecretKey b = p2p::SecretKey::generate();
  const std::string bid = member_id(b);
  Log copy = load_team(*a.teams, team).log;
  Request sync = serve_req(team, RequestKind::sync);
  sync.entries = {append_entry(copy, b, JoinOp{make_invite(*a.teams, team, Role::member, serve_addr()).grant, "Bob"})};
  sync.projects = std::set<std::string>{"p"};
  Reply synced = serve_request(*a.teams, bid, sync);
  // The inviter's record of the join it took in follows it: Bob's role as the invite gave it.
  ASSERT_EQ(synced.entries.size(), 3u);
  EXPECT_EQ(synced.entries[2].by, a.teams->id);
  EXPECT_EQ(synced.entries[2].after, std::vector<std::string>{sync.entries[0].id});
  EXPECT_EQ(std::get<SetRoleOp>(synced.entries[2].op), (SetRoleOp{bid, Role::member}));
  EXPECT_EQ(synced.keys, load_team(*a.teams, team).keys);
  EXPECT_EQ(load_team(*a.teams, team).projects.at(bid), std::set<std::string>{"p"});

  const std::string content = "shared notes\n";
  testing::write_file(a.dir / "docs" / "n.md", content);
  testing::write_file(a.dir / "own" / "x.md", "mine alone\n");
  {
    auto lib = open_team_library(*a.teams);
    library::add_folder(lib, (a.dir / "docs").string(), std::nullopt, std::nullopt, team);
    library::add_folder(lib, (a.dir / "own").string(), std::nullopt, std::nullopt, std::string("other-team"));
  }
  Reply lib = serve_request(*a.teams, bid, serve_req(team, RequestKind::library));
  ASSERT_EQ(lib.collections.size(), 1u);
  EXPECT_EQ(lib.collections[0].collection, "docs");
  EXPECT_EQ(lib.lib_have.size(), 1u);

  Request blob = serve_req(team, RequestKind::blob);
  blob.blob = sha256_hex(content);
  EXPECT_EQ(serve_request(*a.teams, bid, blob).blob, base64_encode(content));
  blob.blob = sha256_hex("mine alone\n");
  EXPECT_EQ(error_of([&] { serve_request(*a.teams, bid, blob); }), "no such file in this team's library");
  // A damaged stored copy is not served.
  blob.blob = sha256_hex(content);
  {
    auto l = open_team_library(*a.teams);
    testing::write_file(library::blob_path(l, sha256_hex(content)), "tampered");
  }
  EXPECT_EQ(error_of([&] { serve_request(*a.teams, bid, blob); }), "this device doesn't have that file");
}

// A connection's library request and file requests share its open library: the collection the
// library request claims for the team is served to the file requests after it.
TEST(TeamServe, ALibraryRequestsClaimIsSeenByTheFileRequestsOfItsConnection) {
  ServeDevice a;
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  const p2p::SecretKey b = p2p::SecretKey::generate();
  const std::string bid = member_id(b);
  Log copy = load_team(*a.teams, team).log;
  merge_entries(*a.teams, team, {append_entry(copy, b, JoinOp{make_invite(*a.teams, team, Role::member, serve_addr()).grant, "Bob"})},
                {}, bid);
  const std::string content = "not yet claimed\n";
  testing::write_file(a.dir / "docs" / "n.md", content);
  {
    auto lib = open_team_library(*a.teams);
    library::add_folder(lib, (a.dir / "docs").string(), std::nullopt, std::nullopt, std::nullopt);
  }
  AnswerCache cache;  // one connection's
  Request blob = serve_req(team, RequestKind::blob);
  blob.blob = sha256_hex(content);
  EXPECT_EQ(error_of([&] { serve_request(*a.teams, bid, blob, cache); }), "no such file in this team's library");
  const Reply lib = serve_request(*a.teams, bid, serve_req(team, RequestKind::library), cache);
  ASSERT_EQ(lib.collections.size(), 1u);
  EXPECT_EQ(lib.collections[0].team, team);
  EXPECT_EQ(serve_request(*a.teams, bid, blob, cache).blob, base64_encode(content));
}

// A batch of file requests gets, request by request, the answer each would get alone: files of
// two teams, refusals between them, a file above the batch's limit left for later, and a removal
// from the team seen by the next batch on the same connection.
TEST(TeamServe, FileRequestsAnsweredTogetherAsEachAlone) {
  ServeDevice a;
  const std::string team = create_team(*a.teams, "Crew", "Ann").id;
  const std::string other = create_team(*a.teams, "Other", "Ann").id;
  const p2p::SecretKey b = p2p::SecretKey::generate();
  const std::string bid = member_id(b);
  for (const std::string& t : {team, other}) {
    Log copy = load_team(*a.teams, t).log;
    merge_entries(*a.teams, t, {append_entry(copy, b, JoinOp{make_invite(*a.teams, t, Role::member, serve_addr()).grant, "Bob"})},
                  {}, bid);
  }
  const std::string small = "small\n", large(4096, 'x'), theirs = "other team's\n";
  testing::write_file(a.dir / "docs" / "s.md", small);
  testing::write_file(a.dir / "docs" / "l.md", large);
  testing::write_file(a.dir / "odocs" / "o.md", theirs);
  {
    auto lib = open_team_library(*a.teams);
    library::add_folder(lib, (a.dir / "docs").string(), std::nullopt, std::nullopt, team);
    library::add_folder(lib, (a.dir / "odocs").string(), std::nullopt, std::nullopt, other);
  }
  auto ask = [](const std::string& t, std::optional<std::string> hash) {
    Request r = serve_req(t, RequestKind::blob);
    r.blob = std::move(hash);
    return r;
  };
  const std::vector<Request> requests = {
      ask(team, sha256_hex(small)),  ask(team, sha256_hex(theirs)), ask(other, sha256_hex(theirs)),
      ask(team, std::string(64, 'A')), ask(team, std::nullopt),     ask(team, sha256_hex(large)),
      ask(other, sha256_hex(small)), ask(team, sha256_hex(small)),
  };
  // Each alone, through a cache of its own.
  auto alone = [&](const Request& r) -> std::optional<std::string> {
    AnswerCache cache;
    std::string content, out;
    try {
      if (!answer_blob_request(*a.teams, bid, r, cache, 1024, content, out)) return std::nullopt;
    } catch (const std::exception& e) {
      Reply refusal;
      refusal.error = e.what();
      write_reply(out, refusal);
    }
    return out;
  };
  AnswerCache cache;  // one connection's
  auto together = [&] {
    std::vector<BlobAnswer> batch;
    for (const Request& r : requests) batch.push_back(BlobAnswer{&r, "stale", true});
    std::string content;
    answer_blob_requests(*a.teams, bid, batch, cache, 1024, content);
    return batch;
  };
  std::vector<BlobAnswer> batch = together();
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::optional<std::string> expected = alone(requests[i]);
    EXPECT_EQ(batch[i].answered, expected.has_value()) << i;
    if (expected) {
      EXPECT_EQ(batch[i].out, *expected) << i;
    }
  }
  std::string small_reply;
  write_blob_reply(small_reply, small);
  EXPECT_EQ(batch[0].out, small_reply);
  EXPECT_FALSE(batch[5].answered);  // above the limit

  // Bob removed from the first team: the next batch refuses its files there, not the other's.
  remove_member(*a.teams, team, bid);
  batch = together();
  Reply refused;
  refused.error = "you are not a member of this team";
  std::string refusal;
  write_reply(refusal, refused);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_TRUE(batch[i].answered) << i;
    const std::string expected = requests[i].team == team ? refusal : *alone(requests[i]);
    EXPECT_EQ(batch[i].out, expected) << i;
  }
}

}  // namespace
}  // namespace qb::team
