// Serving a teammate's connection on the team protocol: one request per stream, each answered by
// serve_request's rules (serve.hpp) and, for a sync or library request, the asker's final message
// stored. Runs of file requests are answered side by side. File and database work runs on the
// blocking pool, never on the endpoint's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "p2p/endpoint.hpp"
#include "p2p/framing.hpp"
#include "team/store.hpp"

namespace qb::team {

// The messages of members that one endpoint reads and answers at once hold at most this much
// between them, each taking its share as its bytes come in; the others wait their turn. A message
// of the largest size still fits.
inline constexpr size_t kMemberMessageBudget = p2p::kMaxMessage;

// What the team serving of one endpoint shares: the places of the devices that are no members
// (admission.hpp), kStrangerSlots at once, a newcomer taking the place of the one that has
// waited longest for its request and turned away only when every one of them is being answered,
// with the memory budget of their requests; and the memory budget of members' messages. Made once per endpoint with the endpoint's
// executor, and used there only.
class ServeLimits;
std::shared_ptr<ServeLimits> serve_limits(const boost::asio::any_io_executor& ex);

// Serves every stream of one accepted connection until the peer stops or the connection limit
// passes. A request that cannot be read closes this connection only ("team sync failed"). A
// device that is no active member is heard for one request only (a join, or a sync), in one of
// the strangers' places; without a place its connection is closed at once ("team sync failed").
// A sync whose entries show the asker a member goes on as a member's connection. A member's
// message takes its share of the members' budget as its bytes come in and holds it until
// answered; a message that takes longer than member_message_time (deadlines.hpp) ends the
// connection ("team sync failed").
// After a sync's final message the asker's sync status is recorded, as the asking side records
// its own.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Teams> teams, p2p::Connection conn,
                                              boost::asio::any_io_executor pool, std::shared_ptr<ServeLimits> limits);

}  // namespace qb::team
