/*
 * Turns the sync settings into relay nodes, trusted certificates and an endpoint configuration,
 * and can try the result out. relay_map and relay_ca_roots check the settings and throw on bad
 * ones; build_endpoint combines what they return without checking further. check_relay runs the
 * same chain on a copy of the settings, then binds a temporary endpoint on an I/O loop of its own
 * and blocks until a relay is reached or the attempt fails.
 */
#include "sync/relay_settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

#include "core/api/args.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/net/url.hpp"
#include "platform/text/pem.hpp"

namespace qb::sync {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kRelayCheckTime{15};

// A check that ran out of time, told apart from the relays' own refusals.
struct CheckTimedOut : Error {
  using Error::Error;
};

bool is_this_computer(const Url& url) {
  return url.host == "localhost" || url.host == "127.0.0.1" || url.host == "[::1]";
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The TCP ports the configured relays are reached on, each once, in the order of the list.
std::string relay_ports(const std::vector<std::string>& urls) {
  std::vector<std::string> ports;
  for (const auto& configured : urls) {
    const Url url = parse_url(configured);
    // Without an explicit port the scheme decides: an https entry with none and another on 8443
    // give "443, 8443".
    const std::string port = std::to_string(url.port.value_or(url.scheme == "https" ? 443 : 80));
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return joined(ports);
}

}  // namespace

std::optional<std::vector<p2p::RelayNode>> relay_map(const core::SyncConfig& sync) {
  // No value, rather than an empty list, is what lets build_endpoint choose the default relays.
  if (sync.relay_urls.empty()) return std::nullopt;
  std::vector<p2p::RelayNode> nodes;
  for (const auto& configured : sync.relay_urls) {
    Url url = with_context(fmt::format("sync.relay_urls: {} is not a URL", core::api::quote_name(configured)),
                           [&] { return parse_url(configured); });
    if (!(url.scheme == "https" || (url.scheme == "http" && is_this_computer(url)))) {
      fail("sync.relay_urls: {} must use https:// (plain http only for a relay on this computer)", configured);
    }
    std::string text = url.text();
    bool seen = false;
    // Compares normalised text, so two spellings of one URL become a single node at the place of
    // the first.
    for (const auto& n : nodes) seen |= n.url == text;
    if (!seen) nodes.push_back(p2p::RelayNode{text, std::nullopt});
  }
  if (auto token = core::relay_token_override(sync)) {
    // One token serves all the nodes; it is not chosen per relay.
    for (auto& n : nodes) n.token = *token;
  }
  return nodes;
}

std::optional<std::vector<std::string>> relay_ca_roots(const core::SyncConfig& sync) {
  if (!sync.relay_ca_file) return std::nullopt;
  const std::string path = sync.relay_ca_file->string();
  std::string text = with_context(fmt::format("sync.relay_ca_file: reading {}", path),
                                  [&] { return read_file(*sync.relay_ca_file); });
  auto sections = with_context(fmt::format("sync.relay_ca_file: {} is not PEM certificates", path),
                               [&] { return read_pem(text); });
  std::vector<std::string> certs;
  for (auto& s : sections) {
    if (s.label == "CERTIFICATE") certs.push_back(std::move(s.der));
  }
  // An empty list would add no roots, just as if no file were set, so it is refused here and not
  // left to show up as a failed connection.
  if (certs.empty()) fail("sync.relay_ca_file: no certificates in {}", path);
  return certs;
}

p2p::EndpointConfig build_endpoint(const std::optional<std::vector<p2p::RelayNode>>& own_relays,
                                   const core::SyncConfig& sync,
                                   const std::optional<std::vector<std::string>>& extra_roots,
                                   std::optional<p2p::SecretKey> secret_key) {
  p2p::EndpointConfig config;
  // The switch comes first, so own relays are ignored while it is off; check_relay therefore turns
  // it on in its copy.
  if (!sync.relay) {
    config.relay_mode = p2p::RelayMode::Disabled;
  } else if (own_relays) {
    config.relay_mode = p2p::RelayMode::Custom;
    config.relays = *own_relays;
  } else {
    config.relay_mode = p2p::RelayMode::Default;
  }
  if (extra_roots) {
    // relay_ca_roots returns DER, while this configuration field takes PEM text, so each
    // certificate is wrapped again.
    for (const auto& der : *extra_roots) config.extra_roots_pem.push_back(pem_text("CERTIFICATE", der));
  }
  config.secret_key = std::move(secret_key);
  return config;
}

std::string check_relay(const core::SyncConfig& sync) {
  auto own = relay_map(sync);
  if (!own)
    throw Error("no own relay set (sync.relay_urls): devices connect over direct addresses only; set one with `qb "
                "relay set <URL>`");
  core::SyncConfig with_relays = sync;
  with_relays.relay = true;  // the check is about the relays, whatever the switch says
  // The CA file is read before anything is bound, so a bad file is reported as such. The test
  // endpoint is not given this device's secret key.
  p2p::EndpointConfig config = build_endpoint(own, with_relays, relay_ca_roots(sync), std::nullopt);
  const std::string urls = joined(sync.relay_urls);

  // What to look at, after what went wrong: `waited` when no relay answered at all.
  auto unreached = [&](std::string_view waited) {
    return fmt::format("couldn't connect to {}{}: check the URL, that the server is up and reachable (TCP {}), the "
                       "token (if the relay asks for one) and its certificate (relay_ca_file for a private CA)",
                       urls, waited, relay_ports(sync.relay_urls));
  };

  asio::io_context io;
  // Captures by reference, which holds because io, config and this named closure all outlive
  // io.run().
  auto test = [&]() -> asio::awaitable<std::string> {
    p2p::Endpoint endpoint =
        with_context("starting a test endpoint", [&] { return p2p::Endpoint::bind(io.get_executor(), config); });
    // A relay that refuses (a closed port, a wrong token, a bad certificate) says so at once; the
    // time limit is for one that never answers.
    std::optional<Error> failure;
    // Failures are stored, not thrown on, because the endpoint has to be closed first and co_await
    // is not allowed in a catch block.
    try {
      co_await async::with_timeout<CheckTimedOut>(endpoint.reach_relay(), kRelayCheckTime);
    } catch (const CheckTimedOut&) {
      failure = Error(unreached(fmt::format(" in {} s", kRelayCheckTime.count())));
    } catch (Error& e) {
      // Adds the advice on top of the relays' own reasons, which stay as the cause.
      e.context(unreached(""));
      failure = std::move(e);
    }
    // Asked before the close, while the endpoint is still connected.
    std::optional<std::string> reached = endpoint.home_relay();
    co_await endpoint.close();
    if (failure) throw *failure;
    // Covers reach_relay returning normally with no home relay to show for it.
    if (!reached) throw Error(unreached(""));
    co_return *reached;
  };
  // The answer ends the loop: the closed endpoint's relay tasks need not run out their back-off.
  std::exception_ptr failure;
  std::string reached;
  // The handler carries the outcome out of the loop: e is null on success, and on failure url is
  // an empty string.
  asio::co_spawn(io, test(), [&](std::exception_ptr e, std::string url) {
    failure = e;
    reached = std::move(url);
    io.stop();
  });
  io.run();
  // The loop has returned by now, so the error reaches the caller as an ordinary exception.
  if (failure) std::rethrow_exception(failure);
  return reached;
}

}  // namespace qb::sync
