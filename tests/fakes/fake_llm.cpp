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
#include <iostream>
#include <iterator>
#include <sstream>

#include "scripted_server.hpp"

namespace {

using namespace qb::fakes;

ScriptedRoutes g_routes;
std::string g_log_path;

json next_reply(const std::string& path) {
  if (auto reply = g_routes.next(path)) return *reply;
  return json{{"status", 404}, {"json", {{"error", "no scripted reply for " + path}}}};
}

void serve(tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    log_request(g_log_path, req);
    json reply = next_reply(request_path(req));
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
  g_routes.load(script);
  return run_scripted_server(port, max_seconds, nullptr, serve);
}
