#include "team/session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/framing.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"
#include "sync/blocking.hpp"
#include "sync/connect.hpp"
#include "team/library_exchange.hpp"
#include "team/merge.hpp"
#include "team/serve.hpp"
#include "team/wire.hpp"

namespace qb::team {

namespace asio = boost::asio;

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

std::string refusal_text(const std::exception& e) { return chain_text(e); }

bool wants_final(const Request& r, const Reply& reply) {
  return reply.ok && ((r.kind == RequestKind::sync && !r.grant) || r.kind == RequestKind::library);
}

asio::awaitable<void> serve_stream(std::shared_ptr<Teams> teams, p2p::BiStream stream, std::string asker,
                                   asio::any_io_executor pool) {
  const std::vector<uint8_t> message = co_await p2p::read_message(stream);
  const Request request = read_request(text_of(message));  // garbage ends the connection
  Reply reply;
  try {
    auto work = [&] { return serve_request(*teams, asker, request); };
    reply = co_await sync::run_blocking(pool, work);
  } catch (const std::exception& e) {
    reply = Reply{};
    reply.error = refusal_text(e);
  }
  std::string out;
  write_reply(out, reply);
  co_await send_text(stream, out);
  if (wants_final(request, reply)) {
    const std::vector<uint8_t> final_bytes = co_await p2p::read_message(stream);
    Final final = read_final(text_of(final_bytes));
    auto apply = [&] {
      const TeamState state = apply_log(load_team(*teams, request.team).log);
      if (!find_member(state, asker)) return;
      merge_backup_keys(*teams, request.team, std::move(final.keys));
      import_library(*teams, request.team, state, std::move(final.collections), std::move(final.lib_indexes));
    };
    co_await sync::run_blocking(pool, apply);
  }
  stream.finish();
}

asio::awaitable<void> serve_streams(std::shared_ptr<Teams> teams, p2p::Connection conn, asio::any_io_executor pool) {
  const std::string asker = conn.remote_id().to_string();
  for (;;) {
    p2p::BiStream stream;
    try {
      stream = co_await conn.accept_bi();
    } catch (const std::exception&) {
      co_return;  // the peer is done
    }
    co_await serve_stream(teams, std::move(stream), asker, pool);
  }
}

asio::awaitable<Reply> ask(p2p::BiStream& stream, const Request& request) {
  std::string out;
  write_request(out, request);
  co_await send_text(stream, out);
  const std::vector<uint8_t> message = co_await p2p::read_message(stream);
  co_return read_reply(text_of(message));
}

asio::awaitable<TeamSyncReport> run_session(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                            asio::any_io_executor pool, std::string team, std::string member) {
  TeamSyncReport report;
  report.peer = member;
  Request request = new_request(team);
  p2p::EndpointAddr addr;
  auto prepare = [&] {
    TeamFile file = load_team(*teams, team);
    auto known = file.addrs.find(member);
    addr = known != file.addrs.end() ? known->second : p2p::EndpointAddr{p2p::parse_endpoint_id(member), {}, {}, {}};
    request.entries = file.log.entries;
    request.addrs = file.addrs;
    request.addrs[teams->id] = endpoint.addr();
  };
  co_await sync::run_blocking(pool, prepare);

  p2p::Connection conn;
  try {
    conn = co_await async::with_timeout(sync::connect_peer(endpoint, addr, std::string(kTeamAlpn)), team_times().reach,
                                 "timed out reaching the teammate");
  } catch (Error& e) {
    if (e.message() != "timed out reaching the teammate") e.context("could not reach the teammate");
    throw;
  }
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
    final.keys = load_team(*teams, team).keys;
  };
  co_await sync::run_blocking(pool, merge);
  if (refused) {
    conn.close(0, "not a member");
    throw Error(*refused);
  }
  std::string out;
  write_final(out, final);
  co_await send_text(first, out);
  first.finish();
  co_await drain(first);

  try {
    Request lib_request = new_request(team);
    lib_request.kind = RequestKind::library;
    TeamState state;
    auto holdings = [&] {
      state = apply_log(load_team(*teams, team).log);
      std::tie(lib_request.collections, lib_request.indexes) = library_inventory(*teams, team, state);
    };
    co_await sync::run_blocking(pool, holdings);
    p2p::BiStream second = co_await conn.open_bi();
    Reply lib = co_await ask(second, lib_request);
    if (!lib.ok) throw Error(lib.error.value_or("the member refused"));
    Final lib_final;
    auto store = [&] {
      report.collections = import_library(*teams, team, state, std::move(lib.collections), std::move(lib.lib_indexes));
      std::tie(lib_final.collections, lib_final.lib_indexes) =
          answer_library(*teams, team, state, lib.lib_have, lib.have_indexes);
    };
    co_await sync::run_blocking(pool, store);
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
  co_return co_await async::with_timeout(run_session(std::move(teams), std::move(endpoint), std::move(pool), std::move(team),
                                              std::move(member)),
                                  team_times().session, "sync timed out");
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
