#include "web/host_relay.hpp"

#include "platform/error.hpp"

namespace qb::web {

boost::asio::awaitable<std::shared_ptr<void>> start_host_relay(boost::asio::ip::tcp::endpoint addr) {
  throw Error("the local relay is not available yet: it is not built");
  co_return nullptr;
}

}  // namespace qb::web
