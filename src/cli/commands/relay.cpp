#include "cli/commands/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <variant>
#include <vector>

#include "cli/commands/output.hpp"
#include "core/store/store.hpp"
#include "p2p/endpoint.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"

namespace qb::cli::commands {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view kReopen =
    "Quit and reopen Quillbarrow to use it. Pair phones and browsers again, or set the same relay in the "
    "extension (Relay → Host your own).";

// Checks that `text` is an absolute URL with a host; throws the reason otherwise.
void check_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) throw Error("relative URL without a base");
  for (size_t i = 0; i < sep; ++i) {
    char c = text[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) throw Error("relative URL without a base");
  }
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw Error("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw Error("invalid port number");
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) throw Error("empty host");
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '|' || c == '%')
      throw Error("invalid domain character");
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') throw Error("invalid port number");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) throw Error("invalid port number");
  }
}

// The own relays of the settings, token attached; only https, or plain http for this computer.
std::vector<p2p::RelayNode> configured_relays(const core::SyncConfig& sync) {
  std::optional<std::string> token = core::relay_token_override(sync);
  std::vector<p2p::RelayNode> nodes;
  for (const auto& raw : sync.relay_urls) {
    std::string url = core::store::trim_white(raw);
    try {
      check_url(url);
    } catch (const Error&) {
      fail("sync.relay_urls: {} is not a URL", url);
    }
    bool https = url.rfind("https://", 0) == 0;
    bool http = url.rfind("http://", 0) == 0;
    if (!https && !(http && core::is_loopback_host(url)))
      fail("sync.relay_urls: {} must use https:// (plain http only for a relay on this computer)", url);
    nodes.push_back(p2p::RelayNode{url, token});
  }
  return nodes;
}

// The certificates of the configured CA file, to be trusted for relay connections.
std::vector<std::string> relay_roots(const core::SyncConfig& sync) {
  std::vector<std::string> roots;
  if (!sync.relay_ca_file) return roots;
  const fs::path& path = *sync.relay_ca_file;
  std::string text = with_context(fmt::format("sync.relay_ca_file: reading {}", path.string()), [&] { return read_file(path); });
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  if (!is_utf8(text) || text.find("-----BEGIN ") == std::string::npos)
    fail("sync.relay_ca_file: {} is not PEM certificates", path.string());
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string::npos) {
    size_t end = text.find(kEnd, at);
    if (end == std::string::npos) fail("sync.relay_ca_file: {} is not PEM certificates", path.string());
    end += kEnd.size();
    roots.push_back(text.substr(at, end - at) + "\n");
    at = end;
  }
  if (roots.empty()) fail("sync.relay_ca_file: no certificates in {}", path.string());
  return roots;
}

std::string join_urls(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text;
}

void relay_show() {
  core::Config config = core::Config::load();
  const core::SyncConfig& sync = config.sync;
  if (!sync.relay) {
    out("Relays are off: devices only connect over direct addresses.\n");
    return;
  }
  if (sync.relay_urls.empty()) {
    out("n0's public relays (the default).\n");
    return;
  }
  outf("Your own relay: {}\n", join_urls(sync.relay_urls));
  outf("Token: {}\n", core::relay_token_override(sync) ? "set" : "none");
  if (sync.relay_ca_file) outf("Extra CA: {}\n", sync.relay_ca_file->string());
}

void relay_set(const Commands::Relay&, const RelayCommand::Set& args) {
  std::optional<fs::path> ca_file;
  if (args.ca_file) {
    if (args.ca_file->empty()) throw Error("the CA file path is empty");
    ca_file = fs::absolute(*args.ca_file);
  }
  check_url(args.url);
  std::optional<std::string> token;
  if (args.token && !args.token->empty()) token = *args.token;
  if (!args.no_check) {
    core::SyncConfig sync;
    sync.relay = true;
    sync.relay_urls = {args.url};
    sync.relay_token = token;
    sync.relay_ca_file = ca_file;
    notef("Connecting to {}…\n", args.url);
    with_context("not saved (add --no-check to save it anyway)", [&] { return relay_connection_test(sync); });
  }
  fs::path saved = core::save_relay_settings({args.url}, token, ca_file);
  outf("This Mac now uses your relay {} (saved in {}). {}\n", args.url, saved.string(), kReopen);
}

void relay_default() {
  fs::path saved = core::save_relay_settings({}, std::nullopt, std::nullopt);
  outf("Back on n0's public relays (saved in {}). {}\n", saved.string(), kReopen);
}

void relay_check() {
  core::Config config = core::Config::load();
  outf("ok: connected to {}\n", relay_connection_test(config.sync));
}

}  // namespace

std::string relay_connection_test(const core::SyncConfig& sync) {
  if (sync.relay_urls.empty()) throw Error("no own relay set (sync.relay_urls); n0's public relays are in use");
  p2p::EndpointConfig config;
  config.relays = configured_relays(sync);
  config.relay_mode = sync.relay ? p2p::RelayMode::Custom : p2p::RelayMode::Disabled;
  config.extra_roots_pem = relay_roots(sync);
  std::string urls;
  for (const auto& node : config.relays) urls += (urls.empty() ? "" : ", ") + node.url;

  asio::io_context io;
  auto test = [&]() -> asio::awaitable<std::string> {
    p2p::Endpoint endpoint = with_context("starting a test endpoint", [&] { return p2p::Endpoint::bind(io.get_executor(), config); });
    std::exception_ptr failure;
    try {
      co_await async::with_timeout(
          endpoint.online(), std::chrono::seconds(15),
          fmt::format("couldn't connect to {} in 15 s: check the URL, that the server is up and reachable (TCP 443), the "
                      "token (if the relay asks for one) and its certificate (relay_ca_file for a private CA)",
                      urls));
    } catch (...) {
      failure = std::current_exception();
    }
    std::string reached = endpoint.home_relay().value_or(urls);
    co_await endpoint.close();
    if (failure) std::rethrow_exception(failure);
    co_return reached;
  };
  std::future<std::string> result = asio::co_spawn(io, test(), asio::use_future);
  io.run();
  return result.get();
}

void relay_command(const Commands::Relay& args) {
  if (!args.action) throw Error("`qb relay` (the Browser Link relay) is not available yet: its handler is not built");
  std::visit(
      [&](const auto& action) {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, RelayCommand::Show>) relay_show();
        else if constexpr (std::is_same_v<T, RelayCommand::Set>) relay_set(args, action);
        else if constexpr (std::is_same_v<T, RelayCommand::Default>) relay_default();
        else relay_check();
      },
      args.action->value);
}

}  // namespace qb::cli::commands
