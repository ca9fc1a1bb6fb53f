// The local HTTP API over real loopback HTTP: the token handed out only inside the served
// index.html, host and token admission, the order of the request checks (405, 415, 413, 400
// before 403), the {"ok": ...} replies, static files with raw paths, and that listings answer
// while a plan waits for a slow model.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "cli/commands/serve.hpp"
#include "core/store/store.hpp"
#include "fakes/fake_llm.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb::cli {
namespace {

using commands::ApiServer;
using commands::ServeLimits;

namespace fs = std::filesystem;
using nlohmann::json;

// A reply whose header block never arrived complete leaves this at its defaults, so a test can
// tell "closed without an answer" from an HTTP error by the zero status.
struct HttpReply {
  int status = 0;
  // A repeated header keeps its last value. The tests read with `[]`, which yields an empty string
  // for an absent header, so a missing one fails the comparison instead of throwing.
  std::map<std::string, std::string> headers;  // names in lower case
  // Everything after the first blank line up to the end of the stream: it is neither cut at
  // Content-Length nor unchunked. KeptAliveConnectionWithHead depends on this to see the later
  // replies.
  std::string body;
};

// A connected loopback socket (receives time out after 20 s).
int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  // When this runs out, recv returns -1 and the loop in read_reply ends, so a server that never
  // closes costs a test 20 seconds instead of hanging it.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `text` as far as the server takes it.
void send_text(int fd, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    // Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise
    // SIGPIPE and end the whole test program. With it, send returns -1 and the loop stops.
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<size_t>(n);
  }
}

// Whether the server has closed `fd` (end of stream or reset) within `ms` milliseconds.
bool closed_by_server(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // Nothing to read within the time, not even an end of stream, means that the connection is still
  // open.
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  // recv gives 0 for an orderly close and -1 for a reset. A waiting reply byte counts as open, and
  // that byte is consumed, so this suits connections on which no reply is expected or wanted.
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Reads a reply until the server closes, then closes `fd`; status 0 when no reply came.
HttpReply read_reply(int fd) {
  std::string in;
  char buf[65536];
  // The loop ends on end of stream, reset or receive timeout alike, and what arrived before that
  // is still parsed.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  close(fd);
  HttpReply r;
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = in.substr(0, end);
  r.body = in.substr(end + 4);
  // The status line has a fixed layout: in "HTTP/1.1 200 OK" the characters 9 to 11 are "200".
  r.status = std::stoi(head.substr(9, 3));
  size_t pos = head.find("\r\n");
  // `pos` stands on the line break before the header to be read. The header runs from pos + 2 to
  // the next break, or to the end of `head` for the last one, where `next` becomes npos and ends
  // the loop.
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 0x7f may have.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = next;
  }
  return r;
}

// Sends one raw request (the text is sent as given) and reads the reply until the server closes.
HttpReply raw_request(uint16_t port, const std::string& text) {
  int fd = connect_to(port);
  send_text(fd, text);
  return read_reply(fd);
}

// The defaults make a plain page request with an admitted host. An unset optional leaves its
// header out entirely, which differs from sending it empty. Tests fill the fields with designated
// initializers, so the order of declaration has to match theirs.
struct Req {
  std::string method = "GET";
  std::string path = "/";
  std::string host = "127.0.0.1";
  std::optional<std::string> token;
  std::optional<std::string> content_type;
  std::optional<std::string> body;
};

// Asks for "Connection: close" because read_reply takes the end of the stream as the end of the
// reply. Nothing is escaped or checked, so odd paths and hosts reach the server exactly as the
// test wrote them.
HttpReply request(uint16_t port, const Req& q) {
  std::string text = q.method + " " + q.path + " HTTP/1.1\r\nHost: " + q.host + "\r\nConnection: close\r\n";
  if (q.token) text += "x-qb-token: " + *q.token + "\r\n";
  if (q.content_type) text += "Content-Type: " + *q.content_type + "\r\n";
  // The length follows the body actually sent, so an empty but present body goes out as
  // "Content-Length: 0", while an unset one names no length.
  if (q.body) text += "Content-Length: " + std::to_string(q.body->size()) + "\r\n";
  text += "\r\n";
  if (q.body) text += *q.body;
  return raw_request(port, text);
}

// Runs the server inside the test process, on its own thread, over a fresh data folder for each
// test. A test calls start() first; port(), token() and api() all need the server it creates.
class Serve : public ::testing::Test {
 protected:
  // Tests connect as soon as this returns, without waiting for the thread, so they rely on the
  // port being bound once the constructor is done. Before a second call the old thread must be
  // joined: assigning to a thread that is still joinable terminates the program.
  void start(std::optional<fs::path> static_dir, core::llm::Llm llm = {}, ServeLimits limits = {}) {
    // The 0 asks for any free port, so tests running side by side do not collide; port() tells
    // which one it became.
    server_ = std::make_unique<ApiServer>(dir_ / "quillbarrow.db", std::move(llm), std::move(static_dir), 0, limits);
    thread_ = std::thread([this] { server_->serve(); });
  }
  // The thread runs serve() on `server_`, so it has to be stopped and joined before the members
  // are destroyed. The check covers a test in which start() never got as far as creating a server.
  ~Serve() override {
    if (server_) {
      server_->stop();
      thread_.join();
    }
  }
  uint16_t port() const { return server_->port(); }
  // Each file serves a case: two placeholders and an invalid byte for the page, names that differ
  // only in case, a name with a literal "%20", and a "secret" beside the served folder that a path
  // climbing out with ".." would reach.
  fs::path make_static() {
    fs::path web = dir_ / "dist";
    fs::create_directories(web / "assets");
    qb::testing::write_file(web / "index.html",
                            "<html><head><meta name=\"qb-token\" content=\"\"></head>\xff<body>"
                            "<meta name=\"qb-token\" content=\"\"></body></html>");
    qb::testing::write_file(web / "assets" / "app.js", "console.log(1)");
    qb::testing::write_file(web / "assets" / "APP.JS", "x");
    qb::testing::write_file(web / "assets" / "a%20b.png", "png");
    qb::testing::write_file(web / "a" / "b.css", "b{}");
    qb::testing::write_file(dir_ / "secret", "secret");
    return web;
  }
  // Fetches the page and cuts out what stands between the quotes of the first placeholder. Returns
  // an empty string when the page has no placeholder, as when no static folder is served.
  std::string token() {
    HttpReply page = request(port(), {});
    const std::string mark = "<meta name=\"qb-token\" content=\"";
    size_t at = page.body.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    return page.body.substr(at, page.body.find('"', at) - at);
  }
  // Name and body go out unchanged, so callers can pass percent escapes or text that is not JSON.
  // A `tok` of nullopt sends no token header at all.
  HttpReply api(const std::string& name, const std::string& body, std::optional<std::string> tok,
                std::string host = "127.0.0.1") {
    Req q;
    q.method = "POST";
    q.path = "/api/" + name;
    q.host = std::move(host);
    q.token = std::move(tok);
    q.content_type = "application/json";
    q.body = body;
    return request(port(), q);
  }

  // Model server routes that answer every plan request with a one-task plan after `delay_ms`.
  static json slow_plan_routes(int delay_ms) {
    json plan = {{"tasks",
                  {{{"key", "a"}, {"title", "A"}, {"description", ""}, {"parent", ""}, {"depends_on", json::array()},
                    {"acceptance_criteria", {"done"}}, {"estimate_minutes", 10}}}}};
    // The model's answer is text, so the plan is dumped to a string and placed in `content`: JSON
    // inside JSON, which the server has to parse a second time.
    json slow = qb::testing::reply(
        200, {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", plan.dump()}}}, {"done", true}});
    slow["delay_ms"] = delay_ms;
    return json{{"routes", {{"/api/chat", {slow}}}}};
  }
  // Waits until the model server has been asked for a plan: the plan's request is being answered.
  static bool model_asked(const qb::testing::FakeLlm& fake) {
    // False means that the request never showed up before polling gave up. Callers wait for this
    // before acting, so that the plan is known to be under way rather than still being read.
    return qb::testing::poll_until([&] {
      for (const json& r : fake.requests())
        if (r["target"] == "/api/chat") return true;
      return false;
    });
  }
  // The fake is a local of the test body and is gone before the fixture stops the server, so a
  // test has to collect the replies to its plans before it returns.
  static core::llm::Llm local_llm(const qb::testing::FakeLlm& fake) {
    core::LlmConfig config;
    config.mode = core::LlmMode::local;
    config.ollama_host = fake.url();
    return core::llm::Llm::from_config(config, std::nullopt);
  }

  // Declared first and therefore destroyed last: the folder with the database outlives the server
  // that uses it.
  qb::testing::TempDir dir_;
  std::unique_ptr<ApiServer> server_;
  std::thread thread_;
};

TEST_F(Serve, TheTokenComesOnlyWithTheServedPage) {
  start(make_static());
  HttpReply page = request(port(), {});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["cache-control"], "no-store");
  const std::string tok = token();
  ASSERT_EQ(tok.size(), 32u);
  // Both placeholders filled; an invalid byte becomes U+FFFD.
  EXPECT_EQ(page.body, "<html><head><meta name=\"qb-token\" content=\"" + tok + "\"></head>\xef\xbf\xbd<body>" +
                           "<meta name=\"qb-token\" content=\"" + tok + "\"></body></html>");
  // Asked for by name, the page is the same to the byte, which also shows that the token does not
  // change from one request to the next.
  EXPECT_EQ(request(port(), {.path = "/index.html"}).body, page.body);

  HttpReply ok = api("status", "{}", tok);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers["content-type"], "application/json");
  // Compared as exact text, so the order of the keys and the absence of spaces are part of what is
  // checked.
  EXPECT_EQ(ok.body, R"({"ok":true,"value":{"claude":false,"pending_patterns":0}})");

  const std::string forbidden = R"({"error":"forbidden","ok":false})";
  // No token, one character short, one too long, and the right length with the wrong content: a
  // check that compared only a prefix or only the length would let one of them through.
  for (const auto& bad : std::vector<std::optional<std::string>>{std::nullopt, tok.substr(1), tok + "0",
                                                                   std::string(32, '0')}) {
    HttpReply r = api("status", "{}", bad);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, forbidden);
  }
}

TEST_F(Serve, HostsAdmitted) {
  start(make_static());
  const std::string tok = token();
  // The port in the header is not compared with the real one, since "localhost:1" passes. The name
  // must match exactly: capitals, a trailing dot, the IPv6 loopback and an empty value are all
  // refused.
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"localhost", true},     {"localhost:1", true},   {"127.0.0.1:4870", true}, {"LOCALHOST", false},
      {"[::1]:4870", false},   {"10.0.0.5:4870", false}, {"localhost.", false},    {"", false},
      {"example.com", false},
  };
  for (const auto& [host, ok] : hosts) {
    EXPECT_EQ(api("status", "{}", tok, host).status, ok ? 200 : 403) << host;
    HttpReply page = request(port(), {.host = host});
    EXPECT_EQ(page.status, ok ? 200 : 403) << host;
    // The page carries the token, so a refused host must get none of it, not even an error page
    // built from it.
    if (!ok) EXPECT_EQ(page.body, "") << host;
  }
}

TEST_F(Serve, RequestChecksComeBeforeTheToken) {
  start(make_static());
  const std::string tok = token();
  Req q;
  q.method = "POST";
  q.path = "/api/status";
  // The token stays wrong through the first half of the test, so any check that ran after the
  // token check would show up as a 403.
  q.token = "wrong";
  q.body = "{}";
  HttpReply no_type = request(port(), q);
  EXPECT_EQ(no_type.status, 415);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
  q.content_type = "text/plain";
  EXPECT_EQ(request(port(), q).status, 415);

  q.content_type = "application/json";
  // Empty, cut off, followed by other text, a duplicate key, and nested too deeply. 129 levels is
  // the first depth refused; 128 is accepted further down.
  for (const std::string& body : std::vector<std::string>{"", "{", "{} x", "{\"a\":1,\"a\":2}",
                                                          std::string(129, '[') + std::string(129, ']'),
                                                          std::string(200, '[') + std::string(200, ']')}) {
    q.body = body;
    HttpReply r = request(port(), q);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON", 0), 0u) << r.body;
  }
  // Valid JSON, so only its size can refuse it: 2 MiB of text plus the two quotes makes 2097154
  // bytes.
  q.body = "\"" + std::string(2 * 1024 * 1024, 'x') + "\"";
  HttpReply big = request(port(), q);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body.rfind("Failed to buffer the request body", 0), 0u);
  // A chunked body names no length beforehand: it is cut at the cap all the same.
  std::string chunked = "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nx-qb-token: wrong\r\n"
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are written in hexadecimal: 10000 is 65536 bytes, and 48 of them make 3145728. The
  // server may answer before it has read them all, in which case send_text stops early.
  for (int k = 0; k < 48; ++k) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";  // 3 MiB
  chunked += "0\r\n\r\n";
  HttpReply big_chunked = raw_request(port(), chunked);
  EXPECT_EQ(big_chunked.status, 413);
  EXPECT_EQ(big_chunked.body, "Failed to buffer the request body: length limit exceeded");

  // These carry no token, no content type and no body, so a 405 shows that the method is looked at
  // before any of them.
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    HttpReply r = request(port(), {.method = method, .path = "/api/status"});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.headers["allow"], "POST");
    EXPECT_EQ(r.body, "");
  }

  // Accepted JSON types, and any JSON value as arguments, nested up to 128 deep.
  for (const std::string type : {"application/json; charset=utf-8", "application/vnd.qb+json", "Application/JSON"}) {
    q.content_type = type;
    q.token = tok;
    q.body = "[1,2]";
    EXPECT_EQ(request(port(), q).status, 200) << type;
  }
  q.body = std::string(128, '[') + std::string(128, ']');
  HttpReply deep = request(port(), q);
  EXPECT_EQ(deep.status, 200) << deep.body;
  EXPECT_EQ(deep.body.rfind("{\"ok\":true,", 0), 0u) << deep.body;
}

// A command that fails is still a 200, with the outcome in "ok"; only a name that cannot be
// decoded is an HTTP error.
TEST_F(Serve, RepliesAndNamesRouted) {
  start(make_static());
  const std::string tok = token();
  // The prefix "sync_" alone selects the sync reply, so "sync" without the underscore is an
  // unknown command. The escaped name decodes to a"b c, whose quote is escaped once inside the
  // message and again by the JSON, giving three backslashes before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sync_status", R"({"error":"sync is not running","ok":false})"},
      {"sync_", R"({"error":"sync is not running","ok":false})"},
      {"sync", R"({"error":"unknown command \"sync\"","ok":false})"},
      {"teams_list", R"({"error":"unknown command \"teams_list\"","ok":false})"},
      {"a%22b%20c", R"({"error":"unknown command \"a\\\"b c\"","ok":false})"},
      {"add_goal", R"({"error":"missing argument \"text\"","ok":false})"},
  };
  for (const auto& [name, want] : cases) {
    HttpReply r = api(name, "{}", tok);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body, want) << name;
  }
  // "%ZZ" is no percent escape, so there is no name to look up, and the request is refused before
  // any command runs.
  EXPECT_EQ(api("a%ZZ", "{}", tok).status, 400);
  json added = json::parse(api("add_goal", R"({"text":"Ship it"})", tok).body);
  EXPECT_EQ(added["ok"], true);
  EXPECT_EQ(added["value"]["goal"]["title"], "Ship it");
  // `null` stands for "no arguments" here and is accepted like an empty object.
  json listed = json::parse(api("goals", "null", tok).body);
  EXPECT_EQ(listed["value"]["goals"][0]["goal"]["id"], added["value"]["goal"]["id"]);
}

TEST_F(Serve, StaticFilesByRawPath) {
  start(make_static());
  // Fetched first because the filled-in page, token included, is the expected body of every path
  // that falls back to it.
  const std::string index = request(port(), {}).body;
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  // Paths are not percent-decoded: "%20" names a file with those characters, and
  // "..%2f..%2fsecret" is one odd name that does not exist, so it gets the page. Empty and "."
  // parts within a path are skipped, but a leading ".", any ".." and any backslash give 400.
  // "/api" paths without exactly one name after them fall back to the page too.
  const std::vector<Case> cases = {
      {"/assets/app.js", 200, "text/javascript", "console.log(1)"},
      {"/assets/APP.JS", 200, "application/octet-stream", "x"},
      {"/assets/a%20b.png", 200, "image/png", "png"},
      {"/a/./b.css", 200, "text/css", "b{}"},
      {"/a//b.css?x=1", 200, "text/css", "b{}"},
      {"/assets/missing.js", 200, "text/html; charset=utf-8", index},
      {"/assets", 200, "text/html; charset=utf-8", index},
      {"/api", 200, "text/html; charset=utf-8", index},
      {"/api/", 200, "text/html; charset=utf-8", index},
      {"/api/a/b", 200, "text/html; charset=utf-8", index},
      {"/../secret", 400, "", ""},
      {"/a/../b.css", 400, "", ""},
      {"/./index.html", 400, "", ""},
      {"/a/..%2f..%2fsecret", 200, "text/html; charset=utf-8", index},
      {"/a\\..\\..\\secret", 400, "", ""},
      {"/\\etc\\passwd", 400, "", ""},
  };
  for (const Case& c : cases) {
    HttpReply r = request(port(), {.path = c.path});
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status != 200) continue;
    EXPECT_EQ(r.headers["content-type"], c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    // Only the page, which carries the token, is marked "no-store"; plain files come without a
    // cache header.
    if (c.type != "text/html; charset=utf-8") EXPECT_EQ(r.headers.count("cache-control"), 0u) << c.path;
  }
}

// A request with two Host headers is malformed, whichever comes first: 400 with the empty body
// of every malformed request, on both routes.
TEST_F(Serve, TwoHostHeadersAreRefused) {
  start(make_static());
  const std::string tok = token();
  // The token, type and length are all correct, so nothing but the second Host header can be the
  // reason for a refusal.
  const std::string api_rest = "x-qb-token: " + tok + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  // The last pair repeats one admitted host: two equal headers are refused as well, so the server
  // does not merely compare them.
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"localhost", "evil.example"}, {"evil.example", "localhost"}, {"127.0.0.1", "127.0.0.1"}};
  for (const auto& [first, second] : hosts) {
    // The second name is in lower case, because header names are matched without regard to case.
    const std::string two = "Host: " + first + "\r\nhost: " + second + "\r\n";
    for (const std::string& text :
         {"GET / HTTP/1.1\r\n" + two + "Connection: close\r\n\r\n",
          "POST /api/status HTTP/1.1\r\n" + two + "Connection: close\r\n" + api_rest}) {
      HttpReply r = raw_request(port(), text);
      EXPECT_EQ(r.status, 400) << text;
      EXPECT_EQ(r.body, "") << text;
    }
  }
  EXPECT_EQ(request(port(), {.host = "localhost"}).status, 200);  // one Host still passes
}

// Clients that send half a request and wait cannot lock others out: at the cap, the connection
// that has waited longest for its request is closed for the new one.
TEST_F(Serve, AFloodOfHalfRequestsLocksNobodyOut) {
  start(make_static());
  const std::string tok = token();
  // Complete headers that promise 100 bytes of body, followed by just one of them, so the server
  // keeps waiting for the rest.
  const std::string half = "POST /api/status HTTP/1.1\r\nHost: localhost\r\nx-qb-token: " + tok +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  std::vector<int> flood;
  for (int k = 0; k < 300; ++k) {
    flood.push_back(connect_to(port()));
    // Odd connections stop in the body. Even ones stop after 30 characters, which is the request
    // line and "Hos", so both kinds of waiting are covered.
    send_text(flood.back(), k % 2 ? half : half.substr(0, 30));  // in the body or in the headers
  }
  HttpReply page = request(port(), {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(tok), std::string::npos);
  HttpReply api_reply = api("status", "{}", tok);
  EXPECT_EQ(api_reply.body, R"({"ok":true,"value":{"claude":false,"pending_patterns":0}})");
  // 256 open at most: the oldest flood connections made room (one for the page at least), the
  // newest are still open.
  int closed = 0;
  // Counts only what is closed at this moment, with no waiting. The first connection then gets up
  // to 2 seconds of its own, as its close may arrive a little later.
  for (int fd : flood) closed += closed_by_server(fd, 0) ? 1 : 0;
  EXPECT_TRUE(closed_by_server(flood.front(), 2000));
  EXPECT_FALSE(closed_by_server(flood.back(), 0));
  // While the page was being served it held one of the 256 places, leaving at most 255 for the
  // flood: 300 - 255 = 45 had to go.
  EXPECT_GE(closed, 300 - 256 + 1);
  for (int fd : flood) close(fd);
}

// A connection whose request is being answered is never closed for a new one; of those waiting
// for their request, the one that has waited longest is.
TEST_F(Serve, AtTheCapTheLongestWaitingMakesRoom) {
  qb::testing::FakeLlm fake(slow_plan_routes(1500));
  // With a cap of 3, `busy`, `older` and `newer` fill every place, and the page request is the one
  // too many. The earlier requests asked for their connections to be closed, so they hold none.
  start(make_static(), local_llm(fake), ServeLimits{.max_connections = 3});
  const std::string tok = token();
  const std::string goal = json::parse(api("add_goal", R"({"text":"Busy"})", tok).body)["value"]["goal"]["id"];
  const std::string body = json{{"goal_id", goal}}.dump();
  int busy = connect_to(port());
  send_text(busy, "POST /api/plan_goal HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nx-qb-token: " + tok +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body);
  // Without this wait the server might still be reading the plan request, and `busy`, the oldest
  // of the three, could be picked as the one waiting longest.
  ASSERT_TRUE(model_asked(fake));  // the plan waits for the model
  // One thread accepts: connections are admitted in the order their connects completed.
  int older = connect_to(port());
  // A request line without the blank line that ends the headers: the server has to go on waiting.
  send_text(older, "GET / HTTP/1.1\r\n");
  int newer = connect_to(port());
  send_text(newer, "GET / HTTP/1.1\r\n");
  HttpReply page = request(port(), {});  // the fourth: `older` makes room
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(closed_by_server(older, 2000));
  EXPECT_FALSE(closed_by_server(newer, 0));
  // The reply comes once the model's 1.5 seconds are over and proves that `busy` survived the cap.
  // read_reply closes that socket itself; the other two are closed by hand below.
  json planned = json::parse(read_reply(busy).body);
  EXPECT_EQ(planned["ok"], true) << planned.dump();
  close(older);
  close(newer);
}

// Headers and body share one deadline: a client that keeps sending, slowly, is cut off when the
// whole request has taken too long, even though each part came in time.
TEST_F(Serve, OneDeadlineForTheWholeRequest) {
  start(make_static(), {}, ServeLimits{.request_time = std::chrono::seconds(2)});
  // A GET with a body, so that the same request can be slow in its headers and slow again in its
  // body.
  const std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 15\r\n\r\n";
  const std::string body(15, 'b');
  auto trickle = [](int fd, const std::string& text, int pieces) {
    for (int k = 0; k < pieces; ++k) {
      // Cuts from size * k / pieces to size * (k + 1) / pieces, so the pieces join up without gap
      // or overlap even when the length does not divide evenly. The 15-byte body in 5 pieces goes
      // out 3 bytes at a time.
      send_text(fd, text.substr(text.size() * k / pieces, text.size() * (k + 1) / pieces - text.size() * k / pieces));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client's pace, against the 2 s deadline
    }
  };
  // Quick enough: served.
  int quick = connect_to(port());
  trickle(quick, head, 5);
  // Headers and body take about half a second each, well within the 2 seconds together.
  trickle(quick, body, 5);
  EXPECT_EQ(read_reply(quick).status, 200);
  // Headers over 1.5 s, then the body over 1.5 s: closed at 2 s, without a reply.
  int slow = connect_to(port());
  trickle(slow, head, 15);
  // Neither part alone reaches 2 seconds, so a deadline that started afresh with the body would
  // let this request through. The later pieces may meet a closed connection, which send_text
  // tolerates.
  trickle(slow, body, 15);
  HttpReply r = read_reply(slow);
  EXPECT_EQ(r.status, 0) << r.body;
}

// Several requests on one kept-alive connection, a HEAD among them, each answered in turn.
TEST_F(Serve, KeptAliveConnectionWithHead) {
  start(make_static());
  const std::string tok = token();
  const std::string body = "{}";
  // All three requests go out in one piece. Only the last asks for the connection to be closed;
  // without that, the read would wait for its timeout.
  const std::string text = "HEAD /assets/app.js HTTP/1.1\r\nHost: localhost\r\n\r\n"
                           "POST /api/status HTTP/1.1\r\nHost: localhost\r\nx-qb-token: " + tok +
                           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n" + body +
                           "GET /assets/app.js HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  HttpReply r = raw_request(port(), text);
  EXPECT_EQ(r.status, 200);
  // A HEAD reply names the length the file would have: "console.log(1)" is 14 characters.
  // read_reply parses only this first reply and leaves the others in `body`.
  EXPECT_EQ(r.headers["content-length"], "14");
  // The rest of the stream: the API reply, then the file.
  EXPECT_NE(r.body.find(R"({"ok":true,"value":{"claude":false,"pending_patterns":0}})"), std::string::npos) << r.body;
  EXPECT_TRUE(r.body.ends_with("\r\n\r\nconsole.log(1)")) << r.body;
  // The next status line follows directly after the HEAD reply's headers, which shows that no file
  // content was sent for it.
  EXPECT_EQ(r.body.rfind("HTTP/1.1 200 OK", 0), 0u) << r.body;
}

TEST_F(Serve, WithoutStaticNoPageAndNoToken) {
  start(std::nullopt);
  HttpReply page = request(port(), {});
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, "qb serve was started without --static");
  EXPECT_EQ(page.headers["content-type"], "text/plain; charset=utf-8");
  // With no page there is nowhere to obtain the token, so even a value of the right length is
  // refused.
  EXPECT_EQ(api("status", "{}", std::string(32, 'a')).status, 403);
}

TEST_F(Serve, ListingsAnswerWhileAPlanWaitsForTheModel) {
  qb::testing::FakeLlm fake(slow_plan_routes(3000));
  start(make_static(), local_llm(fake));
  const std::string tok = token();
  const std::string goal = json::parse(api("add_goal", R"({"text":"Slow"})", tok).body)["value"]["goal"]["id"];

  auto started = std::chrono::steady_clock::now();
  // Runs on its own thread because api() blocks until the reply is complete, and the listings have
  // to be asked for in the meantime.
  auto planning = std::async(std::launch::async, [&] { return api("plan_goal", json{{"goal_id", goal}}.dump(), tok); });
  EXPECT_TRUE(model_asked(fake));
  HttpReply goals = api("goals", "{}", tok);
  HttpReply today = api("today", "{}", tok);
  auto listed = std::chrono::steady_clock::now();
  EXPECT_EQ(json::parse(goals.body)["ok"], true);
  EXPECT_EQ(json::parse(today.body)["ok"], true);
  // The model takes 3 seconds from a point after `started`, so listings that had to wait for the
  // plan could not finish within 2.5.
  EXPECT_LT(listed - started, std::chrono::milliseconds(2500));  // well before the model answers

  json planned = json::parse(planning.get().body);
  EXPECT_EQ(planned["ok"], true) << planned.dump();
  EXPECT_EQ(planned["value"]["backend"], "local");
  EXPECT_EQ(planned["value"]["tasks"].size(), 1u);
}

// Both requests overlap because the model takes 800 ms for each. Which of them wins is left open;
// the test asks only that exactly one does.
TEST_F(Serve, TwoPlansOfOneGoalAtOnceStoreOnePlan) {
  qb::testing::FakeLlm fake(slow_plan_routes(800));
  start(make_static(), local_llm(fake));
  const std::string tok = token();
  const std::string goal = json::parse(api("add_goal", R"({"text":"Once"})", tok).body)["value"]["goal"]["id"];
  const std::string body = json{{"goal_id", goal}}.dump();
  auto first = std::async(std::launch::async, [&] { return json::parse(api("plan_goal", body, tok).body); });
  auto second = std::async(std::launch::async, [&] { return json::parse(api("plan_goal", body, tok).body); });
  const json a = first.get(), b = second.get();
  EXPECT_NE(a["ok"], b["ok"]) << a.dump() << b.dump();
  // Picks whichever reply was refused. Its error is the ordinary one for a goal that already has
  // tasks, not a database error.
  const json& refused = a["ok"] == true ? b : a;
  EXPECT_EQ(refused["error"], "goal " + goal + " already has tasks; use --replace to replan the unfinished ones");
  const json goals = json::parse(api("goals", "{}", tok).body);
  // The model offers one task per plan, so 2 here would mean that both plans had been stored.
  EXPECT_EQ(goals["value"]["goals"][0]["tasks"].size(), 1u);
}

TEST_F(Serve, ARestartMakesANewToken) {
  start(make_static());
  const std::string first = token();
  // stop() makes serve() return, and join() has to follow before start() can assign a new thread.
  // The data folder stays the same across the restart, so the first token's refusal shows that
  // tokens do not carry over with the data.
  server_->stop();
  thread_.join();
  start(make_static());
  const std::string second = token();
  ASSERT_EQ(second.size(), 32u);
  EXPECT_NE(first, second);
  EXPECT_EQ(api("status", "{}", first).status, 403);
  EXPECT_EQ(api("status", "{}", second).status, 200);
}

// The whole command: `qb serve --port 0 --no-sync` prints the port it bound and serves there.
TEST(ServeCommand, PortZeroPrintsTheBoundPort) {
  qb::testing::TempDir home;
  qb::testing::ProcessOptions options;
  options.timeout_seconds = 3;  // it serves until stopped
  auto r = qb::testing::run_qb({"serve", "--port", "0", "--no-sync"}, home.path(), options);
  const std::string prefix = "Serving on http://127.0.0.1:";
  // Asserted rather than expected, because cutting the prefix off a shorter text would throw.
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out << r.err;
  const std::string port = r.out.substr(prefix.size());
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(port.back(), '\n');
  // stoi stops at the newline. A 0 here would mean that the command had printed the port it was
  // asked for instead of the one it got.
  EXPECT_GT(std::stoi(port), 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace qb::cli

namespace qb::cli {
namespace {

// `qb serve --port 0 --no-sync --static <dist>` running in the background in its own data
// folder, the local model pointed at a closed port (so learning fails at once, as without a
// model), until the end of the test.
class ServeProcess {
 public:
  // Writes the settings and the page, starts the program, and returns only once its first line has
  // named the port, so a caller can connect at once. Any other first line, or none, throws with
  // what was printed.
  explicit ServeProcess(const fs::path& home) {
    qb::testing::write_file(home / "config.toml", "[llm]\nmode = \"local\"\nollama_host = \"http://127.0.0.1:1\"\n");
    qb::testing::write_file(home / "dist" / "index.html", R"(<meta name="qb-token" content="">)");
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe. It gives up its copy of the
    // read end and reads its input from /dev/null; its errors go wherever the test's own do.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The environment is built from nothing, so settings of the machine running the tests do not
    // reach the server.
    std::vector<std::string> env_text = {"QUILLBARROW_HOME=" + home.string(), "HOME=" + (home / "user").string(),
                                         "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {qb::testing::qb_path().string(), "serve", "--port", "0", "--no-sync", "--static",
                                     (home / "dist").string()};
    // The arrays only point into `args` and `env_text`, so neither may change before the spawn.
    // Both must end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write end: otherwise, a server that died before printing
    // would never show as end of stream, and the wait would run its full 20 seconds.
    close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn qb serve");
    // The first line names the port.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The line may arrive in pieces, so reading goes on until the newline. The 20 seconds apply to
    // each wait, not to the whole loop.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    // From here on nobody reads the server's output, so this class relies on the first line being
    // the only thing it prints there.
    close(out[0]);
    const std::string prefix = "Serving on http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("qb serve printed: " + line);
    port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
  }
  ~ServeProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the process is really gone. The tests declare their folder before this object,
    // so the folder is removed only after the server has ended.
    waitpid(pid_, &status, 0);
  }
  uint16_t port() const { return port_; }

  // The reply of /api/{name} to `args`, with the token of the served page.
  json api(const std::string& name, const json& args) {
    // The token is fetched on the first call and kept. There is no lock around it, so this method
    // is for one thread at a time; ConcurrentWritesAllLand fetches the token up front and uses its
    // own call instead.
    if (token_.empty()) {
      const std::string page = request(port_, {}).body;
      // 9 is the length of `content="`, and 32 that of the token.
      token_ = page.substr(page.find("content=\"") + 9, 32);
    }
    return json::parse(request(port_, {.method = "POST", .path = "/api/" + name, .token = token_,
                                       .content_type = "application/json", .body = args.dump()})
                           .body);
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string token_;
};

// Many clients writing at once all succeed: the server's core calls take the store one at a
// time instead of failing on a busy database.
TEST(ServeCommand, ConcurrentWritesAllLand) {
  qb::testing::TempDir home;
  ServeProcess serve(home.path());
  const std::string page = request(serve.port(), {}).body;
  const std::string tok = page.substr(page.find("content=\"") + 9, 32);
  auto call = [&](const std::string& name, const json& args) {
    return request(serve.port(), {.method = "POST", .path = "/api/" + name, .token = tok,
                                  .content_type = "application/json", .body = args.dump()});
  };
  const json goal = json::parse(call("add_goal", {{"text", "Many writers"}}).body);
  ASSERT_EQ(goal["ok"], true) << goal.dump();
  std::vector<std::string> tasks;
  // One task for each write to come: 20 clients with 10 writes each. They are added one after
  // another, since only the completions are meant to collide.
  for (int k = 0; k < 200; ++k) {
    const json added = json::parse(call("add_task", {{"goal_id", goal["value"]["goal"]["id"]}, {"title", "t" + std::to_string(k)}}).body);
    ASSERT_EQ(added["ok"], true) << added.dump();
    tasks.push_back(added["value"]["task"]["id"]);
  }
  constexpr int kClients = 20, kWrites = 10;
  std::vector<std::string> failures;
  std::mutex failures_lock;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int w = 0; w < kWrites; ++w) {
        // Every client has its own stretch of the list: client 3, write 4 takes task 34. No task
        // is completed twice, so a refusal can only come from the writes getting in each other's
        // way.
        const HttpReply r = call("complete_task", {{"task_id", tasks[c * kWrites + w]}, {"result", "pass"}});
        if (r.status != 200 || json::parse(r.body)["ok"] != true) {
          std::lock_guard<std::mutex> lock(failures_lock);
          failures.push_back(r.body);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  // Read without the lock, which is fine only because all clients have been joined.
  EXPECT_EQ(failures.size(), 0u) << (failures.empty() ? "" : failures.front());
  const fs::path db = home / "quillbarrow.db";
  auto sql = [&](const std::string& query) {
    auto r = qb::testing::run_process({"sqlite3", db.string(), query});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  // Asks the database file itself, through the sqlite3 command-line tool, so that a reply claiming
  // success without a stored row would be noticed.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM attempts"), "200\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM tasks WHERE status = 'done'"), "200\n");
}

// A text over its limit is refused in the reply, nothing stored; the body cap stays the
// outer bound.
TEST(ServeCommand, OverlongTextsAreRefused) {
  qb::testing::TempDir home;
  ServeProcess serve(home.path());
  auto call = [&](const std::string& name, const json& args) { return serve.api(name, args); };
  // 1048576 characters stay below the body cap, so the refusal comes from the title limit as an
  // ordinary reply and not as a 413.
  EXPECT_EQ(call("add_goal", {{"text", std::string(size_t{1} << 20, 't')}}),
            json({{"ok", false}, {"error", "too long: a title of 1048576 characters (at most 1000)"}}));
  const json goal = call("add_goal", {{"text", "Fine"}});
  ASSERT_EQ(goal["ok"], true) << goal.dump();
  const std::string id = goal["value"]["goal"]["id"];
  // The lengths from here on are one above their limit, so the tests also pin down the limits
  // themselves.
  EXPECT_EQ(call("add_task", {{"goal_id", id}, {"title", "t"}, {"criteria", {std::string(2001, 'c')}}}),
            json({{"ok", false}, {"error", "too long: an acceptance criterion of 2001 characters (at most 2000)"}}));
  const json task = call("add_task", {{"goal_id", id}, {"title", "t"}});
  ASSERT_EQ(task["ok"], true) << task.dump();
  EXPECT_EQ(call("update_task", {{"task_id", task["value"]["task"]["id"]}, {"context", std::string(100001, 'd')}}),
            json({{"ok", false}, {"error", "too long: a description of 100001 characters (at most 100000)"}}));
  EXPECT_EQ(call("complete_task", {{"task_id", task["value"]["task"]["id"]}, {"result", "fail"},
                                   {"notes", std::string(100001, 'n')}}),
            json({{"ok", false}, {"error", "too long: notes of 100001 characters (at most 100000)"}}));
  EXPECT_EQ(call("feedback", {{"id", id}, {"up", false}, {"notes", std::string(100001, 'n')}}),
            json({{"ok", false}, {"error", "too long: notes of 100001 characters (at most 100000)"}}));
  auto sql = [&](const std::string& query) {
    return qb::testing::run_process({"sqlite3", (home / "quillbarrow.db").string(), query}).out;
  };
  // `||` joins the counts into one text: one goal, one task, no criteria, no attempts, no episodes
  // gives "11000". The goal and the task are the two accepted above, so none of the refused calls
  // left a row behind.
  EXPECT_EQ(sql("SELECT (SELECT COUNT(*) FROM goals) || (SELECT COUNT(*) FROM tasks) || (SELECT COUNT(*) FROM "
                "criteria) || (SELECT COUNT(*) FROM attempts) || (SELECT COUNT(*) FROM episodes)"),
            "11000\n");
}

// A text an older version stored that is not UTF-8 comes back with U+FFFD in place of the bad
// byte; the rest of the list comes with it.
TEST(ServeCommand, StoredTextsThatAreNotUtf8ComeBackReplaced) {
  qb::testing::TempDir home;
  // Runs to its end before the server starts and leaves a pattern in the same data folder for the
  // listing below to return.
  ASSERT_EQ(qb::testing::run_qb({"learn", "When drafting, outline first"}, home.path()).status, 0);
  ServeProcess serve(home.path());
  auto call = [&](const std::string& name, const json& args) { return serve.api(name, args); };
  const json goal = call("add_goal", {{"text", "Goal"}});
  ASSERT_EQ(goal["ok"], true) << goal.dump();
  ASSERT_EQ(call("add_task", {{"goal_id", goal["value"]["goal"]["id"]}, {"title", "Task"}})["ok"], true);
  ASSERT_EQ(call("add_task", {{"goal_id", goal["value"]["goal"]["id"]}, {"title", "Other"}})["ok"], true);
  auto sql = [&](const std::string& query) {
    auto r = qb::testing::run_process({"sqlite3", (home / "quillbarrow.db").string(), query});
    EXPECT_EQ(r.status, 0) << r.err;
  };
  // The cast stores the bytes as text without checking them. The byte ff never occurs in UTF-8,
  // and it comes back as the three bytes of U+FFFD. The task titled "Other" is left alone, to show
  // that its neighbours in a list are unaffected.
  sql("UPDATE tasks SET title = CAST(X'5461ff736b' AS TEXT) WHERE title = 'Task'");
  // Ends in c3, which opens a two-byte character whose second byte never comes, so text that is
  // cut short is covered as well as a byte that is wrong in itself.
  sql("UPDATE patterns SET trigger = CAST(X'6472616674c3' AS TEXT)");
  const std::string task = "Ta\xef\xbf\xbdsk";

  const json today = call("today", {{"count", 10}});
  ASSERT_EQ(today["ok"], true) << today.dump();
  ASSERT_EQ(today["value"]["tasks"].size(), 2u);
  EXPECT_EQ(today["value"]["tasks"][0]["title"], task);
  EXPECT_EQ(today["value"]["tasks"][1]["title"], "Other");
  const json goals = call("goals", json::object());
  ASSERT_EQ(goals["ok"], true) << goals.dump();
  EXPECT_EQ(goals["value"]["goals"][0]["tasks"][0]["title"], task);
  const json patterns = call("patterns", json::object());
  ASSERT_EQ(patterns["ok"], true) << patterns.dump();
  EXPECT_EQ(patterns["value"]["patterns"][0]["trigger"], "draft\xef\xbf\xbd");
}

TEST(ServeCommand, SyncOffNoteAndBindFailure) {
  qb::testing::TempDir home;
  qb::testing::ProcessOptions options;
  options.timeout_seconds = 3;
  // A relay setting that does not read keeps sync off; the API serves all the same.
  qb::testing::write_file(home.path() / "config.toml", "[sync]\nrelay_urls = [\"ftp://relay.example\"]\n");
  // Run without `--no-sync`, so that the relay setting matters. The note goes to the error output,
  // and standard output still begins with the serving line.
  auto serving = qb::testing::run_qb({"serve", "--port", "0"}, home.path(), options);
  EXPECT_EQ(serving.out.rfind("Serving on http://127.0.0.1:", 0), 0u) << serving.out;
  EXPECT_EQ(serving.err,
            "sync is off: sync.relay_urls: ftp://relay.example must use https:// (plain http only for a relay on this "
            "computer)\n");
  // The next run should fail because of its port alone, not meet the bad relay setting too.
  std::filesystem::remove(home.path() / "config.toml");

  // A port that is taken ends the command, naming the port and what to do.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // `addr` has port 0, so the system picks a free one, and getsockname below reads back which. A
  // fixed number might already be in use on the machine.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // No time limit of its own is set here, since the command is expected to end by itself. The
  // socket is closed only afterwards, so the port stays taken for the whole run.
  auto taken = qb::testing::run_qb({"serve", "--port", port, "--no-sync"}, home.path());
  close(fd);
  EXPECT_EQ(taken.status, 1);
  // The serving line must not appear when the port could not be bound, because a caller such as
  // ServeProcess takes it as the sign that it can connect.
  EXPECT_EQ(taken.out, "");
  EXPECT_EQ(taken.err, "Error: port " + port + " on 127.0.0.1 is in use: stop what listens there, or choose another "
                       "port with `--port` (0 = any free port)\n");
}

}  // namespace
}  // namespace qb::cli
