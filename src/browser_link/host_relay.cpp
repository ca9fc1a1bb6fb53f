/*
 * Returns the relay as shared_ptr<void>, which hides its type yet still destroys it as a
 * LocalRelay.
 */
#include "browser_link/host_relay.hpp"

#include "core/webtest/link_relay.hpp"

namespace qb::browser_link {

boost::asio::awaitable<std::shared_ptr<void>> start_host_relay(boost::asio::ip::tcp::endpoint addr) {
  std::shared_ptr<core::webtest::LocalRelay> relay = co_await core::webtest::start_local_relay(addr);
  co_return relay;
}

}  // namespace qb::browser_link
