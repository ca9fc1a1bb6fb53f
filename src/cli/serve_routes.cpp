#include "cli/serve_routes.hpp"

#include <cctype>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/api/call_api.hpp"
#include "core/store/store.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::cli {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

// An API body may nest one level deeper than the files and messages the program reads.
constexpr int kBodyMaxDepth = 128;

constexpr std::string_view kPlaceholder = R"(<meta name="qb-token" content="">)";

// Store connections for the requests: one per call in flight, reused afterwards. A call that
// waits for its model keeps its connection while the others go on with theirs.
class StorePool {
 public:
  explicit StorePool(fs::path path) : path_(std::move(path)) { idle_.push_back(open()); }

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
  std::string token;
  std::optional<fs::path> static_dir;
  SyncApi sync_api;  // set once, before serving
  core::llm::Llm llm;
  // Core calls run side by side, each on a connection of its own: their writes wait in the
  // store's line of writers with those of every other process, in arrival order.
  StorePool stores;
  // plan_goal calls run one at a time, so two plans of one goal cannot both pass the "already
  // has tasks" check while the model is asked; other calls never wait here.
  std::mutex planning;
};

namespace {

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
  r.body = dump_json(value);
  return r;
}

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
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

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

// The call's value as JSON text.
std::string dispatch_api(ServeState& st, const std::string& name, const nlohmann::json& args) {
  // Sync commands run on the sync endpoint, under its own store mutex, not the store lock.
  if (name.starts_with("sync_")) {
    if (!st.sync_api) fail("sync is not running");
    return dump_json(st.sync_api(name, args));
  }
  std::unique_lock<std::mutex> planning(st.planning, std::defer_lock);
  if (name == "plan_goal") planning.lock();
  StorePool::Lease lease = st.stores.take();
  return core::api::call_api_text(*lease.store, st.llm, name, args);
}

std::string_view content_type_for(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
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

}  // namespace

void set_sync_api(ServeState& state, SyncApi api) { state.sync_api = std::move(api); }

std::shared_ptr<ServeState> make_serve_state(const fs::path& store_path, core::llm::Llm llm,
                                             std::optional<fs::path> static_dir) {
  auto state = std::make_shared<ServeState>(store_path, std::move(llm), std::move(static_dir));
  // 32 hex digits from the system's secure random source; kept in memory only.
  state->token = random_hex(16);
  return state;
}

Route route(const Request& head) {
  // Two Host headers would let one check read one and another the other: refused outright.
  const auto hosts = head.equal_range(http::field::host);
  if (std::distance(hosts.first, hosts.second) > 1) return {std::nullopt, bad_request()};
  std::string_view target(head.target().data(), head.target().size());
  const auto segment = api_segment(target.substr(0, target.find('?')));
  if (!segment) return {};
  Route r;
  if (head.method() != http::verb::post) {
    r.refusal = empty_reply(http::status::method_not_allowed);
    r.refusal->allow_post = true;
  } else if (auto decoded = percent_decode(*segment); !decoded) {
    r.refusal = text_reply(http::status::bad_request, "Invalid URL: the path parameter is not valid UTF-8 text");
  } else if (!is_json_content_type(head)) {
    r.refusal = text_reply(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
  } else {
    r.api_name = std::move(*decoded);
  }
  if (r.refusal) r.refusal->close = true;
  return r;
}

Reply handle_api(ServeState& st, const std::string& name, const Request& req) {
  nlohmann::json args;
  try {
    args = parse_json_strict(req.body(), kBodyMaxDepth);
  } catch (const std::exception& e) {
    return text_reply(http::status::bad_request, "Failed to parse the request body as JSON: " + chain_text(e));
  }
  if (!token_matches(req, st.token) || !is_local_host(req))
    return json_reply(http::status::forbidden, {{"ok", false}, {"error", "forbidden"}});
  try {
    // {"ok": true, "value": ...} as dump_json writes it, around the value's text.
    Reply r;
    r.status = http::status::ok;
    r.content_type = "application/json";
    r.body = "{\"ok\":true,\"value\":" + dispatch_api(st, name, args) + "}";
    return r;
  } catch (const std::exception& e) {
    return json_reply(http::status::ok, {{"ok", false}, {"error", chain_text(e)}});
  }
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
    // A file that cannot be read is answered like a missing one.
  }
  if (!bytes) return empty_reply(http::status::not_found);
  Reply r;
  r.content_type = std::string(content_type_for(file));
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

Reply bad_request() {
  Reply r = empty_reply(http::status::bad_request);
  r.close = true;
  return r;
}

Reply body_too_large() {
  Reply r = text_reply(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
  r.close = true;
  return r;
}

}  // namespace qb::cli
