// A stand-in for the browser extension's side of the secure link, over our own peer-to-peer
// endpoint: it serves `quillbarrow/browser/1`, prints its connection code ("qbb1.…", naming the
// relay it uses) on the first line of standard output, and answers the link's requests.
//
//   fake_browser_link --relay URL [--answer MODE] [--chrome] [--log FILE] [--name NAME]
//
// "hello" is answered with the name when the token matches (else an error). "test_start" by
// MODE: allow (default), deny, closed (the Allow page closed), wrong-nonce, version-1.0,
// silence (no answer), other (type "goodbye"). "test_call" actions: with --chrome, "navigate",
// "screenshot", "cdp" and "info" run in a headless chromium through chromedriver, and a tab that
// has gone answers "detached: tab_closed"; without it they answer {}. "progress" and "detach"
// answer null. Every request is appended to the log as one JSON line before it is answered.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

#include "core/config.hpp"
#include "core/webtest/capabilities.hpp"
#include "core/webtest/chrome.hpp"
#include "core/webtest/driver.hpp"
#include "core/webtest/page.hpp"
#include "core/webtest/webdriver.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/framing.hpp"
#include "platform/error.hpp"
#include "platform/text/base64.hpp"

namespace asio = boost::asio;
using qb::Json;

namespace {

constexpr const char* kToken = "fake-token";

struct Options {
  std::string relay;
  std::string answer = "allow";
  bool chrome = false;
  std::string log;
  std::string name = "Fake Chrome";
};

Options g_options;
std::mutex g_log_lock;
std::optional<qb::core::webtest::LocalDriver> g_driver;
std::optional<qb::core::webtest::WdSession> g_session;

void log_request(const Json& request) {
  if (g_options.log.empty()) return;
  std::lock_guard guard(g_log_lock);
  std::ofstream(g_options.log, std::ios::app) << request.dump() << "\n";
}

// What a browser action gives, run in chromium; throws the text the extension would send.
Json run_action(const std::string& action, const Json& args) {
  using namespace qb::core::webtest;
  if (!g_session) return Json::object();
  try {
    if (action == "navigate") return cdp_execute(*g_session, "Page.navigate", {{"url", args.at("url")}});
    if (action == "screenshot") return cdp_execute(*g_session, "Page.captureScreenshot", {{"format", "png"}});
    if (action == "cdp") return cdp_execute(*g_session, args.at("method").get<std::string>(), args.value("params", Json::object()));
    if (action == "info") {
      Json info = cdp_execute(*g_session, "Runtime.evaluate",
                              {{"expression", "({url: location.href, title: document.title})"}, {"returnByValue", true}});
      return info["result"]["value"];
    }
  } catch (const std::exception& e) {
    std::string text = qb::chain_text(e);
    if (text.find("no such window") != std::string::npos || text.find("target window already closed") != std::string::npos ||
        text.find("invalid session id") != std::string::npos) {
      throw qb::Error("detached: tab_closed");
    }
    throw;
  }
  throw qb::Error("unknown action " + action);
}

asio::awaitable<void> write_frame(qb::p2p::BiStream& stream, const Json& frame) {
  std::string body = frame.dump();
  std::vector<uint8_t> bytes{uint8_t(body.size() >> 24), uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
                             uint8_t(body.size())};
  bytes.insert(bytes.end(), body.begin(), body.end());
  co_await stream.write_all(bytes);
}

asio::awaitable<void> serve_link(qb::p2p::Connection connection, asio::thread_pool& pool) {
  qb::p2p::BiStream stream = co_await connection.accept_bi();
  for (;;) {
    std::optional<uint32_t> length = co_await qb::p2p::read_frame_length(stream);
    if (!length) co_return;
    std::vector<uint8_t> body = co_await qb::p2p::read_frame_body(stream, *length);
    Json request = Json::parse(body.begin(), body.end());
    log_request(request);
    const std::string name = request.value("name", "");
    const Json& args = request["args"];
    Json reply = {{"id", request["id"]}, {"ok", true}};
    if (name == "hello") {
      if (args.value("token", "") != kToken) {
        reply = {{"id", request["id"]}, {"ok", false}, {"error", "wrong token"}};
      } else {
        reply["value"] = {{"name", g_options.name}};
      }
    } else if (name == "test_start") {
      const std::string& mode = g_options.answer;
      if (mode == "silence") continue;
      Json value = {{"nonce", args.value("nonce", "")}, {"version", 1}, {"type", "hello"}, {"tab", 7},
                    {"url", "about:blank"}};
      if (mode == "deny") value["type"] = "denied";
      if (mode == "closed") value = {{"nonce", args.value("nonce", "")}, {"version", 1}, {"type", "denied"}, {"why", "page_closed"}};
      if (mode == "wrong-nonce") value["nonce"] = "not-the-nonce";
      if (mode == "version-1.0") value["version"] = 1.0;
      if (mode == "other") value["type"] = "goodbye";
      reply["value"] = value;
    } else if (name == "test_call") {
      const std::string action = args.value("action", "");
      if (action == "progress" || action == "detach") {
        reply["value"] = nullptr;
      } else {
        // Chromium's calls block; they run beside the link so other requests keep flowing.
        Json action_args = args.value("args", Json::object());
        auto work = [action, action_args]() -> asio::awaitable<Json> { co_return run_action(action, action_args); };
        try {
          reply["value"] = co_await asio::co_spawn(pool, work(), asio::use_awaitable);
        } catch (const std::exception& e) {
          reply = {{"id", request["id"]}, {"ok", false}, {"error", qb::chain_text(e)}};
        }
      }
    }
    co_await write_frame(stream, reply);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--relay") g_options.relay = value();
    else if (arg == "--answer") g_options.answer = value();
    else if (arg == "--chrome") g_options.chrome = true;
    else if (arg == "--log") g_options.log = value();
    else if (arg == "--name") g_options.name = value();
  }
  try {
    using namespace qb::core::webtest;
    if (g_options.chrome) {
      auto chromedriver = find_on_path("chromedriver");
      if (!chromedriver) throw qb::Error("chromedriver is not installed");
      g_driver = start_chromedriver_at(*chromedriver);
      Json caps = chrome_capabilities(qb::core::TestConfig{}, "chrome", false, false);
      for (const char* flag : {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                               "--no-first-run", "--window-size=800,600"})
        caps["goog:chromeOptions"]["args"].push_back(flag);
      g_session = new_webdriver_session(caps, g_driver->url);
    }
    asio::io_context io(1);
    asio::thread_pool pool(2);
    qb::p2p::EndpointConfig config;
    config.relay_mode = qb::p2p::RelayMode::Custom;
    config.relays = {{g_options.relay, std::nullopt}};
    qb::p2p::Endpoint endpoint = qb::p2p::Endpoint::bind(io.get_executor(), config);
    endpoint.set_alpns({"quillbarrow/browser/1"});
    auto start = [&]() -> asio::awaitable<void> {
      co_await endpoint.online();
      Json code = {{"addr", qb::p2p::to_json(endpoint.addr())}, {"token", kToken}, {"name", g_options.name}};
      std::cout << "qbb1." << qb::base64url_encode(code.dump()) << std::endl;
      for (;;) {
        qb::p2p::Connection connection = co_await endpoint.accept();
        asio::co_spawn(io, serve_link(connection, pool), asio::detached);
      }
    };
    asio::co_spawn(io, start(), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::cerr << "fake_browser_link: " << qb::chain_text(x) << "\n";
        std::exit(1);
      }
    });
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](auto, int) { io.stop(); });
    io.run();
    pool.join();
    if (g_session) {
      try {
        end_session(*g_session);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "fake_browser_link: " << qb::chain_text(e) << "\n";
    return 1;
  }
  return 0;
}
