// Network namespaces made by a test with `ip`: each name carries a tag of this process so that
// suites running at once do not meet, and everything made is removed (with its links) at the end.
// Making them needs root or CAP_SYS_ADMIN; tests skip when the first one cannot be made.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.hpp"

namespace qb::testing {

class NetNamespaces {
 public:
  NetNamespaces() : tag_(std::to_string(::getpid() % 100000)) {}
  ~NetNamespaces() {
    for (const auto& n : names_) run_ip({"netns", "del", n});
  }
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // Appended to every name made here (namespaces and interfaces alike).
  const std::string& tag() const { return tag_; }

  // Tries the first namespace: its full name, or nothing with ip's message in `why` when this
  // process may not make namespaces.
  std::optional<std::string> try_add(const std::string& name, std::string& why) {
    std::string full = name + tag_;
    if (!run_ip({"netns", "add", full}, &why)) return std::nullopt;
    names_.push_back(full);
    ip_in(full, {"link", "set", "lo", "up"});
    return full;
  }

  // Makes the namespace `name` + tag with its loopback up; gives its full name.
  std::string add(const std::string& name) {
    std::string why;
    auto full = try_add(name, why);
    if (!full) throw std::runtime_error("ip netns add " + name + tag_ + ": " + why);
    return *full;
  }

  // A veth pair: `ifname` + tag in `ns` with `addr` (CIDR), its peer `peer_ifname` + tag in
  // `peer_ns` with `peer_addr` unless that is empty; both up. Gives the peer's full name.
  std::string veth(const std::string& ns, const std::string& ifname, const std::string& addr, const std::string& peer_ns,
                   const std::string& peer_ifname, const std::string& peer_addr = "") {
    const std::string here = ifname + tag_, there = peer_ifname + tag_;
    ip_in(ns, {"link", "add", here, "type", "veth", "peer", "name", there, "netns", peer_ns});
    ip_in(ns, {"addr", "add", addr, "dev", here});
    if (!peer_addr.empty()) ip_in(peer_ns, {"addr", "add", peer_addr, "dev", there});
    ip_in(ns, {"link", "set", here, "up"});
    ip_in(peer_ns, {"link", "set", there, "up"});
    return there;
  }

  // One side of an isolated bridge: the device's namespace, its interface, the bridge's port
  // for it and the device's address (CIDR).
  struct Spoke {
    std::string ns, ifname, port, addr;
  };
  // A bridge `bridge` + tag in `hub` with `hub_addr` (CIDR), and a veth from each spoke with its
  // bridge port isolated: each spoke reaches the hub and no other spoke. False, with ip's message
  // in `why`, when bridge ports cannot be isolated here.
  bool isolated_bridge(const std::string& hub, const std::string& bridge, const std::string& hub_addr,
                       const std::vector<Spoke>& spokes, std::string& why) {
    const std::string full = bridge + tag_;
    ip_in(hub, {"link", "add", full, "type", "bridge"});
    ip_in(hub, {"addr", "add", hub_addr, "dev", full});
    ip_in(hub, {"link", "set", full, "up"});
    for (const Spoke& s : spokes) {
      const std::string port = veth(s.ns, s.ifname, s.addr, hub, s.port);
      ip_in(hub, {"link", "set", port, "master", full});
      if (!run_ip({"-n", hub, "link", "set", "dev", port, "type", "bridge_slave", "isolated", "on"}, &why)) return false;
    }
    return true;
  }

  // `ip -n ns args…`; throws with ip's message when it fails.
  void ip_in(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", ns});
    std::string why;
    if (!run_ip(args, &why)) {
      std::string line;
      for (const auto& a : args) line += " " + a;
      throw std::runtime_error("ip" + line + ": " + why);
    }
  }

  // The start of a command line that runs a program inside `ns`.
  static std::vector<std::string> exec_in(const std::string& ns) { return {"ip", "netns", "exec", ns}; }

  // Runs `ip args…` (10 s at most); false, with its standard error in `why`, when it fails.
  static bool run_ip(const std::vector<std::string>& args, std::string* why = nullptr) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.timeout_seconds = 10;
    auto r = run_process(argv, options);
    if (why) *why = r.err;
    return r.status == 0;
  }

 private:
  std::string tag_;
  std::vector<std::string> names_;
};

// Runs `body` on a thread that `enter` has moved into a network namespace; everything it starts,
// threads and child processes alike, shares that namespace. False when `enter` failed.
inline bool on_network_thread(const std::function<bool()>& enter, const std::function<void()>& body) {
  bool entered = false;
  std::exception_ptr failure;
  std::thread([&] {
    entered = enter();
    if (!entered) return;
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  return entered;
}

// Runs `body` in a network namespace of its own (loopback up). False when namespaces cannot be
// made.
inline bool in_own_network(const std::function<void()>& body) {
  return on_network_thread(
      [] { return ::unshare(CLONE_NEWNET) == 0 && run_process({"ip", "link", "set", "lo", "up"}).status == 0; }, body);
}

// Runs `body` in the namespace that `ip netns` knows as `ns`; throws when it cannot be entered.
inline void in_named_network(const std::string& ns, const std::function<void()>& body) {
  const bool entered = on_network_thread(
      [&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool in = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        return in;
      },
      body);
  if (!entered) throw std::runtime_error("cannot enter the network namespace " + ns);
}

}  // namespace qb::testing
