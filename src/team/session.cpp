#include "team/session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/telemetry.hpp"
#include "library/catalogue.hpp"
#include "memory/ledger/ledger.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/text/base64.hpp"
#include "team/summary.hpp"
#include "p2p/framing.hpp"
#include "platform/async/timeout.hpp"
#include "platform/async/signal.hpp"
#include "platform/error.hpp"
#include "sync/blocking.hpp"
#include "sync/connect.hpp"
#include "team/backup_learnings.hpp"
#include "team/learnings.hpp"
#include "team/library_exchange.hpp"
#include "team/merge.hpp"
#include "team/serve.hpp"
#include "team/signatures.hpp"
#include "platform/async/timeout.hpp"
#include "team/wire.hpp"
#include "team/append.hpp"
#include "platform/text/unicode.hpp"

namespace qb::team {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string_view text_of(const std::vector<uint8_t>& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

asio::awaitable<void> send_text(p2p::BiStream& stream, const std::string& text) {
  co_await p2p::write_message(stream, bytes_of(text));
}

// Reads and drops what the peer still sends until its end, 1 KiB or the drain limit.
asio::awaitable<void> drain(p2p::BiStream& stream) {
  try {
    co_await async::with_timeout(stream.read_to_end(1024), team_times().drain);
  } catch (const std::exception&) {
  }
}

bool wants_final(const Request& r, bool reply_ok) {
  return reply_ok && ((r.kind == RequestKind::sync && !r.grant) || r.kind == RequestKind::library);
}

asio::awaitable<void> answer_stream(std::shared_ptr<Teams> teams, std::shared_ptr<AnswerCache> cache,
                                    p2p::BiStream stream, std::string asker, asio::any_io_executor pool,
                                    Request request) {
  // The reply is written out on the pool too: a file's reply is tens of megabytes of text, which
  // would hold up the endpoint's packets.
  std::string out;
  bool ok = false;
  auto work = [&] {
    std::optional<Reply> reply;
    try {
      reply = serve_request(*teams, asker, request, *cache);
    } catch (const std::exception& e) {
      write_refusal(out, e);
      return;
    }
    ok = reply->ok;
    write_reply(out, *reply);
  };
  co_await sync::run_blocking(pool, work);
  co_await send_text(stream, out);
  if (wants_final(request, ok)) {
    const std::vector<uint8_t> final_bytes = co_await p2p::read_message(stream);
    Final final = read_final(text_of(final_bytes));
    auto apply = [&] {
      const TeamState state = apply_log(load_team(*teams, request.team).log);
      if (!find_member(state, asker)) return;
      merge_backup_keys(*teams, request.team, std::move(final.keys));
      import_team_learnings(*teams, request.team, state, std::move(final.episodes));
      if (final.collections.empty() && final.lib_indexes.empty()) return;  // most finals bring nothing to store
      library::Library lib = open_team_library(*teams);
      import_library(lib, request.team, state, std::move(final.collections), std::move(final.lib_indexes));
    };
    co_await sync::run_blocking(pool, apply);
  }
  stream.finish();
}

// File requests of one connection answered at once: each holds a file and its encoded reply in
// memory, so only a few of them may hold a large file; small ones are many to a connection (as
// many as an asker keeps in flight), as a run of them costs hand-overs between threads more than
// reading.
constexpr size_t kParallelBlobAnswers = 64;
constexpr size_t kParallelLargeAnswers = 2;
constexpr uint64_t kLargeAnswerBytes = 1 << 20;
// A connection keeps the buffers of small replies only: a few MiB at most while it lasts.
constexpr size_t kSpareReplyBytes = 64 << 10;
// Pool jobs answering a connection's waiting file requests at once. Each takes up to
// kBlobAnswerJob of those that wait when it starts: under a run of small files, one hand-over to
// the pool and back serves several, while the first replies go out as the lanes read the next.
constexpr size_t kBlobAnswerLanes = 4;
constexpr size_t kBlobAnswerJob = 16;

struct BlobAnswers {
  explicit BlobAnswers(const asio::any_io_executor& ex) : finished(ex) {}
  size_t running = 0;  // accepted and not yet sent
  size_t large = 0;    // of the running ones, those allowed a large file
  size_t lanes = 0;
  std::vector<std::pair<p2p::BiStream, Request>> waiting;
  std::vector<std::string> spare;  // replies' buffers, kept for the replies that follow
  async::Signal finished;

  void done() {
    --running;
    finished.notify();
  }
};

asio::awaitable<void> send_blob_answer(std::shared_ptr<BlobAnswers> answers, p2p::BiStream stream, std::string out) {
  try {
    co_await send_text(stream, out);
    stream.finish();
  } catch (const std::exception&) {
    // The asker went away; the connection's end tells the rest.
  }
  if (answers->spare.size() < kParallelBlobAnswers && out.capacity() <= kSpareReplyBytes)
    answers->spare.push_back(std::move(out));
  answers->done();
}

// A file request whose file was found to be large, answered once a large answer's place is free,
// in buffers kept from earlier answers.
asio::awaitable<void> answer_large_blob(std::shared_ptr<BlobAnswers> answers, std::shared_ptr<Teams> teams,
                                        std::shared_ptr<AnswerCache> cache, p2p::BiStream stream, std::string asker,
                                        asio::any_io_executor pool, Request request) {
  while (answers->large >= kParallelLargeAnswers) co_await answers->finished.wait();
  ++answers->large;
  try {
    std::string content = answer_buffers().take(AnswerBuffers::Use::file);
    std::string out = answer_buffers().take(AnswerBuffers::Use::reply);
    auto work = [&] {
      try {
        answer_blob_request(*teams, asker, request, *cache, std::numeric_limits<uint64_t>::max(), content, out);
      } catch (const std::exception& e) {
        write_refusal(out, e);
      }
    };
    co_await sync::run_blocking(pool, work);
    answer_buffers().give_back(AnswerBuffers::Use::file, std::move(content));
    co_await send_text(stream, out);
    stream.finish();
    answer_buffers().give_back(AnswerBuffers::Use::reply, std::move(out));
  } catch (const std::exception&) {
    // The asker went away; the connection's end tells the rest.
  }
  --answers->large;
  answers->done();
}

// One lane: the waiting file requests answered on the pool in one job, their replies sent each on
// its own stream, until none wait.
asio::awaitable<void> answer_blob_lane(std::shared_ptr<BlobAnswers> answers, std::shared_ptr<Teams> teams,
                                       std::shared_ptr<AnswerCache> cache, std::string asker,
                                       asio::any_io_executor pool) {
  const auto ex = co_await asio::this_coro::executor;
  while (!answers->waiting.empty()) {
    const auto taken = answers->waiting.begin() + std::min(answers->waiting.size(), kBlobAnswerJob);
    std::vector<std::pair<p2p::BiStream, Request>> batch(std::make_move_iterator(answers->waiting.begin()),
                                                         std::make_move_iterator(taken));
    answers->waiting.erase(answers->waiting.begin(), taken);
    std::vector<BlobAnswer> replies(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      replies[i].request = &batch[i].second;
      if (!answers->spare.empty()) {
        replies[i].out = std::move(answers->spare.back());
        answers->spare.pop_back();
      }
    }
    std::string content = answer_buffers().take(AnswerBuffers::Use::file);
    auto work = [&] {
      try {
        answer_blob_requests(*teams, asker, replies, *cache, kLargeAnswerBytes, content);
      } catch (const std::exception&) {
        // Left unanswered, each is answered on its own below, with its own refusal.
      }
    };
    co_await sync::run_blocking(pool, work);
    answer_buffers().give_back(AnswerBuffers::Use::file, std::move(content));
    for (size_t i = 0; i < batch.size(); ++i) {
      auto& [stream, request] = batch[i];
      if (replies[i].answered)
        asio::co_spawn(ex, send_blob_answer(answers, std::move(stream), std::move(replies[i].out)), asio::detached);
      else
        asio::co_spawn(ex, answer_large_blob(answers, teams, cache, std::move(stream), asker, pool, std::move(request)),
                       asio::detached);
    }
  }
  --answers->lanes;
}

asio::awaitable<void> serve_streams(std::shared_ptr<Teams> teams, p2p::Connection conn, asio::any_io_executor pool) {
  const std::string asker = conn.remote_id().to_string();
  const auto ex = co_await asio::this_coro::executor;
  auto answers = std::make_shared<BlobAnswers>(ex);
  // The cache holds an open database: it is closed on the pool, by whichever answer ends last.
  std::shared_ptr<AnswerCache> cache(new AnswerCache, [pool](AnswerCache* c) { asio::post(pool, [c] { delete c; }); });
  struct Serving {
    Serving() { answer_buffers().enter(); }
    ~Serving() { answer_buffers().leave(); }
  } serving;
  for (;;) {
    p2p::BiStream stream;
    try {
      stream = co_await conn.accept_bi();
    } catch (const std::exception&) {
      co_return;  // the peer is done
    }
    const std::vector<uint8_t> message = co_await p2p::read_message(stream);
    Request request = read_request(text_of(message));  // garbage ends the connection
    if (request.kind != RequestKind::blob) {
      co_await answer_stream(teams, cache, std::move(stream), asker, pool, std::move(request));
      continue;
    }
    // A run of file requests is answered side by side, so that reading and encoding some files
    // overlaps with sending the ones before.
    while (answers->running >= kParallelBlobAnswers) co_await answers->finished.wait();
    ++answers->running;
    answers->waiting.emplace_back(std::move(stream), std::move(request));
    if (answers->lanes < kBlobAnswerLanes) {
      ++answers->lanes;
      asio::co_spawn(ex, answer_blob_lane(answers, teams, cache, asker, pool), asio::detached);
    }
  }
}

asio::awaitable<p2p::Connection> reach_teammate(p2p::Endpoint& endpoint, const p2p::EndpointAddr& addr) {
  try {
    co_return co_await async::with_timeout(sync::connect_peer(endpoint, addr, std::string(kTeamAlpn)),
                                           team_times().reach, "timed out reaching the teammate");
  } catch (Error& e) {
    if (e.message() != "timed out reaching the teammate") e.context("could not reach the teammate");
    throw;
  }
}

asio::awaitable<Reply> ask(p2p::BiStream& stream, const Request& request) {
  std::string out;
  write_request(out, request);
  co_await send_text(stream, out);
  const std::vector<uint8_t> message = co_await p2p::read_message(stream);
  co_return read_reply(text_of(message));
}

// A reaching of a member that runs on its own: it owns what it uses, so that it may end after
// the coroutine that started it.
struct Reaching {
  explicit Reaching(const asio::any_io_executor& ex) : done(ex) {}
  std::optional<p2p::Connection> conn;
  std::exception_ptr error;
  bool finished = false;
  async::Signal done;
};

asio::awaitable<p2p::Connection> reach_owned(p2p::Endpoint endpoint, p2p::EndpointAddr addr) {
  co_return co_await reach_teammate(endpoint, addr);
}

// Reaches the member at `addr` while `work` runs on the pool, and returns the connection once
// both are done: a first connection loads the TLS library and makes this device's certificate,
// which takes about as long as reading the ledger for a request. An error of `work` comes first,
// as if it had run alone, and the connection then goes.
template <typename F>
asio::awaitable<p2p::Connection> reach_while(const p2p::Endpoint& endpoint, const p2p::EndpointAddr& addr,
                                             asio::any_io_executor pool, F& work) {
  const auto ex = co_await asio::this_coro::executor;
  auto reaching = std::make_shared<Reaching>(ex);
  asio::co_spawn(ex, reach_owned(endpoint, addr), [reaching](std::exception_ptr e, p2p::Connection conn) {
    if (e) reaching->error = e;
    else reaching->conn = std::move(conn);
    reaching->finished = true;
    reaching->done.notify();
  });
  std::exception_ptr work_error;
  try {
    co_await sync::run_blocking(pool, std::ref(work));
  } catch (...) {
    work_error = std::current_exception();
  }
  while (!reaching->finished) co_await reaching->done.wait();
  if (work_error) {
    if (reaching->conn) reaching->conn->close(0, "done");
    std::rethrow_exception(work_error);
  }
  if (reaching->error) std::rethrow_exception(reaching->error);
  co_return std::move(*reaching->conn);
}

// A database one sync opens, the ledger or the library. It is closed on the pool as soon as the
// sync is done with it (a close writes the journal back into the database file, a few
// milliseconds), while the sync goes on; the sync waits for the close before it ends.
template <typename Db>
struct SyncDb {
  explicit SyncDb(const asio::any_io_executor& ex) : closed(ex) {}
  std::optional<Db> db;  // touched on the pool only, one job at a time
  bool closing = false;
  bool done = false;
  async::Signal closed;
};

template <typename Db>
asio::awaitable<void> close_sync_db(std::shared_ptr<SyncDb<Db>> held, asio::any_io_executor pool) {
  auto close = [&held] { held->db.reset(); };
  co_await sync::run_blocking(pool, close);
  held->done = true;
  held->closed.notify();
}

// Starts the close, once; `ex` is the executor of the coroutine that waits for it.
template <typename Db>
void start_closing(const std::shared_ptr<SyncDb<Db>>& held, const asio::any_io_executor& ex,
                   const asio::any_io_executor& pool) {
  if (held->closing) return;
  held->closing = true;
  asio::co_spawn(ex, close_sync_db(held, pool), asio::detached);
}

template <typename Db>
asio::awaitable<void> sync_db_closed(std::shared_ptr<SyncDb<Db>> held, asio::any_io_executor pool) {
  start_closing(held, co_await asio::this_coro::executor, pool);
  while (!held->done) co_await held->closed.wait();
}

// The ledger serves the request's making and the reply's merge; the library serves the library
// exchange.
struct SyncDbs {
  explicit SyncDbs(const asio::any_io_executor& ex)
      : ledger(std::make_shared<SyncDb<memory::ledger::Ledger>>(ex)),
        library(std::make_shared<SyncDb<library::Library>>(ex)) {}
  std::shared_ptr<SyncDb<memory::ledger::Ledger>> ledger;
  std::shared_ptr<SyncDb<library::Library>> library;
};

asio::awaitable<TeamSyncReport> run_session(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                            asio::any_io_executor pool, std::string team, std::string member,
                                            SyncDbs dbs) {
  TeamSyncReport report;
  report.peer = member;
  Request request = new_request(team);
  TeamFile file;
  p2p::EndpointAddr addr;
  auto find = [&] {
    file = load_team(*teams, team);
    auto known = file.addrs.find(member);
    addr = known != file.addrs.end() ? known->second : p2p::EndpointAddr{p2p::parse_endpoint_id(member), {}, {}, {}};
  };
  co_await sync::run_blocking(pool, find);
  auto prepare = [&] {
    request.entries = file.log.entries;
    request.addrs = std::move(file.addrs);
    request.addrs[teams->id] = endpoint.addr();
    dbs.ledger->db.emplace(memory::ledger::open_ledger(teams->ledger_file));
    const SyncOffer offer = sync_offer(*teams, team, apply_log(file.log), *dbs.ledger->db);
    for (const auto& e : offer.learnings) request.have.push_back(e.uuid);
    request.projects = std::set<std::string>(offer.project_keys.begin(), offer.project_keys.end());
  };
  p2p::Connection conn = co_await reach_while(endpoint, addr, pool, prepare);
  p2p::BiStream first = co_await conn.open_bi();
  Reply reply = co_await ask(first, request);
  if (!reply.ok) {
    conn.close(0, "refused");
    throw Error(reply.error.value_or("the member refused to sync"));
  }
  Final final;
  std::optional<std::string> refused;
  auto merge = [&] {
    try {
      auto [added, state] = merge_entries(*teams, team, std::move(reply.entries), std::move(reply.addrs), member,
                                          SenderCheck::active_replier);
      report.entries = added;
    } catch (const Error& e) {
      refused = e.message();
      return;
    }
    store_member_projects(*teams, team, member, reply.projects);
    merge_backup_keys(*teams, team, std::move(reply.keys));
    const TeamFile merged = load_team(*teams, team);
    const TeamState state = apply_log(merged.log);
    report.received = import_team_learnings(*teams, team, state, std::move(reply.episodes));
    const std::set<std::string> theirs(reply.have.begin(), reply.have.end());
    for (auto& e : shareable_learnings(*teams, team, state, *dbs.ledger->db))
      if (!theirs.contains(e.uuid)) final.episodes.push_back(std::move(e));
    report.sent = final.episodes.size();
    final.keys = merged.keys;
  };
  co_await sync::run_blocking(pool, merge);
  start_closing(dbs.ledger, co_await asio::this_coro::executor, pool);
  if (refused) {
    conn.close(0, "not a member");
    throw Error(*refused);
  }
  std::string out;
  write_final(out, final);
  co_await send_text(first, out);
  first.finish();

  try {
    Request lib_request = new_request(team);
    lib_request.kind = RequestKind::library;
    TeamState state;
    // One open of the library for the whole exchange, used by one pool thread at a time.
    std::optional<library::Library>& library = dbs.library->db;
    // Read while the member takes the final message in; a failure here comes after the drain,
    // as if it had been read afterwards.
    std::exception_ptr unread;
    auto holdings = [&] {
      try {
        state = apply_log(load_team(*teams, team).log);
        library.emplace(open_team_library(*teams));
        std::tie(lib_request.collections, lib_request.indexes) = library_inventory(*library, *teams, team, state);
      } catch (...) {
        unread = std::current_exception();
      }
    };
    co_await (drain(first) && sync::run_blocking(pool, holdings));
    if (unread) std::rethrow_exception(unread);
    p2p::BiStream second = co_await conn.open_bi();
    Reply lib = co_await ask(second, lib_request);
    if (!lib.ok) throw Error(lib.error.value_or("the member refused"));
    Final lib_final;
    auto store = [&] {
      report.collections = import_library(*library, team, state, std::move(lib.collections), std::move(lib.lib_indexes));
      std::tie(lib_final.collections, lib_final.lib_indexes) =
          answer_library(*library, *teams, team, state, lib.lib_have, lib.have_indexes);
    };
    co_await sync::run_blocking(pool, store);
    start_closing(dbs.library, co_await asio::this_coro::executor, pool);
    std::string text;
    write_final(text, lib_final);
    co_await send_text(second, text);
    second.finish();
    co_await drain(second);
  } catch (const std::exception& e) {
    report.collections = 0;
    report.library_error = chain_text(e);
  }
  conn.close(0, "done");
  co_return report;
}

}  // namespace

TeamTimes& team_times() {
  static TeamTimes times;
  return times;
}

asio::awaitable<TeamSyncReport> sync_teammate(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                              asio::any_io_executor pool, std::string team, std::string member) {
  std::optional<TeamSyncReport> report;
  std::optional<std::string> failure;
  const SyncDbs dbs(co_await asio::this_coro::executor);
  try {
    report = co_await async::with_timeout(run_session(teams, std::move(endpoint), pool, team, member, dbs),
                                          team_times().session, "sync timed out");
  } catch (const std::exception& e) {
    failure = chain_text(e);
  }
  // The status is worked out under the lock, so a slower failure never undoes a newer success.
  auto record = [&] {
    with_team_lock(*teams, team, [&](TeamFile& file) {
      PeerStatus& status = file.peers[member];
      if (failure) status.last_error = failure;
      else status = PeerStatus{now_rfc3339(), std::nullopt};
    });
  };
  std::exception_ptr unrecorded;
  try {
    co_await sync::run_blocking(pool, record);
  } catch (const std::exception&) {
    if (!failure) unrecorded = std::current_exception();
  }
  co_await sync_db_closed(dbs.ledger, pool);
  co_await sync_db_closed(dbs.library, pool);
  if (unrecorded) std::rethrow_exception(unrecorded);
  if (failure) throw Error(*failure);
  co_return std::move(*report);
}

namespace {

// One request on a new stream of `conn`, and its reply.
// One request on a stream of its own; the reply's bytes, not yet read.
asio::awaitable<std::vector<uint8_t>> ask_raw(p2p::Connection conn, Request request) {
  p2p::BiStream stream = co_await conn.open_bi();
  std::string out;
  write_request(out, request);
  co_await p2p::write_message(stream, bytes_of(out));
  stream.finish();
  co_return co_await p2p::read_message(stream);
}

asio::awaitable<Reply> ask_on(p2p::Connection conn, const Request& request) {
  const std::vector<uint8_t> message = co_await ask_raw(std::move(conn), request);
  co_return read_reply(text_of(message));
}

}  // namespace

asio::awaitable<Reply> ask_member(p2p::Endpoint endpoint, p2p::EndpointAddr addr, Request request) {
  p2p::Connection conn = co_await reach_teammate(endpoint, addr);
  std::optional<Reply> reply;
  std::exception_ptr error;
  try {
    reply = co_await ask_on(conn, request);
  } catch (...) {
    error = std::current_exception();
  }
  conn.close(0, "done");
  if (error) std::rethrow_exception(error);
  if (!reply->ok) throw Error(reply->error.value_or("the member refused"));
  co_return std::move(*reply);
}

namespace {

// The one-shot join exchange with one member, the log it sent checked and this device's join
// appended, the team file written.
asio::awaitable<void> join_through(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint, asio::any_io_executor pool,
                                   const Link& link, const p2p::EndpointAddr& addr, const std::string& member_name) {
  Request request = new_request(link.team);
  request.grant = link.grant;
  std::optional<Reply> reply = co_await ask_member(endpoint, addr, request);
  const std::string inviter = addr.id.to_string();
  auto store = [&] {
    Log log{link.team, {}};
    check_member_log(log, std::move(reply->entries));
    const TeamState state = apply_log(log);
    if (state.name.empty()) throw Error("the member didn't send a valid member log");
    // Joining through a device that is not (or no longer) an active member would take its word
    // for the team.
    if (!find_member(state, inviter)) throw Error("that device is no longer in the team");
    append_entry(log, teams->key, JoinOp{link.grant, member_name});
    AddrMap addrs = std::move(reply->addrs);
    addrs[inviter] = addr;
    const std::filesystem::path path = team_file_path(*teams, link.team);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      TeamFile file;
      file.log = std::move(log);
      file.addrs = std::move(addrs);
      save_team(*teams, link.team, file);
      return;
    }
    with_team_lock(*teams, link.team, [&](TeamFile& file) {
      check_member_log(file.log, log.entries);
      for (auto& [id, a] : addrs) file.addrs[id] = a;
    });
  };
  co_await sync::run_blocking(pool, store);
}

}  // namespace

asio::awaitable<TeamSyncReport> join_team(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                          asio::any_io_executor pool, Link link, std::string member_name) {
  const std::string name(trim_white_space(member_name));
  if (name.empty()) throw Error("say what your teammates should call you");
  if (link.grant.expires_at < now_rfc3339()) throw Error("this invite has expired; ask an admin for a new one");
  const std::filesystem::path path = team_file_path(*teams, link.team);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    const TeamState state = apply_log(load_team(*teams, link.team).log);
    if (find_member(state, teams->id)) fail("you're already in {}", link.name);
  }
  std::string remembered = "the invite has no members to join through";
  for (const p2p::EndpointAddr& addr : link.addrs) {
    if (addr.id.to_string() == teams->id) throw Error("that invite is from this device");
    try {
      co_await join_through(teams, endpoint, pool, link, addr, name);
      TeamSyncReport report = co_await sync_teammate(teams, endpoint, pool, link.team, addr.id.to_string());
      core::append_event(teams->teams_dir.parent_path(), core::TelemetryEvent::team_joined());
      co_return report;
    } catch (const std::exception& e) {
      remembered = chain_text(e);
    }
  }
  throw Error(remembered);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Teams> teams, p2p::Connection conn, asio::any_io_executor pool) {
  try {
    co_await async::with_timeout(serve_streams(teams, conn, std::move(pool)), team_times().session, "team sync timed out");
  } catch (const std::exception&) {
    conn.close(1, "team sync failed");
    co_return;
  }
}

}  // namespace qb::team

namespace qb::team {

namespace {

// The connections a fetcher keeps to teammates, one each, so that a run of file requests shares
// one handshake: a stream per file.
struct BlobConnections {
  std::mutex mutex;
  std::map<std::string, p2p::Connection> open;

  std::optional<p2p::Connection> find(const std::string& member) {
    std::lock_guard lock(mutex);
    auto it = open.find(member);
    if (it == open.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& member, p2p::Connection conn) {
    std::lock_guard lock(mutex);
    open[member] = std::move(conn);
  }
  void drop(const std::string& member) {
    std::lock_guard lock(mutex);
    open.erase(member);
  }
};

// One file request to a member over its kept connection; a kept connection that has gone (the
// member ended it, or it timed out) is replaced once.
asio::awaitable<Reply> ask_for_blob(p2p::Endpoint& endpoint, BlobConnections& connections, const std::string& member,
                                    const p2p::EndpointAddr& addr, const Request& request) {
  if (auto kept = connections.find(member)) {
    std::optional<Reply> reply;
    try {
      reply = co_await ask_on(*kept, request);
    } catch (const std::exception&) {
      connections.drop(member);
      kept->close(0, "done");
    }
    if (reply) co_return std::move(*reply);
  }
  p2p::Connection conn = co_await reach_teammate(endpoint, addr);
  connections.keep(member, conn);
  try {
    co_return co_await ask_on(conn, request);
  } catch (const std::exception&) {
    connections.drop(member);
    conn.close(0, "done");
    throw;
  }
}

void close_all(BlobConnections& connections) {
  std::lock_guard lock(connections.mutex);
  for (auto& [member, conn] : connections.open) conn.close(0, "done");
  connections.open.clear();
}

asio::awaitable<std::string> fetch_over(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                        std::shared_ptr<BlobConnections> connections, std::string sha256) {
  if (!library::is_sha256_hex(sha256)) throw Error("bad hash");
  std::set<std::string> team_ids;
  {
    library::Library lib = open_team_library(*teams);
    for (const auto& [collection, path] : library::files_with_hash(lib, sha256, std::nullopt)) {
      try {
        auto manifest = library::collection_manifest(lib, collection);
        if (manifest && manifest->team) team_ids.insert(*manifest->team);
      } catch (const std::exception&) {
      }
    }
  }
  std::string last = "no teammate has this file (or none is online)";
  for (const std::string& team : team_ids) {
    TeamFile file;
    try {
      file = load_team(*teams, team);
    } catch (const std::exception&) {
      continue;
    }
    const TeamState state = apply_log(file.log);
    if (!find_member(state, teams->id)) continue;
    for (const Member& m : state.members) {
      if (m.removed_at || m.id == teams->id) continue;
      auto known = file.addrs.find(m.id);
      p2p::EndpointAddr addr =
          known != file.addrs.end() ? known->second : p2p::EndpointAddr{p2p::parse_endpoint_id(m.id), {}, {}, {}};
      Request request = new_request(team);
      request.kind = RequestKind::blob;
      request.blob = sha256;
      try {
        Reply reply = co_await ask_for_blob(endpoint, *connections, m.id, addr, request);
        if (!reply.ok) throw Error(reply.error.value_or("the member refused"));
        if (reply.blob) {
          if (auto bytes = base64_decode(*reply.blob); bytes && sha256_hex(*bytes) == sha256) co_return std::move(*bytes);
        }
        last = "a teammate sent a damaged file";
      } catch (const std::exception& e) {
        last = chain_text(e);
      }
    }
  }
  throw Error(last);
}

}  // namespace

asio::awaitable<std::string> fetch_from_teammates(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                  std::string sha256) {
  auto connections = std::make_shared<BlobConnections>();
  std::optional<std::string> bytes;
  std::exception_ptr error;
  try {
    bytes = co_await fetch_over(std::move(teams), std::move(endpoint), connections, std::move(sha256));
  } catch (...) {
    error = std::current_exception();
  }
  close_all(*connections);
  if (error) std::rethrow_exception(error);
  co_return std::move(*bytes);
}

namespace {

// Runs `op` on `io` and blocks the calling thread (never one of `io`'s) until it ends.
template <typename T>
T block_on(asio::any_io_executor io, asio::awaitable<T> op) {
  std::promise<T> done;
  auto future = done.get_future();
  asio::co_spawn(io, std::move(op), [&done](std::exception_ptr e, T value) {
    if (e) done.set_exception(e);
    else done.set_value(std::move(value));
  });
  return future.get();
}

void block_on(asio::any_io_executor io, asio::awaitable<void> op) {
  std::promise<void> done;
  auto future = done.get_future();
  asio::co_spawn(io, std::move(op), [&done](std::exception_ptr e) {
    if (e) done.set_exception(e);
    else done.set_value();
  });
  future.get();
}

// A run of file requests keeps this many in flight on one connection, and no more announced
// bytes than kBatchBytes beyond the first, so that a run of large files holds only a few of them
// in memory while small files do not pay a round trip each.
constexpr size_t kBatchRequests = 64;
constexpr uint64_t kBatchBytes = 32ull << 20;

// One member's part of a run. The connection is only touched on the endpoint's executor; the
// replies are handed to the asking thread through `done`, and their buffers come back through
// `spare` for the replies that follow: fresh memory for a large file costs more than the rest.
struct MemberRun {
  std::optional<p2p::Connection> conn;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<size_t, std::variant<std::vector<uint8_t>, std::exception_ptr>>> done;
  std::vector<std::vector<uint8_t>> spare;

  std::vector<uint8_t> take_buffer() {
    std::lock_guard lock(mutex);
    if (spare.empty()) return {};
    std::vector<uint8_t> buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
  }
  void give_back(std::vector<uint8_t> buffer) {
    std::lock_guard lock(mutex);
    spare.push_back(std::move(buffer));
  }
};

asio::awaitable<void> open_member_run(std::shared_ptr<MemberRun> run, p2p::Endpoint endpoint,
                                      std::shared_ptr<BlobConnections> connections, std::string member,
                                      p2p::EndpointAddr addr) {
  if (auto kept = connections->find(member)) {
    if (!kept->close_reason()) {
      run->conn = std::move(*kept);
      co_return;
    }
    connections->drop(member);
  }
  p2p::Connection conn = co_await reach_teammate(endpoint, addr);
  connections->keep(member, conn);
  run->conn = std::move(conn);
}

asio::awaitable<std::vector<uint8_t>> ask_in_run(std::shared_ptr<MemberRun> run, Request request) {
  std::vector<uint8_t> reply = run->take_buffer();
  p2p::BiStream stream = co_await run->conn->open_bi();
  std::string out;
  write_request(out, request);
  co_await p2p::write_message(stream, bytes_of(out));
  stream.finish();
  co_await p2p::read_message_into(stream, reply);
  co_return reply;
}

asio::awaitable<void> close_member_run(std::shared_ptr<MemberRun> run, std::shared_ptr<BlobConnections> connections,
                                       std::string member, bool failed) {
  if (failed && run->conn) {
    connections->drop(member);
    run->conn->close(0, "done");
  }
  run->conn.reset();
  co_return;
}

// Asks one member for the contents `todo` (indexes into `wants`) over its kept connection, while
// this thread decodes what has arrived and hands it to `take`. Returns the indexes that did not
// arrive; `failed` tells whether the connection broke on the way.
std::vector<size_t> ask_member_for_blobs(asio::any_io_executor io, const std::shared_ptr<MemberRun>& run,
                                         const std::string& team, const std::vector<library::BlobWant>& wants,
                                         const std::vector<size_t>& todo, const library::BlobTaker& take,
                                         bool& failed) {
  std::vector<size_t> missed;
  size_t next = 0, in_flight = 0;
  uint64_t bytes = 0;
  failed = false;
  std::string content, copy;  // kept from one file to the next
  using Arrival = std::pair<size_t, std::variant<std::vector<uint8_t>, std::exception_ptr>>;
  std::deque<Arrival> arrived_now;
  for (;;) {
    std::vector<std::pair<size_t, Request>> asks;
    while (!failed && next < todo.size() && in_flight < kBatchRequests &&
           (bytes == 0 || bytes + wants[todo[next]].size <= kBatchBytes)) {
      const size_t index = todo[next++];
      Request request = new_request(team);
      request.kind = RequestKind::blob;
      request.blob = wants[index].sha256;
      asks.emplace_back(index, std::move(request));
      ++in_flight;
      bytes += wants[index].size;
    }
    // One hand-over to the endpoint's thread for all of them, rather than a wake-up of it each.
    if (!asks.empty())
      asio::post(io, [io, run, asks = std::move(asks)]() mutable {
        for (auto& ask : asks) {
          const size_t index = ask.first;
          asio::co_spawn(io, ask_in_run(run, std::move(ask.second)),
                         [run, index](std::exception_ptr e, std::vector<uint8_t> message) {
                           std::lock_guard lock(run->mutex);
                           if (e) run->done.emplace_back(index, e);
                           else run->done.emplace_back(index, std::move(message));
                           run->ready.notify_one();
                         });
        }
      });
    // What arrived at the last wake-up is decoded once the asks that take its places are on their
    // way; its bytes count until then, which bounds the memory of a run of large files.
    if (!arrived_now.empty()) {
      for (; !arrived_now.empty(); arrived_now.pop_front()) {
        Arrival& item = arrived_now.front();
        bytes -= wants[item.first].size;
        bool arrived = false;
        if (auto* message = std::get_if<std::vector<uint8_t>>(&item.second)) {
          try {
            std::optional<std::string_view> blob;
            const Reply reply = read_reply_keeping_blob(text_of(*message), blob, copy);
            if (reply.ok && blob && base64_decode_into(content, *blob)) {
              take(wants[item.first].sha256, content);
              arrived = true;
            }
          } catch (const std::exception&) {
          }
          run->give_back(std::move(*message));
        }
        if (!arrived) missed.push_back(item.first);
      }
      continue;  // the bytes just freed may let more asks go before the next wait
    }
    if (in_flight == 0) break;
    {
      // Every reply that has arrived, taken at one wake-up.
      std::unique_lock lock(run->mutex);
      run->ready.wait(lock, [&] { return !run->done.empty(); });
      arrived_now.swap(run->done);
    }
    in_flight -= arrived_now.size();
    for (const Arrival& item : arrived_now)
      if (std::holds_alternative<std::exception_ptr>(item.second)) failed = true;  // the rest goes to the next member
  }
  for (; next < todo.size(); ++next) missed.push_back(todo[next]);
  return missed;
}

// The batch form of fetch_over: the teams whose collections list each content, then each team's
// members one after another, each asked for what the ones before did not give.
void fetch_many(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint, asio::any_io_executor io,
                std::shared_ptr<BlobConnections> connections, library::Library& lib,
                const std::vector<library::BlobWant>& wants, const library::BlobTaker& take) {
  std::map<std::string, std::vector<size_t>> by_team;
  {
    // Contents whose team the caller gave go to that team; the others to every team whose
    // collections list them.
    std::vector<std::string> hashes;
    for (size_t i = 0; i < wants.size(); ++i) {
      if (!library::is_sha256_hex(wants[i].sha256)) continue;
      if (wants[i].team) by_team[*wants[i].team].push_back(i);
      else hashes.push_back(wants[i].sha256);
    }
    const auto listed = library::collections_with_hashes(lib, hashes);
    std::map<std::string, std::optional<std::string>> team_of;  // collection -> its team
    for (size_t i = 0; i < wants.size(); ++i) {
      if (wants[i].team) continue;
      auto collections = listed.find(wants[i].sha256);
      if (collections == listed.end()) continue;
      std::set<std::string> ids;
      for (const std::string& collection : collections->second) {
        auto [it, fresh] = team_of.try_emplace(collection);
        if (fresh) {
          try {
            auto manifest = library::collection_manifest(lib, collection);
            if (manifest) it->second = manifest->team;
          } catch (const std::exception&) {
          }
        }
        if (it->second) ids.insert(*it->second);
      }
      for (const std::string& id : ids) by_team[id].push_back(i);
    }
  }
  std::vector<bool> arrived(wants.size(), false);
  for (const auto& [team, indexes] : by_team) {
    TeamFile file;
    try {
      file = load_team(*teams, team);
    } catch (const std::exception&) {
      continue;
    }
    const TeamState state = apply_log(file.log);
    if (!find_member(state, teams->id)) continue;
    for (const Member& m : state.members) {
      if (m.removed_at || m.id == teams->id) continue;
      std::vector<size_t> todo;
      for (size_t i : indexes)
        if (!arrived[i]) todo.push_back(i);
      if (todo.empty()) break;
      auto known = file.addrs.find(m.id);
      p2p::EndpointAddr addr =
          known != file.addrs.end() ? known->second : p2p::EndpointAddr{p2p::parse_endpoint_id(m.id), {}, {}, {}};
      auto run = std::make_shared<MemberRun>();
      try {
        block_on(io, open_member_run(run, endpoint, connections, m.id, addr));
      } catch (const std::exception&) {
        continue;
      }
      bool failed = false;
      std::vector<size_t> missed;
      try {
        missed = ask_member_for_blobs(io, run, team, wants, todo, take, failed);
      } catch (...) {
        block_on(io, close_member_run(run, connections, m.id, true));
        throw;
      }
      block_on(io, close_member_run(run, connections, m.id, failed));
      for (size_t i : todo) arrived[i] = true;
      for (size_t i : missed) arrived[i] = false;
    }
  }
}

}  // namespace

TeammateFetchers teammate_fetchers(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint, asio::any_io_executor io) {
  auto connections = std::make_shared<BlobConnections>();
  TeammateFetchers out;
  out.one = [teams, endpoint, io, connections](const std::string& sha256) {
    return block_on(io, fetch_over(teams, endpoint, connections, sha256));
  };
  out.many = [teams, endpoint, io, connections](library::Library& lib, const std::vector<library::BlobWant>& wants,
                                                const library::BlobTaker& take) {
    fetch_many(teams, endpoint, io, connections, lib, wants, take);
  };
  return out;
}

library::TeammateFetcher teammate_fetcher(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                          asio::any_io_executor io) {
  return teammate_fetchers(std::move(teams), std::move(endpoint), std::move(io)).one;
}

asio::awaitable<std::vector<MemberOutcome>> sync_team(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                      asio::any_io_executor pool, std::string team) {
  TeamState state;
  auto fold = [&] { state = apply_log(load_team(*teams, team).log); };
  co_await sync::run_blocking(pool, fold);
  if (!find_member(state, teams->id)) fail("this device is no longer in {}", state.name);
  std::vector<std::string> mates;
  for (const Member& m : state.members)
    if (!m.removed_at && m.id != teams->id) mates.push_back(m.id);
  std::vector<MemberOutcome> out;
  for (const std::string& mate : mates) {
    try {
      out.emplace_back(mate, co_await sync_teammate(teams, endpoint, pool, team, mate));
    } catch (const std::exception& e) {
      out.emplace_back(mate, chain_text(e));
    }
  }
  co_return out;
}

asio::awaitable<std::vector<TeamOutcome>> sync_all_teams(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                         asio::any_io_executor pool) {
  std::vector<TeamSummary> summaries;
  auto list = [&] { summaries = list_teams(*teams); };
  co_await sync::run_blocking(pool, list);
  std::vector<TeamOutcome> out;
  for (const TeamSummary& s : summaries) {
    if (!s.role) continue;
    for (auto& [member, outcome] : co_await sync_team(teams, endpoint, pool, s.id))
      out.push_back(TeamOutcome{s.id, member, std::move(outcome)});
  }
  co_return out;
}

asio::awaitable<void> team_sync_loop(std::chrono::steady_clock::duration interval, std::weak_ptr<Teams> weak,
                                     p2p::Endpoint endpoint, asio::any_io_executor pool,
                                     std::function<void(const Teams&)> after_cycle) {
  for (;;) {
    asio::steady_timer timer(co_await asio::this_coro::executor, interval);
    co_await timer.async_wait(asio::use_awaitable);
    std::shared_ptr<Teams> teams = weak.lock();
    if (!teams) co_return;
    try {
      co_await sync_all_teams(teams, endpoint, pool);
    } catch (const std::exception&) {
    }
    if (after_cycle) {
      auto step = [&] {
        try {
          after_cycle(*teams);
        } catch (const std::exception&) {
        }
      };
      co_await sync::run_blocking(pool, step);
    }
  }
}

}  // namespace qb::team
