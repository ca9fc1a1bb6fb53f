// The library's files fetched from teammates: a file of a shared collection asked of the members
// of the teams whose collections list it, one member after another, over connections kept for a
// run of such requests. Only bytes with the asked digest are handed on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "library/fetch.hpp"
#include "p2p/endpoint.hpp"
#include "team/store.hpp"

namespace qb::team {

// A file of a shared collection from the teammates of the teams whose collections list it, one
// member after another; only bytes with the asked digest are returned.
boost::asio::awaitable<std::string> fetch_from_teammates(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                         std::string sha256);

// The library's fetcher over `endpoint`: runs the fetch on `io` and blocks the calling thread (never
// one of `io`'s) until it ends.
library::TeammateFetcher teammate_fetcher(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                          boost::asio::any_io_executor io);
// Both forms of the library's fetcher over one set of kept connections: one content at a time,
// and many in one run (requests in flight together on a member's connection).
struct TeammateFetchers {
  library::TeammateFetcher one;
  library::TeammateBatchFetcher many;
};
TeammateFetchers teammate_fetchers(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                   boost::asio::any_io_executor io);

}  // namespace qb::team
