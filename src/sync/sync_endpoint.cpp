#include "sync/sync_endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/api/args.hpp"
#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/legacy/legacy_names.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "sync/accept.hpp"
#include "sync/device_key.hpp"
#include "sync/pairing.hpp"
#include "sync/relay_settings.hpp"

namespace qb::sync {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The saved port: decimal digits (an optional "+"), white space around them allowed, at most
// 65535. Anything else, or no readable file, is no port.
std::optional<uint16_t> saved_port(const fs::path& path) {
  try {
    auto text = read_file_if_exists(path);
    if (!text) return std::nullopt;
    auto value = parse_unsigned(trim_white_space(*text), 65535);
    if (!value) return std::nullopt;
    return static_cast<uint16_t>(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Adds `handler` under `alpn` and, when it has one, under its legacy twin: one handler for both.
void register_protocol(p2p::Router::Builder& builder, const std::string& alpn, const p2p::Router::Handler& handler) {
  builder.accept(alpn, handler);
  if (auto twin = legacy_alpn(alpn)) builder.accept(std::string(*twin), handler);
}

}  // namespace

std::string debug_text(const Inner& inner) {
  return fmt::format("Inner {{ id: {}, name: {}, .. }}", core::api::quote_name(inner.id),
                     core::api::quote_name(inner.name));
}

asio::awaitable<void> SyncEndpoint::shutdown() {
  if (stopped_) co_return;
  stopped_ = true;
  published_.reset();
  co_await router_.shutdown();
}

std::shared_ptr<SyncEndpoint> start_sync_endpoint(const SyncStart& start, std::shared_ptr<SharedStore> store) {
  const fs::path folder = start.data_dir / "sync";
  std::error_code ec;
  core::create_folders(folder, ec);
  if (ec) throw os_error(ec.value(), folder.string());
  p2p::SecretKey key = load_device_key(folder / "device.key");
  auto own_relays = relay_map(start.sync);
  auto roots = relay_ca_roots(start.sync);

  const fs::path port_file = folder / "port";
  std::optional<uint16_t> port = saved_port(port_file);
  p2p::EndpointConfig config = build_endpoint(own_relays, start.sync, roots, key);
  // With a saved port that is busy the endpoint binds any free port and the file stays as it is.
  config.bind_addr_v4 = asio::ip::udp::endpoint(start.bind_address.value_or(asio::ip::address_v4::any()), port.value_or(0));
  p2p::Endpoint endpoint = with_context("starting sync endpoint", [&] { return p2p::Endpoint::bind(start.io, config); });
  if (!port) {
    for (const auto& socket : endpoint.bound_sockets()) {
      if (!socket.address().is_v4()) continue;
      write_file_atomic(port_file, std::to_string(socket.port()));
      break;
    }
  }

  // In place: the device map cache holds a mutex and cannot move.
  auto inner = std::shared_ptr<Inner>(new Inner{
      folder / "replica.automerge",
      key.public_key(),
      key.public_key().to_string(),
      start.sync.device_name ? *start.sync.device_name : device_display_name(),
      own_relays ? core::relay_token_override(start.sync) : std::nullopt,
      std::move(store),
      start.io,
      start.work,
      DeviceMapCache(folder / "replica.automerge", start.io, start.work),
      PendingPairings{},
  });

  p2p::Router::Handler pair = [inner](p2p::Connection conn) -> asio::awaitable<void> {
    co_await accept_pairing(inner, std::move(conn));
  };
  p2p::Router::Handler sync = [inner](p2p::Connection conn) -> asio::awaitable<void> {
    co_await accept_sync(inner, std::move(conn));
  };
  auto builder = p2p::Router::builder(endpoint);
  register_protocol(builder, kPairAlpn, pair);
  register_protocol(builder, kSyncAlpn, sync);
  for (const auto& [alpn, handler] : start.extra_protocols) register_protocol(builder, alpn, handler);
  std::shared_ptr<ListeningMark> published;
  if (start.publish) {
    if (auto mark = publish_listener(folder, endpoint.addr()))
      published = std::make_shared<ListeningMark>(std::move(*mark));
  }
  if (published && own_relays) {
    // The home relay joins the published address once it is up, while the address still counts.
    asio::co_spawn(
        start.io,
        [](p2p::Endpoint endpoint, std::weak_ptr<ListeningMark> weak) -> asio::awaitable<void> {
          try {
            co_await endpoint.online();
            if (auto mark = weak.lock()) mark->update(endpoint.addr());
          } catch (const std::exception&) {
            // Closed first, or the relay never came: the direct addresses stay published.
          }
        }(endpoint, published),
        asio::detached);
  }
  auto started = std::make_shared<SyncEndpoint>(builder.spawn(), inner, std::move(published));
  // Read the device map once now, so that the first connections find it at hand.
  asio::co_spawn(
      start.io,
      [](std::shared_ptr<Inner> inner) -> asio::awaitable<void> {
        try {
          co_await inner->devices.standing(inner->id);
        } catch (const std::exception&) {
          // A replica that cannot be read is reported to whoever needs it.
        }
      }(inner),
      asio::detached);
  return started;
}

std::shared_ptr<SyncEndpoint> sync_listen(std::shared_ptr<SharedStore> store, asio::any_io_executor io,
                                          asio::any_io_executor work) {
  SyncStart start;
  start.data_dir = core::data_dir();
  start.sync = core::Config::load().sync;
  start.io = std::move(io);
  start.work = std::move(work);
  return start_sync_endpoint(start, std::move(store));
}

}  // namespace qb::sync
