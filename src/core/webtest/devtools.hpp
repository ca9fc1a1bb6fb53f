// A connection to the DevTools endpoint of a whole local Chrome (its browser target), for what
// only the browser target does: browser contexts, their targets, the command line the browser
// was started with. chromedriver's own DevTools road reaches one page only.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/json/json.hpp"

namespace qb::core::webtest {

inline constexpr std::chrono::seconds kDevToolsCallLimit{30};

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::core::webtest
