// Reaching teammates and asking them: whom of a team to reach and at which address, a connection
// on the team protocol under the reach limit, and one request answered by one reply. Messages are
// framed text; a refusal in a reply is the caller's to judge except where said.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/endpoint.hpp"
#include "platform/error.hpp"
#include "team/replay.hpp"
#include "team/store.hpp"
#include "team/wire.hpp"

namespace qb::team {

inline constexpr std::string_view kTeamAlpn = "quillbarrow/team/1";

// A member's explicit no (a reply refusing the request), or what it sent that this device will
// not take (a reply or log that does not read, a damaged file).
class MemberRefusal : public Error {
 public:
  using Error::Error;
  explicit MemberRefusal(Error e) : Error(std::move(e)) {}
};
// A member's refusal because the invite is used: the protocol's words for it are
// kInviteUsedForJoin and kInviteUsedByAnother (merge.hpp), told apart where a reply is read.
class InviteUsed : public MemberRefusal {
 public:
  using MemberRefusal::MemberRefusal;
};
// Throws the refusal a member's reply (or this device's judgement of what it sent) carries as
// `text`: InviteUsed for the protocol's words for a used invite, else MemberRefusal.
[[noreturn]] void throw_member_refusal(std::string text);
// A member that could not be reached or did not answer in time.
class MemberUnreachable : public Error {
 public:
  using Error::Error;
  explicit MemberUnreachable(Error e) : Error(std::move(e)) {}
};

// The failures of members asked one after another for the same thing, of which the one that
// tells the user most is kept: a refusal before any other failure, one that could not be reached
// only when nothing else failed; the later of two alike.
class MemberFailures {
 public:
  void note(std::string_view member, const std::exception& failure);
  // Error("teammate {member id}: {the kept failure with its causes}"), or Error(`none`) when no
  // member failed.
  [[noreturn]] void raise(std::string_view none) const;

 private:
  int rank_ = -1;
  std::string member_;
  std::optional<Error> kept_;
};

inline std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view text_of(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Writes `text` as one message on `stream`.
boost::asio::awaitable<void> send_text(p2p::BiStream& stream, const std::string& text);

// Where `member` was last reached, as the team file records it; its id alone when it has none.
p2p::EndpointAddr member_addr(const TeamFile& file, const std::string& member);
// The active members of `state` other than `self`, in the order the log applied them.
std::vector<std::string> other_members(const TeamState& state, std::string_view self);

struct Teammate {
  std::string id;
  p2p::EndpointAddr addr;
};
// The teammates this device may ask on behalf of `team`: the other active members with their
// addresses, in log order. None when the team file cannot be read or this device is no active
// member of it.
std::vector<Teammate> teammates_to_ask(const Teams& teams, std::string_view team);

// A connection to the member at `addr` on the team protocol, within the reach limit
// (MemberUnreachable: "timed out reaching the teammate"; "could not reach the teammate" over the
// endpoint's error).
boost::asio::awaitable<p2p::Connection> reach_teammate(p2p::Endpoint& endpoint, const p2p::EndpointAddr& addr);
// Reaches the member at `addr` while `work` runs on the pool, and returns the connection once
// both are done: a first connection loads the TLS library and makes this device's certificate,
// which takes about as long as reading the ledger for a request. An error of `work` comes first,
// as if it had run alone, and the connection then goes.
boost::asio::awaitable<p2p::Connection> reach_while(p2p::Endpoint endpoint, p2p::EndpointAddr addr,
                                                    boost::asio::any_io_executor pool, std::function<void()> work);

// Sends `request` on `stream` and reads one reply; the stream stays open for a final message.
boost::asio::awaitable<Reply> ask(p2p::BiStream& stream, const Request& request);
// `request` on a new stream of `conn`, whose sending side is then finished, and its reply.
boost::asio::awaitable<Reply> ask_on(p2p::Connection conn, const Request& request);

// One question to a member: connects (reach limit), sends `request`, reads one reply, closes.
// A refusal becomes a MemberRefusal with the member's text ("the member refused" when it gave
// none), and so does a reply that does not read.
boost::asio::awaitable<Reply> ask_member(p2p::Endpoint endpoint, p2p::EndpointAddr addr, Request request);

}  // namespace qb::team
