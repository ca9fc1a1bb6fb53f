/*
 * Serves a small HTTP API and, if asked, a folder of static files on the loopback address. One
 * thread accepts and hands each connection to a detached thread, which loops over its requests:
 * the head is judged first, then the body is read, then the API or the static files answer. These
 * threads share one state with the token, the LLM client, the store pool and the planning lock.
 * The token joins both halves: it is written into index.html when that is served, and API calls
 * must send it back in a header.
 */
#include "cli/serve.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/commands/output.hpp"
#include "cli/commands/store_and_llm.hpp"
#include "core/api/call_api.hpp"
#include "core/data_dir.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::cli {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxBody = 2 * 1024 * 1024;
constexpr int kMaxConnections = 256;
// index.html must hold this text byte for byte, or no token is filled in.
constexpr std::string_view kPlaceholder = R"(<meta name="qb-token" content="">)";

// Store connections for the requests: one per call in flight, reused afterwards. Each call has
// its connection to itself, and no lock is held across a model call, so listings answer while a
// plan is being made; SQLite (WAL, busy timeout) orders the writes.
class StorePool {
 public:
  explicit StorePool(fs::path path) : path_(std::move(path)) { idle_.push_back(open()); }

  // Holds a connection for one call and returns it on leaving scope, also after an exception. It
  // can be neither moved nor copied, given its destructor and unique_ptr, so take builds it right
  // in the return statement. It must not outlive its pool.
  struct Lease {
    StorePool* pool;
    std::unique_ptr<core::store::Store> store;
    ~Lease() {
      // A connection left inside a transaction (it should never be) is not reused.
      if (store && !store->in_transaction()) pool->give_back(std::move(store));
    }
  };

  Lease take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return Lease{this, std::move(s)};
      }
    }
    // Opened after the mutex is released, so a slow open doesn't hold up other threads. With one
    // idle connection and three calls at once, two are opened here and all three stay for reuse.
    return Lease{this, open()};
  }

 private:
  std::unique_ptr<core::store::Store> open() { return std::make_unique<core::store::Store>(core::store::Store::open(path_)); }
  void give_back(std::unique_ptr<core::store::Store> s) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(s));
  }
  fs::path path_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<core::store::Store>> idle_;
};

}  // namespace

struct ServeState {
  ServeState(fs::path store_path, core::llm::Llm l, std::optional<fs::path> dir)
      : static_dir(std::move(dir)), llm(std::move(l)), stores(std::move(store_path)) {}
  // Set once before a connection thread starts, then only read, so it needs no lock.
  std::string token;
  std::optional<fs::path> static_dir;
  core::llm::Llm llm;
  StorePool stores;
  // plan_goal calls run one at a time, so two plans of one goal cannot both pass the "already
  // has tasks" check; other calls never wait for them.
  std::mutex planning;
  // Connections being served; past kMaxConnections new ones are closed at once, so a local
  // client cannot make the server start threads without bound.
  std::atomic<int> connections{0};
};

// The acceptor is built from io, so io is declared first and, being destroyed last, outlives it.
// Connection threads hold a share too, since their sockets also belong to io.
struct ApiServer::Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Reply {
  http::status status = http::status::ok;
  std::string content_type;
  std::string body;
  bool no_store = false;
  bool allow_post = false;
  bool close = false;
};

Reply text_reply(http::status status, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Reply empty_reply(http::status status) {
  Reply r;
  r.status = status;
  return r;
}

Reply json_reply(http::status status, const nlohmann::json& value) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = value.dump();
  return r;
}

std::string error_text(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->chain_text();
  return e.what();
}

// Decides by the Host header, not by the peer: a page opened under another name that resolves to
// this machine also connects locally, but is refused. The port is cut off, so localhost:8080
// passes; a missing header, an upper-case name or an IPv6 literal doesn't.
bool is_local_host(const Request& req) {
  auto it = req.find(http::field::host);
  std::string_view host;
  if (it != req.end()) host = std::string_view(it->value().data(), it->value().size());
  for (char c : host)
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) host = {};
  host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

bool token_matches(const Request& req, const std::string& token) {
  auto it = req.find("x-qb-token");
  if (it == req.end()) return false;
  std::string_view given(it->value().data(), it->value().size());
  if (given.size() != token.size()) return false;
  // Differences are gathered over the full length with no early exit, so the time taken doesn't
  // tell how many leading characters were right.
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

// Parameters and case are ignored: Application/JSON; charset=utf-8 counts as application/json. A
// +json suffix needs something before it, so application/problem+json passes and
// application/+json, whose subtype is exactly five characters, doesn't.
bool is_json_content_type(const Request& req) {
  auto it = req.find(http::field::content_type);
  if (it == req.end()) return false;
  std::string v(it->value().data(), it->value().size());
  v = v.substr(0, v.find(';'));
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  v = trim(v);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto slash = v.find('/');
  if (slash == std::string::npos) return false;
  std::string type = v.substr(0, slash), sub = v.substr(slash + 1);
  if (type != "application" || sub.empty()) return false;
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

// Turns %XX into bytes: plan%5Fgoal gives plan_goal, while a plus sign stays a plus. Nothing is
// returned for a cut or non-hex escape, or when the decoded bytes aren't UTF-8.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  if (!is_utf8(out)) return std::nullopt;
  return out;
}

// The name of an /api/{name} route: exactly one non-empty segment after "/api/".
std::optional<std::string_view> api_segment(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return rest;
}

nlohmann::json dispatch_api(ServeState& st, const std::string& name, const nlohmann::json& args) {
  if (name.size() >= 5 && name.starts_with("sync_")) fail("sync is not running");
  std::unique_lock<std::mutex> planning(st.planning, std::defer_lock);
  // Locked before the lease is taken, so a plan waiting its turn holds no store connection. On
  // leaving, the connection goes back first and the lock is released after it.
  if (name == "plan_goal") planning.lock();
  StorePool::Lease lease = st.stores.take();
  return core::api::call_api(*lease.store, st.llm, name, args);
}

// An unreadable body or a wrong token or host shows in the HTTP status. A failure of the call
// itself is sent as 200 with ok false and the error text, so the page can tell the two apart.
Reply handle_api(ServeState& st, const std::string& name, const Request& req) {
  nlohmann::json args;
  try {
    args = parse_json_strict(req.body());
  } catch (const std::exception& e) {
    return text_reply(http::status::bad_request, "Failed to parse the request body as JSON: " + error_text(e));
  }
  if (!token_matches(req, st.token) || !is_local_host(req))
    return json_reply(http::status::forbidden, {{"ok", false}, {"error", "forbidden"}});
  try {
    // The value is dumped inside the try as well, so text that isn't UTF-8, on which dump throws,
    // becomes an error answer too.
    return json_reply(http::status::ok, {{"ok", true}, {"value", dispatch_api(st, name, args)}});
  } catch (const std::exception& e) {
    return json_reply(http::status::ok, {{"ok", false}, {"error", error_text(e)}});
  }
}

std::string_view content_type_for(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  // The last dot counts, so app.min.js is js; a name that only starts with a dot, such as .json,
  // has no extension.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

Reply serve_static(const ServeState& st, const Request& req) {
  if (!is_local_host(req)) return empty_reply(http::status::forbidden);
  if (!st.static_dir) return text_reply(http::status::not_found, "qb serve was started without --static");
  std::string_view path(req.target().data(), req.target().size());
  path = path.substr(0, path.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.front() == '\\') return empty_reply(http::status::bad_request);
  fs::path rel;
  bool first = true;
  size_t start = 0;
  // Splits at both kinds of slash and rebuilds the path from plain names: assets//./app.js gives
  // assets/app.js. A .. part is refused, or the path could climb out of static_dir. Percent
  // escapes aren't decoded, so %2e%2e is just an odd name.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "..") return empty_reply(http::status::bad_request);
    if (part == ".") {
      if (first) return empty_reply(http::status::bad_request);
      continue;
    }
    first = false;
    rel /= fs::path(std::string(part));
  }
  fs::path file = *st.static_dir / rel;
  std::error_code ec;
  if (rel.empty() || !fs::is_regular_file(file, ec)) file = *st.static_dir / "index.html";
  std::optional<std::string> bytes;
  try {
    if (fs::is_regular_file(file, ec)) bytes = read_file(file);
  } catch (const std::exception&) {
  }
  if (!bytes) return empty_reply(http::status::not_found);
  Reply r;
  r.content_type = std::string(content_type_for(file));
  // The token is new at each server start, so a cached page would carry a dead one; no_store
  // prevents that. A direct request for index.html and the fallback both come through here.
  if (file.filename() == "index.html") {
    std::string page = utf8_lossy(*bytes);
    const std::string filled = fmt::format(R"(<meta name="qb-token" content="{}">)", st.token);
    for (size_t at = page.find(kPlaceholder); at != std::string::npos; at = page.find(kPlaceholder, at + filled.size()))
      page.replace(at, kPlaceholder.size(), filled);
    r.body = std::move(page);
    r.no_store = true;
  } else {
    r.body = std::move(*bytes);
  }
  return r;
}

void set_receive_timeout(tcp::socket& sock, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void write_reply(tcp::socket& sock, const Reply& r, unsigned version, bool keep_alive, boost::beast::error_code& ec,
                 bool head_only = false) {
  Response res{r.status, version};
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  if (r.no_store) res.set(http::field::cache_control, "no-store");
  if (r.allow_post) res.set(http::field::allow, "POST");
  res.body() = r.body;
  res.keep_alive(keep_alive && !r.close);
  // Sets Content-Length from the body, so it has to run before the body of a HEAD reply is
  // cleared.
  res.prepare_payload();
  if (head_only) res.body().clear();  // a reply to HEAD names the length but carries no body
  http::write(sock, res, ec);
}

// After a reply sent before the whole request was read: stop sending and read what the client
// still sends (bounded), so it sees the reply rather than a reset connection.
void drain_and_close(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  set_receive_timeout(sock, 2);
  char buf[65536];
  size_t total = 0;
  while (total < 16 * kMaxBody) {
    size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    total += n;
  }
  sock.close(ec);
}

// Serves one connection until the client closes it, keep-alive ends or something fails. Checks
// that need only the head run before the body is read; a rejection at that point closes the
// connection, because the unread body would otherwise be taken for the next request.
void serve_connection(const std::shared_ptr<ServeState>& st, tcp::socket sock) {
  set_receive_timeout(sock, 120);
  // Lives across requests: a read may already bring in the start of the next one, which a buffer
  // per request would lose.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    // No limit while the head is read: with one set, the parser would refuse a large
    // Content-Length right there, and the client would get 400 instead of the 413 below.
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    http::read_header(sock, buffer, parser, ec);
    if (ec) {
      // end_of_stream means the client closed between two requests, so there is nothing to answer.
      if (ec != http::error::end_of_stream) {
        Reply bad = empty_reply(http::status::bad_request);
        bad.close = true;
        write_reply(sock, bad, 11, false, ec);
      }
      return drain_and_close(sock);
    }
    const Request& head = parser.get();
    const unsigned version = head.version();
    const bool keep_alive = head.keep_alive();
    std::string_view target(head.target().data(), head.target().size());
    const std::string_view path = target.substr(0, target.find('?'));

    std::optional<std::string> api_name;
    Reply early;
    bool rejected = false;
    if (auto segment = api_segment(path)) {
      if (head.method() != http::verb::post) {
        early = empty_reply(http::status::method_not_allowed);
        early.allow_post = true;
        rejected = true;
      } else if (auto decoded = percent_decode(*segment); !decoded) {
        early = text_reply(http::status::bad_request, "Invalid URL: the path parameter is not valid UTF-8 text");
        rejected = true;
      } else if (!is_json_content_type(head)) {
        early = text_reply(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
        rejected = true;
      } else {
        api_name = std::move(*decoded);
      }
    }
    if (rejected) {
      early.close = true;
      write_reply(sock, early, version, false, ec);
      return drain_and_close(sock);
    }

    parser.body_limit(kMaxBody);
    // A client that sent this header holds its body back until told to go on. Coming after the
    // checks above, the go-ahead isn't given to a request they rejected.
    if (head[http::field::expect] == "100-continue") {
      http::response<http::empty_body> cont{http::status::continue_, version};
      http::write(sock, cont, ec);
      if (ec) return;
    }
    // The limit was set after the head was parsed, so a declared length has to be compared by
    // hand. A chunked body declares none and runs into the parser's limit while it is read.
    const bool too_long = parser.content_length() && *parser.content_length() > kMaxBody;
    if (!too_long) http::read(sock, buffer, parser, ec);
    if (too_long || ec == http::error::body_limit || (!ec && parser.get().body().size() > kMaxBody)) {
      Reply too_big = text_reply(http::status::payload_too_large,
                                 "Failed to buffer the request body: length limit exceeded");
      too_big.close = true;
      write_reply(sock, too_big, version, false, ec);
      return drain_and_close(sock);
    }
    if (ec) return;
    const Request& req = parser.get();
    const Reply reply = api_name ? handle_api(*st, *api_name, req) : serve_static(*st, req);
    write_reply(sock, reply, version, keep_alive, ec, req.method() == http::verb::head);
    if (ec || !keep_alive) return drain_and_close(sock);
  }
}

}  // namespace

// The socket is listening when this returns, so clients can connect before serve is called and
// wait in the system's queue. Port 0 lets the system choose one, which port() then reports.
ApiServer::ApiServer(const fs::path& store_path, core::llm::Llm llm, std::optional<fs::path> static_dir, uint16_t port)
    : listener_(std::make_shared<Listener>()) {
  auto st = std::make_shared<ServeState>(store_path, std::move(llm), std::move(static_dir));
  // 32 hex digits from the system's secure random source; kept in memory only.
  st->token = random_hex(16);
  state_ = std::move(st);
  with_context("binding 127.0.0.1", [&] {
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    listener_->acceptor.open(at.protocol());
    listener_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    listener_->acceptor.bind(at);
    listener_->acceptor.listen();
  });
}

ApiServer::~ApiServer() = default;

uint16_t ApiServer::port() const { return listener_->acceptor.local_endpoint().port(); }

void ApiServer::serve() {
  while (!stopping_) {
    tcp::socket sock(listener_->io);
    boost::system::error_code ec;
    listener_->acceptor.accept(sock, ec);
    // Looked at before ec and the socket, since the connection just accepted may be the one stop
    // made to wake the loop.
    if (stopping_) break;
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      // Out of descriptors and the like: wait a moment rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // fetch_add gives the count before the addition: at 255 the newcomer is number 256 and stays,
    // at 256 it is turned away and the count put back.
    if (state_->connections.fetch_add(1) >= kMaxConnections) {
      state_->connections.fetch_sub(1);
      sock.close(ec);
      continue;
    }
    try {
      // The thread is detached, so it holds its own shares of the state and the listener; they
      // stay alive for it even if the ApiServer is destroyed first.
      std::thread([st = state_, listener = listener_, s = std::move(sock)]() mutable {
        try {
          serve_connection(st, std::move(s));
        } catch (const std::exception&) {
          // A connection that fails in an unforeseen way is dropped; the server keeps serving.
        }
        // Placed after the catch, so a connection that failed frees its place too.
        st->connections.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      state_->connections.fetch_sub(1);  // no thread to be had: the connection is dropped
    }
  }
}

void ApiServer::stop() {
  // Set before the wake-up connection is made, or the loop could wake, still see false and block
  // again.
  stopping_ = true;
  // Wake the blocking accept with a connection of our own.
  boost::system::error_code ec;
  tcp::socket wake(listener_->io);
  wake.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port()), ec);
}

void run_serve(const Commands::Serve& args) {
  const fs::path store_path = core::default_store_path();
  core::store::Store::open(store_path);  // open errors end the command before anything is served
  core::llm::Llm llm = commands::load_llm();
  std::optional<fs::path> static_dir;
  if (args.static_dir) static_dir = fs::path(*args.static_dir);
  if (!args.no_sync) commands::note("sync is off: device sync is not part of this build yet\n");
  ApiServer server(store_path, std::move(llm), std::move(static_dir), args.port);
  commands::outf("Serving on http://127.0.0.1:{}\n", server.port());
  // serve blocks from here on, so without the flush a parent reading through a pipe would not see
  // the address while the server runs.
  std::fflush(stdout);
  server.serve();
}

}  // namespace qb::cli
