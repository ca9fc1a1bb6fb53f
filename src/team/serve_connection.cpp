#include "team/serve_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/library.hpp"
#include "p2p/framing.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/byte_budget.hpp"
#include "platform/async/connection_list.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/timeout.hpp"
#include "platform/proc/heap.hpp"
#include "platform/sqlite/page_cache.hpp"
#include "team/admission.hpp"
#include "team/backup_learnings.hpp"
#include "team/connect.hpp"
#include "team/deadlines.hpp"
#include "team/library_exchange.hpp"
#include "team/merge.hpp"
#include "team/serve.hpp"
#include "team/wire.hpp"

namespace qb::team {

namespace asio = boost::asio;

namespace {

bool wants_final(const Request& r, bool reply_ok) {
  return reply_ok && ((r.kind == RequestKind::sync && !r.grant) || r.kind == RequestKind::library);
}

// What a request that is answered keeps of itself once the answer is made: whether and where a
// final message follows. The rest (up to a whole message's worth) goes before that message is read.
Request what_follows(const Request& r) {
  Request kept = new_request(r.team);
  kept.kind = r.kind;
  kept.grant = r.grant;
  return kept;
}

// A member's message of at most `limit` bytes, its bytes taken from `budget` as they come in,
// never as announced (a member announcing a large message and sending it slowly holds what it
// sent, not what it announced); one of at most `unbudgeted` bytes takes nothing. All of it
// arrives within member_message_time; `lease` holds what it took until the caller is done with
// what it read. A message that waits longer than `message` for its next share gives up: messages
// that each hold part of the budget and wait for more would otherwise wait for each other.
asio::awaitable<std::vector<uint8_t>> read_member_message(p2p::BiStream& stream, async::ByteBudget& budget,
                                                          async::ByteBudget::Lease& lease,
                                                          uint32_t limit = p2p::kMaxMessage, uint32_t unbudgeted = 0) {
  const std::optional<uint32_t> len =
      co_await p2p::stream_failure_as("peer closed the stream", p2p::read_frame_length(stream));
  if (!len) fail("peer closed the stream");
  if (*len > limit) fail("message too large ({} bytes)", *len);
  std::vector<uint8_t> body;
  p2p::BodyRoom room;
  if (*len > unbudgeted) {
    room = [&](size_t more) -> asio::awaitable<void> {
      // Most messages find their share free: no time limit to set (and cancel) for them.
      if (auto now = budget.try_take(more)) {
        lease.join(std::move(*now));
        co_return;
      }
      lease.join(co_await async::with_timeout(budget.take(more), team_times().message, "message timed out"));
    };
  }
  co_await async::with_timeout(
      p2p::stream_failure_as("peer closed the stream", p2p::read_frame_body_into(stream, *len, body, room)),
      member_message_time(*len), "message timed out");
  co_return body;
}

// The asker's final message after its answered sync or library request (`request`, as
// what_follows keeps it), stored.
asio::awaitable<void> take_final(const std::shared_ptr<Teams>& teams, p2p::BiStream& stream, const std::string& asker,
                                 asio::any_io_executor pool, const Request& request, async::ByteBudget& budget) {
  async::ByteBudget::Lease lease;
  const std::vector<uint8_t> final_bytes = co_await read_member_message(stream, budget, lease);
  Final final = read_final(text_of(final_bytes));
  auto apply = [&] {
    const TeamState state = apply_log(load_team(*teams, request.team).log);
    if (find_member(state, asker)) {
      merge_backup_keys(*teams, request.team, std::move(final.keys));
      import_team_learnings(*teams, request.team, state, std::move(final.episodes));
      // Most finals bring nothing to store.
      if (!final.collections.empty() || !final.lib_indexes.empty()) {
        library::Library lib = open_team_library(*teams);
        import_library(lib, request.team, state, std::move(final.collections), std::move(final.lib_indexes));
      }
    }
    if (request.kind == RequestKind::sync) record_sync_outcome(*teams, request.team, asker, std::nullopt);
  };
  co_await async::run_blocking(pool, apply);
}

asio::awaitable<void> answer_stream(std::shared_ptr<Teams> teams, std::shared_ptr<AnswerCache> cache,
                                    p2p::BiStream stream, std::string asker, asio::any_io_executor pool,
                                    Request request, async::ByteBudget::Lease lease, async::ByteBudget& budget) {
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
  co_await async::run_blocking(pool, work);
  request = what_follows(request);
  lease.release();
  co_await send_text(stream, out);
  if (wants_final(request, ok)) co_await take_final(teams, stream, asker, pool, request, budget);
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
    co_await async::run_blocking(pool, work);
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
    co_await async::run_blocking(pool, work);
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

asio::awaitable<void> serve_streams(std::shared_ptr<Teams> teams, p2p::Connection conn, asio::any_io_executor pool,
                                    async::ByteBudget& budget) {
  const std::string asker = conn.remote_id().to_string();
  const auto ex = co_await asio::this_coro::executor;
  auto answers = std::make_shared<BlobAnswers>(ex);
  // The cache holds an open database: it is closed on the pool, by whichever answer ends last.
  // Once no connection is served any more, what answering took in memory goes back to the
  // system: the answers of a pull, tens of megabytes on each pool thread, would stay resident,
  // and so would the pages that many syncs' databases cached at once.
  std::shared_ptr<AnswerCache> cache(new AnswerCache, [pool](AnswerCache* c) {
    asio::post(pool, [c] {
      delete c;
      if (!answer_buffers().idle()) return;
      sqlite::return_free_page_memory();
      return_free_heap_memory();
    });
  });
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
    async::ByteBudget::Lease lease;
    Request request = read_request(text_of(co_await read_member_message(stream, budget, lease)));  // garbage ends it
    if (request.kind != RequestKind::blob) {
      co_await answer_stream(teams, cache, std::move(stream), asker, pool, std::move(request), std::move(lease),
                             budget);
      continue;
    }
    // A file request waits with the name of the file alone: whatever else it carried goes now.
    Request asked = new_request(request.team);
    asked.kind = RequestKind::blob;
    asked.blob = std::move(request.blob);
    request = std::move(asked);
    lease.release();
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

// A stranger's connection while it is heard.
struct StrangerConnection {
  p2p::Connection conn;
  async::ConnectionList<StrangerConnection>::Place place;
};

}  // namespace

class ServeLimits {
 public:
  explicit ServeLimits(const asio::any_io_executor& ex)
      : strangers(ex, kStrangerSlots, [](StrangerConnection& c) { c.conn.close(1, "team sync failed"); }),
        stranger_bytes(ex, kStrangerRequestLimit),
        members(ex, kMemberMessageBudget) {}
  async::ConnectionList<StrangerConnection> strangers;
  async::ByteBudget stranger_bytes;  // strangers' requests being read, one of the largest at a time
  async::ByteBudget members;
};

std::shared_ptr<ServeLimits> serve_limits(const asio::any_io_executor& ex) { return std::make_shared<ServeLimits>(ex); }

namespace {

// What a stranger's one request came to: its stream, and when the request was a sync whose
// entries showed the asker a member, what follows of it (its final message, then a member's
// connection).
struct StrangerAnswered {
  p2p::BiStream stream;
  std::optional<Request> member;
};

// A stranger's one request, read within kStrangerRequestLimit (it waits for its place until then),
// a join request at once, a larger request once it fits the strangers' share of memory; and its
// answer sent.
asio::awaitable<StrangerAnswered> answer_stranger(std::shared_ptr<Teams> teams, ServeLimits& limits,
                                                  StrangerConnection& c, std::string asker,
                                                  asio::any_io_executor pool) {
  StrangerAnswered answered;
  answered.stream = co_await c.conn.accept_bi();
  async::ByteBudget::Lease lease;
  std::vector<uint8_t> message =
      co_await read_member_message(answered.stream, limits.stranger_bytes, lease, kStrangerRequestLimit, kJoinRequestLimit);
  limits.strangers.stop_waiting(c);
  StrangerAnswer answer;
  auto work = [&] { answer = answer_stranger_message(*teams, asker, text_of(message)); };  // garbage ends it
  co_await async::run_blocking(pool, work);
  std::vector<uint8_t>().swap(message);
  lease.release();
  co_await send_text(answered.stream, answer.out);
  if (answer.member_of) answered.member = new_request(*answer.member_of);
  else answered.stream.finish();
  co_return answered;
}

// A device that is no member: one request within the stranger limit, then, the answer sent, a
// wait for its close until that limit (closing first would drop the answer).
asio::awaitable<void> serve_stranger(std::shared_ptr<Teams> teams, p2p::Connection conn, std::string asker,
                                     asio::any_io_executor pool, std::shared_ptr<ServeLimits> limits) {
  StrangerConnection stranger{conn, {}};
  if (!limits->strangers.admit(stranger)) {
    conn.close(1, "team sync failed");
    co_return;
  }
  struct Leave {
    ServeLimits& limits;
    StrangerConnection& stranger;
    ~Leave() { limits.strangers.ended(stranger); }
  } leave{*limits, stranger};
  const auto deadline = std::chrono::steady_clock::now() + team_times().stranger;
  std::optional<StrangerAnswered> answered;
  try {
    answered = co_await async::with_timeout(answer_stranger(teams, *limits, stranger, asker, pool),
                                            team_times().stranger, "join request timed out");
  } catch (const std::exception&) {
    conn.close(1, "team sync failed");  // at its deadline, or given way to a newcomer
    co_return;
  }
  if (answered->member) {
    // A member this device had not heard of: its sync goes on as a member's, out of the
    // strangers' places.
    limits->strangers.let_go(stranger);
    auto rest = [&]() -> asio::awaitable<void> {
      co_await take_final(teams, answered->stream, asker, pool, *answered->member, limits->members);
      answered->stream.finish();
      co_await serve_streams(teams, conn, pool, limits->members);
    };
    try {
      co_await async::with_timeout(rest(), team_times().session, "team sync timed out");
    } catch (const std::exception&) {
      conn.close(1, "team sync failed");
    }
    co_return;
  }
  try {
    co_await async::with_timeout(conn.closed(), deadline - std::chrono::steady_clock::now());
  } catch (const std::exception&) {
    conn.close(1, "team sync failed");
  }
}

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<Teams> teams, p2p::Connection conn, asio::any_io_executor pool,
                                       std::shared_ptr<ServeLimits> limits) {
  std::string asker = conn.remote_id().to_string();
  bool known = false;
  auto look = [&] { known = admission_of(*teams)->knows(*teams, asker); };
  try {
    co_await async::run_blocking(pool, look);
  } catch (const std::exception&) {
    // Who it is cannot be told: it is heard as a stranger.
  }
  if (!known) {
    co_await serve_stranger(std::move(teams), std::move(conn), std::move(asker), std::move(pool), limits);
    co_return;
  }
  try {
    co_await async::with_timeout(serve_streams(teams, conn, std::move(pool), limits->members), team_times().session,
                                 "team sync timed out");
  } catch (const std::exception&) {
    conn.close(1, "team sync failed");
    co_return;
  }
}

}  // namespace qb::team
