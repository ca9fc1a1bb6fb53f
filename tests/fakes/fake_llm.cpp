// A stand-in for the model servers on loopback: the Claude Messages route (/v1/messages) and the
// Ollama chat and tags routes (/api/chat, /api/tags), answering from a script.
//
//   fake_llm [--log FILE] [--port N] [--max-seconds N] [SCRIPT.json]
//
// The script (the file, or standard input when no file is named) is a JSON object:
//   {"routes": {"/v1/messages": [REPLY, ...], "/api/chat": [...], "/api/tags": [...]}}
// Each request to a path takes the next REPLY of its list; the last one repeats. A REPLY is
//   {"status": 200, "headers": {"retry-after": "7"}, "body": "raw text"} or "json": VALUE
//   in place of "body"; "delay_ms": N waits before answering (a slow server); "truncate": true
//   announces more body than is sent and closes (a body that cannot be read); "close": true
//   closes without any answer.
// A path without a script gets 404. Every request is appended to the log as one JSON line
// {"method", "target", "headers": [[name, value], ...], "body"} before it is answered.
// The port is printed on the first line of standard output. The server stops by itself after
// --max-seconds (default 300).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

std::mutex g_mutex;
std::map<std::string, std::deque<json>> g_routes;
std::string g_log_path;

json next_reply(const std::string& path) {
  std::lock_guard lock(g_mutex);
  auto it = g_routes.find(path);
  if (it == g_routes.end() || it->second.empty())
    return json{{"status", 404}, {"json", {{"error", "no scripted reply for " + path}}}};
  json reply = it->second.front();
  if (it->second.size() > 1) it->second.pop_front();
  return reply;
}

void log_request(const http::request<http::string_body>& req) {
  if (g_log_path.empty()) return;
  json headers = json::array();
  for (const auto& field : req) headers.push_back({std::string(field.name_string()), std::string(field.value())});
  json line = {{"method", std::string(req.method_string())},
               {"target", std::string(req.target())},
               {"headers", headers},
               {"body", req.body()}};
  std::lock_guard lock(g_mutex);
  std::ofstream out(g_log_path, std::ios::app | std::ios::binary);
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

void serve(tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    log_request(req);
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    json reply = next_reply(path);
    if (reply.contains("delay_ms"))
      std::this_thread::sleep_for(std::chrono::milliseconds(reply["delay_ms"].get<int64_t>()));
    if (reply.value("close", false)) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    std::string body;
    if (reply.contains("json")) {
      body = reply["json"].dump();
    } else if (reply.contains("body")) {
      body = reply["body"].get<std::string>();
    }
    int status = reply.value("status", 200);
    std::ostringstream head;
    head << "HTTP/1.1 " << status << " Scripted\r\n";
    bool has_type = false;
    if (reply.contains("headers")) {
      for (const auto& [name, value] : reply["headers"].items()) {
        head << name << ": " << value.get<std::string>() << "\r\n";
        if (beast::iequals(name, "content-type")) has_type = true;
      }
    }
    if (!has_type) head << "content-type: application/json\r\n";
    bool truncate = reply.value("truncate", false);
    head << "content-length: " << body.size() + (truncate ? 100 : 0) << "\r\n";
    head << "connection: " << (truncate ? "close" : "keep-alive") << "\r\n\r\n";
    std::string out = head.str() + body;
    asio::write(socket, asio::buffer(out), ec);
    if (ec || truncate) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path;
  unsigned short port = 0;
  int max_seconds = 300;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--log" && i + 1 < argc) {
      g_log_path = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else if (arg == "--max-seconds" && i + 1 < argc) {
      max_seconds = std::atoi(argv[++i]);
    } else {
      script_path = arg;
    }
  }
  json script;
  try {
    if (script_path.empty()) {
      std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      script = text.empty() ? json::object() : json::parse(text);
    } else {
      std::ifstream in(script_path, std::ios::binary);
      if (!in) {
        std::cerr << "fake_llm: cannot read " << script_path << "\n";
        return 2;
      }
      script = json::parse(in);
    }
  } catch (const std::exception& e) {
    std::cerr << "fake_llm: bad script: " << e.what() << "\n";
    return 2;
  }
  if (script.contains("routes")) {
    for (const auto& [path, replies] : script["routes"].items())
      g_routes[path] = std::deque<json>(replies.begin(), replies.end());
  }

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  std::thread([max_seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(max_seconds));
    std::_Exit(0);
  }).detach();

  for (;;) {
    tcp::socket socket(io);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve, std::move(socket)).detach();
  }
}
