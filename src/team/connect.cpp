/*
 * Finds whom to ask in a team, connects to them and carries a request and its reply over the
 * connection. ask_member is the whole path: reach_teammate, one request on a stream of its own,
 * the reply read, the connection closed. Failures are sorted on the way into refusals and
 * unreachable members, the kinds by which MemberFailures picks the one to report.
 */
#include "team/connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>

#include "p2p/framing.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"
#include "sync/connect.hpp"
#include "team/deadlines.hpp"
#include "team/merge.hpp"

namespace qb::team {

namespace asio = boost::asio;

asio::awaitable<void> send_text(p2p::BiStream& stream, const std::string& text) {
  co_await p2p::write_message(stream, bytes_of(text));
}

p2p::EndpointAddr member_addr(const TeamFile& file, const std::string& member) {
  auto known = file.addrs.find(member);
  // The member id is itself the endpoint id, so a member without a recorded address still yields
  // something to dial.
  return known != file.addrs.end() ? known->second : p2p::EndpointAddr{p2p::parse_endpoint_id(member), {}, {}, {}};
}

std::vector<std::string> other_members(const TeamState& state, std::string_view self) {
  std::vector<std::string> mates;
  for (const Member& m : state.members)
    if (!m.removed_at && m.id != self) mates.push_back(m.id);
  return mates;
}

std::vector<Teammate> teammates_to_ask(const Teams& teams, std::string_view team) {
  TeamFile file;
  try {
    file = load_team(teams, team);
  } catch (const std::exception&) {
    return {};
  }
  const TeamState state = apply_log(file.log);
  if (!find_member(state, teams.id)) return {};
  std::vector<Teammate> out;
  for (std::string& id : other_members(state, teams.id)) {
    // Looked up before the next line moves the id away.
    p2p::EndpointAddr addr = member_addr(file, id);
    out.push_back(Teammate{std::move(id), std::move(addr)});
  }
  return out;
}

void MemberFailures::note(std::string_view member, const std::exception& failure) {
  // A higher rank displaces a lower one, and of equal ranks the later stays. Unreachable (0), then
  // a refusal (2), then some other error (1) leaves the refusal; rank_ starts at -1, so the first
  // failure is kept whatever it is. InviteUsed derives from MemberRefusal and ranks 2 as well.
  const int rank = dynamic_cast<const MemberRefusal*>(&failure)     ? 2
                   : dynamic_cast<const MemberUnreachable*>(&failure) ? 0
                                                                      : 1;
  if (rank < rank_) return;
  rank_ = rank;
  member_ = std::string(member);
  // An Error keeps its chain of causes for raise; another exception has only its what() text to
  // give.
  if (const auto* error = dynamic_cast<const Error*>(&failure)) kept_ = *error;
  else kept_ = Error(failure.what());
}

void MemberFailures::raise(std::string_view none) const {
  if (!kept_) throw Error(std::string(none));
  throw Error(fmt::format("teammate {}: {}", member_, kept_->chain_text()));
}

void throw_member_refusal(std::string text) {
  // A reply carries its refusal as the protocol's words; the one a joiner acts on becomes a kind
  // here, in one place.
  if (text == kInviteUsedForJoin || text == kInviteUsedByAnother) throw InviteUsed(std::move(text));
  throw MemberRefusal(std::move(text));
}

asio::awaitable<p2p::Connection> reach_teammate(p2p::Endpoint& endpoint, const p2p::EndpointAddr& addr) {
  // The time-out is thrown as MemberUnreachable itself; the dial's own errors gain the context.
  std::optional<Error> failure;
  // MemberUnreachable derives from Error, so its handler has to come first; otherwise the time-out
  // would gain the dial's context too.
  try {
    co_return co_await async::with_timeout<MemberUnreachable>(
        sync::connect_peer(endpoint, addr, std::string(kTeamAlpn)), team_times().reach,
        "timed out reaching the teammate");
  } catch (const MemberUnreachable&) {
    throw;
  } catch (Error& e) {
    e.context("could not reach the teammate");
    failure = std::move(e);
  }
  throw MemberUnreachable(std::move(*failure));
}

namespace {

// A reaching of a member that runs on its own: it owns what it uses, so that it may end after
// the coroutine that started it.
struct Reaching {
  explicit Reaching(const asio::any_io_executor& ex) : done(ex) {}
  std::optional<p2p::Connection> conn;
  std::exception_ptr error;
  bool finished = false;
  async::Signal done;
};

// Takes both by value because reach_teammate takes references: the copies live in this frame and
// so last as long as the dial.
asio::awaitable<p2p::Connection> reach_owned(p2p::Endpoint endpoint, p2p::EndpointAddr addr) {
  co_return co_await reach_teammate(endpoint, addr);
}

}  // namespace

asio::awaitable<p2p::Connection> reach_while(p2p::Endpoint endpoint, p2p::EndpointAddr addr,
                                             asio::any_io_executor pool, std::function<void()> work) {
  const auto ex = co_await asio::this_coro::executor;
  auto reaching = std::make_shared<Reaching>(ex);
  asio::co_spawn(ex, reach_owned(endpoint, addr), [reaching](std::exception_ptr e, p2p::Connection conn) {
    if (e) reaching->error = e;
    else reaching->conn = std::move(conn);
    // Set after the result and tested by the loop below before it waits, so a dial that ends while
    // the work still runs is not missed.
    reaching->finished = true;
    reaching->done.notify();
  });
  // Held until later because co_await is not allowed inside a handler, and the dial still has to
  // be awaited so that a connection it brings can be closed.
  std::exception_ptr work_error;
  try {
    co_await async::run_blocking(pool, std::ref(work));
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

asio::awaitable<Reply> ask(p2p::BiStream& stream, const Request& request) {
  std::string out;
  write_request(out, request);
  co_await send_text(stream, out);
  const std::vector<uint8_t> message = co_await p2p::read_message(stream);
  co_return read_reply(text_of(message));
}

namespace {

// One request on a stream of its own; the reply's bytes, not yet read.
asio::awaitable<std::vector<uint8_t>> ask_raw(p2p::Connection conn, Request request) {
  p2p::BiStream stream = co_await conn.open_bi();
  std::string out;
  write_request(out, request);
  co_await p2p::write_message(stream, bytes_of(out));
  // Ends the sending side after the one request; the reply still comes in on the same stream.
  stream.finish();
  co_return co_await p2p::read_message(stream);
}

}  // namespace

asio::awaitable<Reply> ask_on(p2p::Connection conn, const Request& request) {
  const std::vector<uint8_t> message = co_await ask_raw(std::move(conn), request);
  co_return read_reply(text_of(message));
}

namespace {

// A reply that does not read is the member's doing.
Reply read_member_reply(const std::vector<uint8_t>& message) {
  try {
    return read_reply(text_of(message));
  } catch (Error& e) {
    throw MemberRefusal(std::move(e));
  }
}

}  // namespace

asio::awaitable<Reply> ask_member(p2p::Endpoint endpoint, p2p::EndpointAddr addr, Request request) {
  p2p::Connection conn = co_await reach_teammate(endpoint, addr);
  std::optional<Reply> reply;
  std::exception_ptr error;
  try {
    // An error is held back so that the connection is closed after a failed exchange just as after
    // a good one.
    reply = read_member_reply(co_await ask_raw(conn, request));
  } catch (...) {
    error = std::current_exception();
  }
  conn.close(0, "done");
  if (error) std::rethrow_exception(error);
  // The words for a used invite become InviteUsed here, on which join_team stops asking further
  // members.
  if (!reply->ok) throw_member_refusal(reply->error.value_or("the member refused"));
  co_return std::move(*reply);
}

}  // namespace qb::team
