// A scripted W3C WebDriver (and Appium) server on loopback, logging every request.
//
//   fake_webdriver [--log FILE] [--max-seconds N] [SCRIPT.json]
//
// The script is {"routes": {"METHOD /path": [REPLY, ...], ...}}; each request takes the next
// REPLY of its route and the last one repeats. Without a script of its own, POST /session opens
// the session "fake-1" and DELETE /session/fake-1 ends it; any other route answers 404 with the
// W3C error "unknown command". A REPLY is {"status": 200, "json": VALUE} or {"body": "raw"},
// or {"file": PATH} (its bytes); "{self}" in a body becomes the server's own address; with "delay_ms": N before answering, "stall": true (never answers), "oversize": N (a 200 body
// of N bytes, sent as it is written), "endless": true (a chunked body that never ends).
// Every request is appended to the log as {"method", "target", "headers": [[n, v]...], "body"}
// before it is answered. The port is printed on the first line of standard output.
#include <iostream>
#include <iterator>

#include "scripted_server.hpp"

namespace {

using namespace qb::fakes;

ScriptedRoutes g_script;
std::string g_log;
std::string g_self;  // "http://127.0.0.1:{port}", put in place of "{self}" in scripted bodies

json scripted_reply(const std::string& route) {
  if (auto reply = g_script.next(route)) return *reply;
  if (route == "POST /session") return {{"json", {{"value", {{"sessionId", "fake-1"}, {"capabilities", json::object()}}}}}};
  if (route == "DELETE /session/fake-1") return {{"json", {{"value", nullptr}}}};
  return {{"status", 404}, {"json", {{"value", {{"error", "unknown command"}, {"message", "no route " + route}}}}}};
}

void answer(tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    log_request(g_log, req);
    json reply = scripted_reply(std::string(req.method_string()) + " " + request_path(req));
    if (reply.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(reply["delay_ms"].get<int>()));
    if (reply.value("stall", false)) {
      std::this_thread::sleep_for(std::chrono::hours(1));
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.value("status", 200)) + " Scripted\r\n" +
                       "content-type: application/json\r\n";
    if (reply.value("endless", false)) {
      asio::write(socket, asio::buffer(head + "transfer-encoding: chunked\r\n\r\n"), ec);
      std::string chunk = "1000\r\n" + std::string(0x1000, ' ') + "\r\n";
      while (!ec) asio::write(socket, asio::buffer(chunk), ec);
      return;
    }
    if (reply.contains("oversize")) {
      size_t size = reply["oversize"].get<size_t>();
      asio::write(socket, asio::buffer(head + "content-length: " + std::to_string(size) + "\r\n\r\n"), ec);
      std::string block(1 << 16, 'x');
      for (size_t sent = 0; sent < size && !ec; sent += block.size())
        asio::write(socket, asio::buffer(block.data(), std::min(block.size(), size - sent)), ec);
      return;
    }
    std::string body = reply.contains("json") ? reply["json"].dump() : reply.value("body", std::string());
    for (size_t at = body.find("{self}"); at != std::string::npos; at = body.find("{self}", at))
      body.replace(at, 6, g_self);
    if (reply.contains("file")) {
      std::ifstream in(reply["file"].get<std::string>(), std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    head += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    asio::write(socket, asio::buffer(head + body), ec);
    if (ec) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path;
  int max_seconds = 300;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--log" && i + 1 < argc) g_log = argv[++i];
    else if (arg == "--max-seconds" && i + 1 < argc) max_seconds = std::atoi(argv[++i]);
    else script_path = arg;
  }
  if (!script_path.empty()) {
    try {
      std::ifstream in(script_path, std::ios::binary);
      g_script.load(json::parse(in));
    } catch (const std::exception& e) {
      std::cerr << "fake_webdriver: bad script: " << e.what() << "\n";
      return 2;
    }
  }
  return run_scripted_server(0, max_seconds, [](unsigned short port) { g_self = "http://127.0.0.1:" + std::to_string(port); },
                             answer);
}
