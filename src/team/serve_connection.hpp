// Serving a teammate's connection on the team protocol: one request per stream, each answered by
// serve_request's rules (serve.hpp) and, for a sync or library request, the asker's final message
// stored. Runs of file requests are answered side by side. File and database work runs on the
// blocking pool, never on the endpoint's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "p2p/endpoint.hpp"
#include "team/store.hpp"

namespace qb::team {

// The places of the devices that are no members (admission.hpp) heard on one endpoint:
// kStrangerSlots at once. A newcomer takes the place of the one that has waited longest for its
// request; it is turned away only when every one of them is being answered. Made once per
// endpoint with the endpoint's executor, and used there only.
class StrangerPlaces;
std::shared_ptr<StrangerPlaces> stranger_places(const boost::asio::any_io_executor& ex);

// Serves every stream of one accepted connection until the peer stops or the connection limit
// passes. A request that cannot be read closes this connection only ("team sync failed"). A
// device that is no member is heard for one join request only, in one of `strangers`; without a
// place its connection is closed at once ("team sync failed").
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Teams> teams, p2p::Connection conn,
                                              boost::asio::any_io_executor pool,
                                              std::shared_ptr<StrangerPlaces> strangers);

}  // namespace qb::team
