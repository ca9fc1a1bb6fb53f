#include "team/teammate_fetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "library/catalogue.hpp"
#include "library/library.hpp"
#include "p2p/framing.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/error.hpp"
#include "platform/text/base64.hpp"
#include "team/connect.hpp"
#include "team/library_exchange.hpp"
#include "team/merge.hpp"
#include "team/wire.hpp"

namespace qb::team {

namespace asio = boost::asio;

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
        // An unreadable manifest names no team; the collections that can be read still do.
      }
    }
  }
  MemberFailures failures;
  for (const std::string& team : team_ids) {
    const std::vector<Teammate> mates = teammates_to_ask(*teams, team);
    for (const Teammate& mate : mates) {
      Request request = new_request(team);
      request.kind = RequestKind::blob;
      request.blob = sha256;
      try {
        Reply reply = co_await ask_for_blob(endpoint, *connections, mate.id, mate.addr, request);
        if (!reply.ok) throw_member_refusal(reply.error.value_or("the member refused"));
        if (reply.blob) {
          if (auto bytes = base64_decode(*reply.blob); bytes && sha256_hex(*bytes) == sha256) co_return std::move(*bytes);
        }
        throw MemberRefusal("a teammate sent a damaged file");
      } catch (const std::exception& e) {
        failures.note(mate.id, e);
      }
    }
  }
  failures.raise("no teammate has this file (or none is online)");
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
            // A reply that cannot be read counts as not arrived: the file is fetched again on its own.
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
            // An unreadable manifest names no team; the collections that can be read still do.
          }
        }
        if (it->second) ids.insert(*it->second);
      }
      for (const std::string& id : ids) by_team[id].push_back(i);
    }
  }
  std::vector<bool> arrived(wants.size(), false);
  for (const auto& [team, indexes] : by_team) {
    for (const Teammate& mate : teammates_to_ask(*teams, team)) {
      std::vector<size_t> todo;
      for (size_t i : indexes)
        if (!arrived[i]) todo.push_back(i);
      if (todo.empty()) break;
      auto run = std::make_shared<MemberRun>();
      try {
        block_on(io, open_member_run(run, endpoint, connections, mate.id, mate.addr));
      } catch (const std::exception&) {
        continue;
      }
      bool failed = false;
      std::vector<size_t> missed;
      try {
        missed = ask_member_for_blobs(io, run, team, wants, todo, take, failed);
      } catch (...) {
        block_on(io, close_member_run(run, connections, mate.id, true));
        throw;
      }
      block_on(io, close_member_run(run, connections, mate.id, failed));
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

}  // namespace qb::team
