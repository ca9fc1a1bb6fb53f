#include "p2p/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <fmt/ranges.h>

#include "p2p/endpoint_core.hpp"
#include "platform/error.hpp"

namespace qb::p2p {

using detail::NetAddr;
using detail::now_ns;
using asio::ip::udp;

namespace {

constexpr size_t kMaxHandshaking = 256;  // half-open incoming connections at once
// A burst's bound: 64 datagrams, or 1 MiB of the loopback's larger ones (what the socket's
// queue holds, so the burst leaves in one system call).
constexpr size_t kBurstPackets = 64;
constexpr size_t kBurstBytes = 1 << 20;

}  // namespace

// ---- the core: connections driven by datagrams and timers ----

EndpointCore::EndpointCore(const asio::any_io_executor& executor, EndpointConfig config)
    : ex(executor),
      cfg(std::move(config)),
      key(cfg.secret_key ? *cfg.secret_key : SecretKey::generate()),
      udp(executor),
      ep_signal(executor) {
  if (cfg.relay_mode == RelayMode::Custom)
    relay_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
}

const detail::TlsIdentity& EndpointCore::tls() {
  std::call_once(tls_made_, [this] { tls_ = std::make_unique<detail::TlsIdentity>(key); });
  return *tls_;
}

detail::ConnSettings EndpointCore::settings(const NetAddr& remote) const {
  detail::ConnSettings s;
  s.idle_timeout_ns = static_cast<uint64_t>(std::chrono::nanoseconds(cfg.idle_timeout).count());
  s.handshake_timeout_ns = static_cast<uint64_t>(std::chrono::nanoseconds(cfg.handshake_timeout).count());
  s.keep_alive_ns = static_cast<uint64_t>(std::chrono::nanoseconds(cfg.keep_alive).count());
  s.max_datagram = detail::UdpSocket::loopback_datagram_limit(remote);  // kMaxDatagram for a relay label
  return s;
}

std::shared_ptr<ConnState> EndpointCore::new_state() {
  auto c = std::make_shared<ConnState>(ex);
  c->core = weak_from_this();
  return c;
}

void EndpointCore::send_datagram(const uint8_t* data, size_t len, const NetAddr& to) {
  if (closed && !udp.is_open()) return;
  if (!to.is_v6()) {
    udp.queue(data, len, to);
    return;
  }
  const auto* via = labels.find(to);
  if (!via) return;
  relays[via->first]->send(via->second, {data, len});
}

void EndpointCore::arm(const std::shared_ptr<ConnState>& c) {
  uint64_t exp = c->q->expiry();
  if (exp == UINT64_MAX) return;
  uint64_t now = now_ns();
  if (exp <= now) {
    // Already due (common in bulk transfers): run it after what is queued, without a timer
    // (every timer change costs a system call).
    if (c->expiry_posted) return;
    c->expiry_posted = true;
    asio::post(ex, [weak = std::weak_ptr<ConnState>(c)] {
      auto c = weak.lock();
      if (!c) return;
      c->expiry_posted = false;
      auto core = c->core.lock();
      if (!core || c->removed) return;
      c->q->handle_expiry(now_ns());
      core->service(c);
    });
    return;
  }
  if (exp >= c->armed_at) return;
  c->armed_at = exp;
  c->timer.expires_after(std::chrono::nanoseconds(exp - now));
  std::weak_ptr<ConnState> weak = c;
  c->timer.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    auto c = weak.lock();
    if (!c) return;
    auto core = c->core.lock();
    if (!core) return;
    c->armed_at = UINT64_MAX;
    if (c->removed) return;
    c->q->handle_expiry(now_ns());
    core->service(c);
  });
}

void EndpointCore::service(std::shared_ptr<ConnState> c) {
  if (c->removed) return;
  uint64_t now = now_ns();
  auto& q = *c->q;
  if (c->released && !q.is_closed() && q.unacked_bytes() == 0) q.close(0, "");
  auto send = [this](const uint8_t* d, size_t n, const NetAddr& to) { send_datagram(d, n, to); };
  // A bounded burst, then input gets its turn (the peer may share this thread or socket buffers).
  // Packets are built straight in the socket's next send slot.
  const int burst = static_cast<int>(std::clamp<size_t>(kBurstBytes / q.max_datagram(), 1, kBurstPackets));
  bool more = q.flush(now, send, burst, [this](size_t capacity) { return udp.next_slot(capacity); });
  udp.flush();
  if (more) post_service(c);
  if (q.is_server() && q.established() && !c->announced && !q.is_closed()) {
    c->announced = true;
    if (closed) {
      q.close(0, "");
      q.flush(now, send);
      udp.flush();
    } else {
      incoming.push_back(c);
      ep_signal.notify();
    }
  }
  wake(*c);
  if (q.finished(now)) {
    remove(c);
    return;
  }
  arm(c);
}

void EndpointCore::post_service(const std::shared_ptr<ConnState>& c) {
  if (c->flush_posted) return;
  c->flush_posted = true;
  asio::post(ex, [weak = std::weak_ptr<ConnState>(c)] {
    auto c = weak.lock();
    if (!c) return;
    c->flush_posted = false;
    if (auto core = c->core.lock()) core->service(c);
  });
}

void EndpointCore::remove(std::shared_ptr<ConnState> c) {
  c->removed = true;
  c->timer.cancel();
  wake(*c);
  conns.remove(c.get());
}

void EndpointCore::wake(ConnState& c) {
  c.signal.notify();
  detail::QuicConn& q = *c.q;
  const bool ended = c.removed || q.is_closed();
  // A reader waits only once it found its stream unable to go on, on this thread: only a change
  // to its input since (or the connection's end) can let it go on. Looking at every waiting
  // stream's state instead, at every service of the connection, cost a share of this thread's
  // time when many streams are in flight.
  for (const auto& [sid, input] : c.readers)
    if (ended || q.input_changed(sid)) input->notify();
  q.clear_input_changes();
}

void EndpointCore::handle_datagram(std::span<const uint8_t> data, const NetAddr& local, const NetAddr& remote,
                                   const std::optional<EndpointId>& relayed_from, uint64_t now) {
  try {
    route_datagram(data, local, remote, relayed_from, now);
  } catch (const std::exception&) {
    // One bad datagram must not stop the receive loop.
  }
}

void EndpointCore::route_datagram(std::span<const uint8_t> data, const NetAddr& local, const NetAddr& remote,
                                  const std::optional<EndpointId>& relayed_from, uint64_t now) {
  std::string& dcid = route_cid_;
  bool may_open = false;
  if (!detail::QuicConn::datagram_cid(data, dcid, may_open)) return;
  if (auto c = conns.find(dcid)) {
    c->q->feed(data, local, remote, now);
    conns.touch(c);
    return;
  }
  if (!may_open || closed) return;
  if (conns.handshaking() >= kMaxHandshaking) return;
  const detail::TlsIdentity* identity = nullptr;
  try {
    identity = &tls();
  } catch (const std::exception&) {
    return;  // without an identity no connection can start; the peer tries again
  }
  auto c = new_state();
  c->q = detail::QuicConn::accept(*identity, conns.hooks(c.get()), local, remote, data, alpns, relayed_from, settings(remote));
  if (!c->q) return;
  conns.add(c);
  c->q->feed(data, local, remote, now);
  conns.touch(c);
}

void EndpointCore::service_touched() {
  for (auto& c : conns.take_touched()) service(c);
}

asio::awaitable<void> EndpointCore::receive_loop(std::shared_ptr<EndpointCore> self) {
  // Every datagram of one batch was in the kernel's queue when the batch was read, so the clock
  // is read once per batch (at its first datagram, after the previous batch's answers left, so
  // the times the engine sees never go back).
  uint64_t batch_now = 0;
  auto on_datagram = [&self, &batch_now](std::span<const uint8_t> data, const NetAddr& from) {
    if (batch_now == 0) batch_now = now_ns();
    self->handle_datagram(data, self->udp.local_addr(), from, std::nullopt, batch_now);
  };
  auto after_batch = [&self, &batch_now] {
    batch_now = 0;
    self->service_touched();
  };
  for (;;) {
    boost::system::error_code ec = co_await self->udp.wait_readable();
    if (self->closed || !self->udp.is_open()) co_return;
    if (ec) continue;
    // Take whatever is queued (in batches) before answering, so one flush covers many packets.
    self->udp.receive_ready(on_datagram, after_batch);
    self->service_touched();
  }
}

// ---- relays ----

std::optional<size_t> EndpointCore::home() const {
  for (size_t i = 0; i < relays.size(); ++i) {
    if (relays[i]->online()) return i;
  }
  return std::nullopt;
}

detail::RelayEvents EndpointCore::relay_events(size_t index) {
  std::weak_ptr<EndpointCore> weak = weak_from_this();
  detail::RelayEvents events;
  events.online = [weak] {
    if (auto core = weak.lock()) core->ep_signal.notify();
  };
  events.datagram = [weak, index](const EndpointId& from, std::span<const uint8_t> datagram) {
    if (auto core = weak.lock()) {
      core->handle_datagram(datagram, core->labels.local(), core->labels.label_for(index, from), from, now_ns());
    }
  };
  events.batch_done = [weak] {
    if (auto core = weak.lock()) core->service_touched();
  };
  events.lost = [weak, index](const std::string& why) {
    if (auto core = weak.lock()) core->relay_lost(index, why);
  };
  return events;
}

void EndpointCore::relay_lost(size_t index, const std::string& why) {
  if (closed) return;
  ep_signal.notify();  // reach_relay() gives up once every relay has failed; the other waiters look again
  // Connections that run through this relay cannot continue.
  std::vector<std::shared_ptr<ConnState>> affected;
  for (const auto& c : conns.all()) {
    const auto* via = labels.find(c->q->remote());
    if (via && via->first == index) affected.push_back(c);
  }
  for (auto& c : affected) {
    c->q->abandon({CloseInfo::Kind::LocalError, 0, fmt::format("relay connection lost ({})", why)});
    service(c);
  }
}

void EndpointCore::start() {
  if (cfg.relay_mode == RelayMode::Custom) {
    for (size_t i = 0; i < cfg.relays.size(); ++i) {
      relays.push_back(std::make_shared<detail::RelayClient>(ex, cfg.relays[i], key, relay_tls, relay_events(i)));
    }
  }
  asio::co_spawn(ex, receive_loop(shared_from_this()), asio::detached);
  for (auto& relay : relays) relay->start();
}

asio::awaitable<void> EndpointCore::move_to_direct(std::shared_ptr<EndpointCore> self, std::weak_ptr<ConnState> weak,
                                                   std::vector<NetAddr> targets) {
  for (const auto& target : targets) {
    auto c = weak.lock();
    if (!c || c->removed || c->q->is_closed() || self->closed) co_return;
    if (!c->q->migrate(self->udp.local_addr(), target, now_ns())) continue;
    self->service(c);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    asio::steady_timer timer(self->ex, deadline);
    while (c->q->path_result() == detail::QuicConn::PathResult::Pending && !c->removed && !c->q->is_closed() &&
           std::chrono::steady_clock::now() < deadline) {
      using namespace asio::experimental::awaitable_operators;
      boost::system::error_code ec;
      co_await (c->signal.wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    }
    if (c->q->path_result() == detail::QuicConn::PathResult::Succeeded) co_return;
  }
}

// ---- endpoint ----

Endpoint Endpoint::bind(const asio::any_io_executor& ex, EndpointConfig config) {
  Endpoint ep;
  ep.core_ = std::make_shared<EndpointCore>(ex, std::move(config));
  auto& core = *ep.core_;
  core.udp.bind(core.cfg.bind_addr_v4.value_or(udp::endpoint(asio::ip::address_v4::any(), 0)));

  switch (core.cfg.relay_mode) {
    case RelayMode::Disabled: break;
    case RelayMode::Default: core.notes.push_back(kNoPublicRelays); break;
    case RelayMode::Custom: {
      boost::system::error_code ec;
      for (const auto& pem : core.cfg.extra_roots_pem) {
        core.relay_tls->add_certificate_authority(asio::buffer(pem), ec);
        if (ec) fail("adding a trusted root certificate: {}", ec.message());
      }
      core.relay_tls->set_default_verify_paths(ec);
      break;
    }
  }
  core.start();
  return ep;
}

EndpointId Endpoint::id() const { return core_->key.public_key(); }
const SecretKey& Endpoint::secret_key() const { return core_->key; }
const std::vector<std::string>& Endpoint::notes() const { return core_->notes; }
bool Endpoint::is_closed() const { return core_->closed; }

std::vector<udp::endpoint> Endpoint::bound_sockets() const {
  if (!core_->udp.is_open()) return {};
  return {core_->udp.local_endpoint()};
}

std::optional<std::string> Endpoint::home_relay() const {
  if (auto home = core_->home()) return core_->relays[*home]->node().url;
  return std::nullopt;
}

EndpointAddr Endpoint::addr() const {
  EndpointAddr out;
  out.id = id();
  if (auto url = home_relay()) out.relay_urls.push_back(*url);
  if (!core_->udp.is_open()) return out;
  udp::endpoint local = core_->udp.local_endpoint();
  if (!local.address().is_unspecified()) {
    out.ip_addrs.push_back(local);
    return out;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    out.ip_addrs.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), local.port());
  }
  freeifaddrs(list);
  // Non-loopback addresses first: they are the ones other machines can use.
  std::stable_partition(out.ip_addrs.begin(), out.ip_addrs.end(),
                        [](const udp::endpoint& ep) { return !ep.address().is_loopback(); });
  return out;
}

namespace {

// Why `core` has no relays to wait for; nothing when it has.
std::optional<std::string> no_relays(const EndpointCore& core) {
  if (core.cfg.relay_mode == RelayMode::Disabled)
    return "relays are turned off; this endpoint connects over direct addresses only";
  if (core.cfg.relay_mode == RelayMode::Default) return kNoPublicRelays;
  if (core.relays.empty()) return "no relay servers are configured";
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> Endpoint::online() {
  auto core = core_;
  if (auto why = no_relays(*core)) throw Error(*why);
  for (;;) {
    if (core->closed) throw Error("endpoint closed");
    if (core->home()) co_return;
    co_await core->ep_signal.wait();
  }
}

asio::awaitable<void> Endpoint::reach_relay() {
  auto core = core_;
  if (auto why = no_relays(*core)) throw Error(*why);
  for (;;) {
    if (core->closed) throw Error("endpoint closed");
    if (core->home()) co_return;
    std::vector<std::string> failures;
    for (const auto& relay : core->relays)
      if (relay->failure()) failures.push_back(fmt::format("{}: {}", relay->node().url, *relay->failure()));
    if (failures.size() == core->relays.size()) throw Error(fmt::format("{}", fmt::join(failures, "; ")));
    co_await core->ep_signal.wait();
  }
}

void Endpoint::set_alpns(std::vector<std::string> alpns) { core_->alpns = std::move(alpns); }

namespace {

// Whether the peer's application ended the connection: it had taken the connection in, so the
// handshake went through, however soon its close followed.
bool closed_by_peer(const ConnState& c) {
  const auto& info = c.q->close_info();
  return info && info->kind == CloseInfo::Kind::ApplicationClosed;
}

// Waits until `c` is established (true), closed (false) or `deadline` passes (false). A
// connection its peer took in and ended at once counts as established: the caller meets the
// peer's close at its first use of it, as it would had the close come a moment later.
asio::awaitable<bool> wait_established(std::shared_ptr<ConnState> c, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(c->timer.get_executor(), deadline);
  for (;;) {
    if ((c->q->established() && !c->q->is_closed()) || closed_by_peer(*c)) co_return true;
    if (c->q->is_closed() || c->removed) co_return false;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    boost::system::error_code ec;
    co_await (c->signal.wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  }
}

}  // namespace

asio::awaitable<Connection> Endpoint::connect(EndpointAddr addr, std::string alpn, std::vector<std::string> extra) {
  auto core = core_;
  if (core->closed) throw Error("endpoint closed");
  std::vector<std::string> alpns{alpn};
  alpns.insert(alpns.end(), extra.begin(), extra.end());

  struct Candidate {
    NetAddr remote;
    std::string what;
  };
  std::vector<Candidate> candidates;
  for (const auto& ip : addr.ip_addrs) {
    if (ip.address().is_v4()) candidates.push_back({NetAddr::from(ip), socket_addr_text(ip)});
  }
  // The relay to start on: one the peer named, else the home relay.
  std::optional<size_t> via;
  for (const auto& url : addr.relay_urls) {
    for (size_t i = 0; i < core->relays.size() && !via; ++i) {
      if (core->relays[i]->online() && core->relays[i]->node().url == url) via = i;
    }
  }
  if (!via) via = core->home();
  // With a relay at hand, start there (it works whatever the network) and move to a direct
  // address afterwards when one answers.
  std::vector<NetAddr> direct_later;
  if (via) {
    for (const auto& c : candidates) direct_later.push_back(c.remote);
    candidates.clear();
    candidates.push_back({core->labels.label_for(*via, addr.id), "relay " + core->relays[*via]->node().url});
  }
  if (candidates.empty()) {
    Error e(core->relays.empty() ? "no direct address is known and no relay is in use"
                                 : "no direct address is known and no relay is connected");
    e.context(fmt::format("cannot reach {}", addr.id.fmt_short()));
    throw e;
  }

  std::string last_error;
  for (size_t i = 0; i < candidates.size(); ++i) {
    bool more = i + 1 < candidates.size();
    auto c = core->new_state();
    const NetAddr& local = candidates[i].remote.is_v6() ? core->labels.local() : core->udp.local_addr();
    c->q = detail::QuicConn::connect(core->tls(), core->conns.hooks(c.get()), local, candidates[i].remote, addr.id,
                                     alpns, core->settings(candidates[i].remote));
    core->conns.add(c);
    auto handle = std::make_shared<ConnHandle>(c);
    core->service(c);
    auto limit = more ? core->cfg.direct_attempt : core->cfg.handshake_timeout + std::chrono::seconds(1);
    bool ok = co_await wait_established(c, std::chrono::steady_clock::now() + limit);
    if (ok) {
      if (!direct_later.empty() && !c->q->is_closed()) {
        asio::co_spawn(core->ex, EndpointCore::move_to_direct(core, c, std::move(direct_later)), asio::detached);
      }
      co_return Connection(handle);
    }
    if (c->q->close_info()) {
      last_error = c->q->close_info()->text();
    } else {
      last_error = fmt::format("no answer via {}", candidates[i].what);
      c->q->abandon({CloseInfo::Kind::TimedOut, 0, "timed out"});
      core->service(c);
    }
  }
  Error e(last_error);
  e.context(fmt::format("connecting to {}", addr.id.fmt_short()));
  throw e;
}

asio::awaitable<Connection> Endpoint::accept() {
  auto core = core_;
  for (;;) {
    if (core->closed) throw Error("endpoint closed");
    if (!core->incoming.empty()) {
      auto c = core->incoming.front();
      core->incoming.pop_front();
      co_return Connection(std::make_shared<ConnHandle>(c));
    }
    co_await core->ep_signal.wait();
  }
}

asio::awaitable<void> Endpoint::close() {
  auto core = core_;
  if (core->closed) co_return;
  core->closed = true;
  core->incoming.clear();
  for (auto& c : core->conns.all()) {
    c->q->close(0, "");
    core->service(c);
  }
  // Let close frames queued for relays go out.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  for (auto& relay : core->relays) {
    while (relay->online() && relay->has_queued() && std::chrono::steady_clock::now() < until) {
      asio::steady_timer t(core->ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  for (auto& c : core->conns.all()) {
    c->removed = true;
    c->timer.cancel();
    EndpointCore::wake(*c);
  }
  core->conns.clear();
  for (auto& relay : core->relays) relay->stop();
  core->udp.close();
  core->ep_signal.notify();
}

}  // namespace qb::p2p
