#include "desktop/peer_endpoint.hpp"

#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>

#include "platform/error.hpp"
#include "sync/sync_all.hpp"
#include "sync/sync_endpoint.hpp"

namespace qb::desktop {

namespace {
constexpr auto kDeviceSyncPeriod = std::chrono::seconds(60);
}

void start_peer_endpoint(DesktopContext& context) {
  if (!context.state) return;
  std::shared_ptr<sync::SyncEndpoint> endpoint;
  try {
    // The endpoint's handlers share one strand of the app's runtime; store work goes to its pool.
    endpoint = sync::sync_listen(context.state->store, boost::asio::make_strand(context.runtime->io()),
                                 context.runtime->blocking().get_executor());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync is off: %s\n", chain_text(e).c_str());
    return;
  }
  context.periodic_sync = sync::start_periodic_sync(endpoint, kDeviceSyncPeriod);
  context.state->sync_node->set(endpoint);
}

}  // namespace qb::desktop
