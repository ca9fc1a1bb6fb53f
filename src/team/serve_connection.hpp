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

// Serves every stream of one accepted connection until the peer stops or the connection limit
// passes. A request that cannot be read closes this connection only ("team sync failed"). A
// device that is no member (admission.hpp) is heard for one join request only, in a stranger's
// place; with every place taken its connection is closed at once.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Teams> teams, p2p::Connection conn,
                                              boost::asio::any_io_executor pool);

}  // namespace qb::team
