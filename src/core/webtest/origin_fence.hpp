// The fence around a test the model writes: a web proxy on loopback through which a browser
// context sends all its traffic, and which lets only the requests of one web origin through.
// Plain requests are judged one by one by their absolute URL (a browser sends requests for
// several sites down one proxy connection), tunnels (https, WebSockets) by the host and port
// they ask for; everything else is refused before it leaves the machine and kept for the run to
// report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qb::core::webtest {

// What the fence makes of one request head: let it through to `host`:`port`, answer it as the
// probe, or refuse it (`refused` names what the page asked for).
struct FenceVerdict {
  enum class Kind { pass, probe, refuse };
  Kind kind = Kind::refuse;
  std::string host;  // as the URL parser writes it, IPv6 in brackets
  uint16_t port = 0;
  std::string target;   // a plain request's target in origin form ("/a?b")
  std::string refused;  // "http://…" of a plain request, "a connection to {host}:{port}" of a tunnel
};

// The rule of a fence around `origin` (an http or https origin as web_origin writes it; any
// other text lets nothing through), whose probe host is `probe_host`. CONNECT passes for the
// origin's host and port (https of an https origin, WebSockets of either); any other method
// passes for an absolute http URL of the origin.
FenceVerdict judge_request(std::string_view origin, std::string_view probe_host, std::string_view method,
                           std::string_view target);

class OriginFence {
 public:
  // Serves on 127.0.0.1, on a port the system picks, from a thread of its own, by
  // judge_request's rule for `origin`. Throws when no socket can be had.
  explicit OriginFence(std::string_view origin);
  // Closes every connection and stops serving.
  ~OriginFence();
  OriginFence(const OriginFence&) = delete;
  OriginFence& operator=(const OriginFence&) = delete;

  // "http://127.0.0.1:{port}", for the browser's proxy setting.
  std::string proxy_url() const;
  // An address of no site that the fence answers itself: a browser that loads it goes through
  // the fence.
  std::string probe_url() const;
  bool probed() const;
  // What was refused since the last call, oldest first (FenceVerdict::refused).
  std::vector<std::string> take_refused();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qb::core::webtest
