// A connection to the DevTools endpoint of a whole local Chrome (its browser target), for what
// only the browser target does: browser contexts, their targets, the command line the browser
// was started with. chromedriver's own DevTools road reaches one page only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace qb::core::webtest {

inline constexpr std::chrono::seconds kDevToolsCallLimit{30};
inline constexpr size_t kKeptEvents = 1024;

class DevToolsBrowser {
 public:
  // `address` is "host:port" of Chrome's remote debugging endpoint (chromedriver's
  // debuggerAddress). Reads the browser target's WebSocket address from "/json/version" and
  // connects to it. Errors: "Chrome's DevTools at {address} didn't answer" over the cause.
  explicit DevToolsBrowser(std::string_view address);
  ~DevToolsBrowser();
  DevToolsBrowser(const DevToolsBrowser&) = delete;
  DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

  // Sends one command and returns its result, passing over the events and replies that come
  // before it. An error reply: "{method}: {message}"; no reply within kDevToolsCallLimit: "Chrome
  // didn't answer {method} within {} s", after which the connection is closed and every later
  // call fails with "the DevTools connection is closed".
  Json call(std::string_view method, const Json& params = Json::object());
  // The same in the session `session` of an attached target (Target.attachToTarget with
  // "flatten"), whose events come on this connection too.
  Json call_in(std::string_view session, std::string_view method, const Json& params = Json::object());

  // From now on, the events that `keep` holds for are kept as they pass (at most kKeptEvents
  // between two take_events; those beyond are dropped).
  void keep_events(std::function<bool(const Json& event)> keep);
  // The events kept since the last call, oldest first, up to those that Chrome sent before it
  // answered a command sent now. Errors: call's.
  std::vector<Json> take_events();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::core::webtest
