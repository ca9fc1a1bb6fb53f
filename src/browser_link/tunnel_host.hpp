// The native-messaging host that the Browser Link extension starts for "Over SSH": it reads the
// extension's start and stop requests on standard input, runs the local relay and one ssh
// tunnel, and reports their state on standard output, which carries nothing else.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace qb::browser_link {

// The one extension this host serves (a build setting, also named in the host manifest).
std::string_view browser_link_extension_id();

// Serves the extension until it closes standard input. A caller other than the Browser Link
// extension gets one "unknown extension" status and the error "refusing {origin}: not the
// Browser Link extension"; nothing else is started then. Needs a runtime with several workers.
boost::asio::awaitable<void> run_tunnel_host(std::string origin);

}  // namespace qb::browser_link
