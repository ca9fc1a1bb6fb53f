// What `qb serve` answers, request by request: POST /api/{name} runs a core command for a
// caller that shows the access token and a loopback Host; every other path serves the built web
// UI, with the token written into its index.html. The server (serve.cpp) reads requests and
// writes replies; nothing here touches a socket, and the handlers that block (store, files) are
// called on the blocking pool.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/llm/llm.hpp"

namespace qb::cli {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// The largest request body read (2 MiB).
inline constexpr std::size_t kMaxBody = 2 * 1024 * 1024;

// A reply before it is written; the server adds the length and connection headers.
struct Reply {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string content_type;  // no header when empty
  std::string body;
  bool no_store = false;    // Cache-Control: no-store
  bool allow_post = false;  // Allow: POST
  bool close = false;       // the connection ends after this reply
};

// The server's state, built once and shared by every request; only the store inside changes.
struct ServeState;

// Builds the state over the task store at `store_path` (opened now: its errors are thrown as
// they are), with a fresh access token of 32 hex digits from the system's secure random source,
// kept in memory only.
std::shared_ptr<ServeState> make_serve_state(const std::filesystem::path& store_path, core::llm::Llm llm,
                                             std::optional<std::filesystem::path> static_dir);

// What answers the sync_* commands: the sync endpoint of the process, when it runs. Without it
// they fail with "sync is not running". Called on the blocking pool.
using SyncApi = std::function<nlohmann::json(const std::string& name, const nlohmann::json& args)>;
void set_sync_api(ServeState& state, SyncApi api);

// How a request head is routed. A request with more than one Host header is refused as
// malformed (bad_request). For /api/{name}: the decoded name, or the refusal due before the
// body is read (405 with Allow: POST for another method, 400 for a name that does not decode to
// UTF-8, 415 for a content type that is not JSON). Neither for every other path.
struct Route {
  std::optional<std::string> api_name;
  std::optional<Reply> refusal;
};
Route route(const Request& head);

// POST /api/{name} with its whole body: 400 for a body that is not one JSON value, then 403
// for a wrong token or a Host that is not local, then the command's {"ok": ...} reply (200).
// Blocks: core calls take the one store lock in arrival order (letting it go while they wait
// for a model), so a call never fails because another is writing.
Reply handle_api(ServeState& state, const std::string& name, const Request& request);
// Any other path: 403 for a Host that is not local, 404 without --static, 400 for a path with
// "..", a leading "." or a leading "\", else the file (index.html for unknown paths, with the
// token written in). Blocks on the file system.
Reply serve_static(const ServeState& state, const Request& request);

// A request that cannot be read as HTTP: 400, empty body, connection closed.
Reply bad_request();
// A body over kMaxBody: 413, connection closed.
Reply body_too_large();

}  // namespace qb::cli
