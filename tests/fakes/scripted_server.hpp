// What the scripted HTTP fakes on loopback share: replies taken from a script per route (the
// last one repeats), every request logged as one JSON line before it is answered, and the
// server itself: port on the first line of standard output, a thread per connection, and an
// exit by itself after a time so that nothing outlives a test.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qb::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

class ScriptedRoutes {
 public:
  // {"routes": {ROUTE: [REPLY, ...]}}; a script without routes scripts nothing.
  void load(const json& script) {
    const json routes = script.value("routes", json::object());
    std::lock_guard lock(mutex_);
    for (const auto& [route, replies] : routes.items()) routes_[route] = std::deque<json>(replies.begin(), replies.end());
  }
  // The next reply of the route, or nothing when it has none.
  std::optional<json> next(const std::string& route) {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(route);
    if (it == routes_.end() || it->second.empty()) return std::nullopt;
    json reply = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<json>> routes_;
};

// Appends {"method", "target", "headers": [[name, value], ...], "body"} to `path` ("" logs nothing).
inline void log_request(const std::string& path, const http::request<http::string_body>& req) {
  static std::mutex mutex;
  if (path.empty()) return;
  json headers = json::array();
  for (const auto& field : req) headers.push_back({std::string(field.name_string()), std::string(field.value())});
  json line = {{"method", std::string(req.method_string())},
               {"target", std::string(req.target())},
               {"headers", headers},
               {"body", req.body()}};
  std::lock_guard lock(mutex);
  std::ofstream(path, std::ios::app | std::ios::binary) << line.dump(-1, ' ', false, json::error_handler_t::replace)
                                                        << "\n";
}

// The request's path without its query.
inline std::string request_path(const http::request<http::string_body>& req) {
  std::string target(req.target());
  return target.substr(0, target.find('?'));
}

// Listens on 127.0.0.1:`port` (0: any), tells `on_port` and prints the port, then answers each
// connection on a thread of its own with `serve`; exits the process after `max_seconds`.
inline int run_scripted_server(unsigned short port, int max_seconds, const std::function<void(unsigned short)>& on_port,
                               void (*serve)(tcp::socket)) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const unsigned short bound = acceptor.local_endpoint().port();
  if (on_port) on_port(bound);
  std::printf("%u\n", unsigned(bound));
  std::fflush(stdout);
  std::thread([max_seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(max_seconds));
    std::_Exit(0);
  }).detach();
  for (;;) {
    tcp::socket socket(io);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (!ec) std::thread(serve, std::move(socket)).detach();
  }
}

}  // namespace qb::fakes
