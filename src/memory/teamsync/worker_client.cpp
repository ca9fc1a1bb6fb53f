/*
 * Reaches storage in two hops: a JSON route called with the bearer token hands out signed URLs,
 * and the object bytes then travel through a second HTTP client that is not given the token.
 * worker_settings checks the configuration and builds both clients. JSON requests go through
 * worker_call, and the upload, existence, download and listing functions build on it. Both hops
 * run inside retry_once, so a passing failure gets one more try. Failures are thrown, except that
 * worker_download keeps a single object's failure in that object's entry.
 */
#include "memory/teamsync/worker_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/net/url.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::teamsync {

namespace {

constexpr size_t kKeysPerGet = 50;
// Worker replies are small JSON documents; objects and list pages may be large but not unbounded.
constexpr size_t kMaxWorkerReply = size_t{8} << 20;
constexpr size_t kMaxStorageBody = size_t{256} << 20;

// Runs `attempt`, and once more after the pause unless its failure is a refusal.
template <typename F>
auto retry_once(std::string_view label, F&& attempt) -> decltype(attempt()) {
  // `attempt` may run twice, so it must not use up anything it captures; the callers build their
  // headers inside the lambda for this reason. A failure not worth retrying leaves unchanged at
  // once, while a second failure is thrown with both messages, since the first may show the real
  // cause.
  std::string first;
  try {
    return attempt();
  } catch (const std::exception& e) {
    if (!io::worth_retrying(e)) throw;
    first = chain_text(e);
  }
  std::this_thread::sleep_for(io::kRetryPause);
  try {
    return attempt();
  } catch (const std::exception& e) {
    throw Error(fmt::format("{} failed twice: {} (first: {})", label, chain_text(e), first));
  }
}

// Sends one request, turning a transport failure into "{unreachable}" over its cause.
HttpResponse send(const io::MemoryHttpClient& http, std::string_view unreachable, std::string_view method,
                  const std::string& url, HttpHeaders headers, std::string_view body = {}) {
  try {
    return http.request(method, url, std::move(headers), body);
  } catch (Error& e) {
    e.context(std::string(unreachable));
    throw;
  }
}

// The body of a 2xx reply; a body cut short is an error of its own.
std::string whole_body(HttpResponse response) {
  if (response.body_error) throw Error(*response.body_error);
  return std::move(response.body);
}

// Keeps letters, digits and "-_.~" and writes each other byte as %XX, so "a/b" becomes "a%2Fb" and
// cannot add a path segment. Multi-byte characters are encoded byte by byte: "é" in UTF-8 gives
// "%C3%A9". The loop variable is unsigned so that bytes above 0x7F format as two hex digits, not
// as negative numbers.
std::string percent_encode_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~')
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The signed URL the "/v1/get" reply gives for `key`, if any.
std::optional<std::string> signed_url(const Json& reply, const std::string& key) {
  // A reply of an unexpected shape is treated like a missing key, and the caller decides what that
  // means: worker_head skips the key, worker_download records an error.
  if (!reply.is_object()) return std::nullopt;
  auto urls = reply.find("urls");
  if (urls == reply.end() || !urls->is_object()) return std::nullopt;
  auto url = urls->find(key);
  if (url == urls->end() || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

}  // namespace

void check_worker_url(std::string_view text) {
  constexpr std::string_view kMessage = "the Worker URL must use https";
  Url url;
  try {
    url = parse_url(text);
  } catch (Error& e) {
    e.context(std::string(kMessage));
    throw;
  }
  if (url.scheme == "https" && url.host && !url.host->empty()) return;
  // The host is compared whole, so a longer name that merely starts with "localhost" does not pass
  // over plain http.
  if (url.scheme == "http" && url.host && (*url.host == "localhost" || *url.host == "127.0.0.1")) return;
  throw Error(std::string(kMessage));
}

PutUrl read_put_url(std::string_view json_text) {
  auto doc = JsonDocument::parse(json_text);
  JsonRecord record(doc, doc.root(), "struct PutUrl", {"key", "url", "headers"});
  PutUrl put{record.string("key"), record.string("url"), {}};
  // Headers are optional: when absent or null the list stays empty, while another value that is
  // not an object fails at its place in the document.
  if (const Json* headers = record.find("headers"); headers && !headers->is_null()) {
    if (!headers->is_object()) doc.fail_at(*headers, "invalid type: " + json_unexpected(*headers) + ", expected a map");
    for (const auto& [name, value] : headers->items()) put.headers.emplace_back(name, json_string(doc, value));
  }
  return put;
}

WorkerClient worker_settings(const settings::MemoryConfig& config) {
  io::MemoryHttpClient http = io::http_client(config.net_timeout);
  if (!config.worker_url) throw Error("QB_MEMORY_WORKER_URL is not set");
  if (!config.token) throw Error("QB_MEMORY_TOKEN is not set");
  // Checked before a WorkerClient exists, so no request can carry the token to a refused URL.
  check_worker_url(*config.worker_url);
  HttpClientOptions worker = http.options();
  worker.max_body = kMaxWorkerReply;
  // Storage gets its own options because objects can be large: the limit is on stalling, so a long
  // transfer can go on while data keeps moving.
  HttpClientOptions storage;
  storage.connect_timeout = http.options().connect_timeout;
  // The cast drops fractions of a second, so a time-out of 500 ms would become 0; the lower bound
  // makes it 1 s. A time-out of 2500 ms gives 2 s.
  storage.stall_timeout = std::max(std::chrono::seconds(1),
                                   std::chrono::duration_cast<std::chrono::seconds>(config.net_timeout));
  storage.max_body = kMaxStorageBody;
  return WorkerClient{*config.worker_url, *config.token, io::MemoryHttpClient(worker), io::MemoryHttpClient(storage)};
}

Json worker_call(const WorkerClient& client, std::string_view method, std::string_view path,
                 const std::optional<Json>& body) {
  const std::string label = fmt::format("worker {}", path);
  const std::string url = client.base_url + std::string(path);
  const std::string body_text = body ? dump_json(*body) : std::string();
  // Headers are rebuilt for each attempt because send takes them by move. Reading and parsing the
  // reply happen inside the attempt too, so a body cut short or invalid JSON also falls under the
  // retry rule.
  return retry_once(label, [&] {
    HttpHeaders headers{{"Authorization", "Bearer " + client.token}};
    if (body) headers.emplace_back("Content-Type", "application/json");
    auto reply = io::check_http_status(
        send(client.http, "worker unreachable", method, url, std::move(headers), body_text), label);
    return parse_json_strict(whole_body(std::move(reply)));
  });
}

Json worker_post(const WorkerClient& client, std::string_view path, const Json& body) {
  return worker_call(client, "POST", path, body);
}
Json worker_whoami(const WorkerClient& client) { return worker_call(client, "GET", "/v1/whoami", std::nullopt); }
Json worker_members(const WorkerClient& client) {
  return worker_call(client, "GET", "/v1/team/members", std::nullopt);
}
Json worker_add_member(const WorkerClient& client, std::string_view user, bool admin) {
  return worker_post(client, "/v1/team/members", Json{{"role", admin ? "admin" : "member"}, {"user", user}});
}
Json worker_remove_member(const WorkerClient& client, std::string_view user) {
  return worker_call(client, "DELETE", "/v1/team/members/" + percent_encode_segment(user), std::nullopt);
}

std::string worker_put(const WorkerClient& client, const Json& body, std::string_view bytes) {
  Json reply = worker_post(client, "/v1/put", body);
  // The reply is turned back into text because read_put_url checks the fields against a document
  // it parses itself.
  PutUrl put = read_put_url(dump_json(reply));
  // Only the storage upload repeats here, with the same signed URL and key; the "/v1/put" call
  // before it had its own retry.
  retry_once("upload", [&] {
    HttpHeaders headers;
    // The headers that came with the signed URL are sent along, except Content-Length, which is
    // left out whatever its letter case.
    for (const auto& [name, value] : put.headers)
      if (lower_full(name) != "content-length") headers.emplace_back(name, value);
    auto response = send(client.storage, "storage unreachable", "PUT", put.url, std::move(headers), bytes);
    // 412 means a precondition failed. That can happen when a first attempt stored the object but
    // its reply was lost, so it must not turn a finished upload into a failure.
    if (response.status != 412) io::check_http_status(std::move(response), "upload");
    return 0;
  });
  return put.key;
}

std::string worker_put_object(const WorkerClient& client, std::string_view kind, std::string_view name,
                              std::string_view bytes) {
  return worker_put(client, Json{{"kind", kind}, {"name", name}, {"size", bytes.size()}}, bytes);
}

std::set<std::string> worker_head(const WorkerClient& client, const std::vector<std::string>& keys) {
  std::set<std::string> present;
  // Keys go out in chunks of kKeysPerGet: 120 keys make calls of 50, 50 and 20. An empty list
  // makes no call at all.
  for (size_t start = 0; start < keys.size(); start += kKeysPerGet) {
    std::vector<std::string> chunk(keys.begin() + start, keys.begin() + std::min(keys.size(), start + kKeysPerGet));
    Json reply = worker_post(client, "/v1/get", Json{{"keys", chunk}, {"method", "HEAD"}});
    for (const auto& key : chunk) {
      auto url = signed_url(reply, key);
      // A key without a signed URL is left out of the result, just like an object that does not
      // exist.
      if (!url) continue;
      bool exists = retry_once("head", [&] {
        auto response = send(client.storage, "storage unreachable", "HEAD", *url, {});
        // 404 is a valid answer here, not a failure, so it returns without a retry. Other statuses
        // outside 2xx throw and are judged by the retry rule.
        if (response.status >= 200 && response.status <= 299) return true;
        if (response.status == 404) return false;
        fail("head {}: HTTP {}", key, status_text(response.status));
      });
      if (exists) present.insert(key);
    }
  }
  return present;
}

std::vector<Download> worker_download(const WorkerClient& client, const std::vector<std::string>& keys) {
  std::vector<Download> out;
  out.reserve(keys.size());
  for (size_t start = 0; start < keys.size(); start += kKeysPerGet) {
    std::vector<std::string> chunk(keys.begin() + start, keys.begin() + std::min(keys.size(), start + kKeysPerGet));
    // This call lies outside the try below, so its failure ends the whole download, including the
    // chunks already fetched.
    Json reply = worker_post(client, "/v1/get", Json{{"keys", chunk}});
    for (const auto& key : chunk) {
      auto url = signed_url(reply, key);
      // The refused key still gets an entry, which keeps the result at one entry per key in the
      // order asked.
      if (!url) {
        out.push_back({key, Error(fmt::format("worker refused {}", key))});
        continue;
      }
      // Catches per key, after the retry has been used up, so one bad object does not cost the
      // others.
      try {
        out.push_back({key, retry_once("download", [&] {
                         return whole_body(io::check_http_status(
                             send(client.storage, "storage unreachable", "GET", *url, {}), "download"));
                       })});
      } catch (const Error& e) {
        // An Error is stored as it is, with the context added on the way; another exception keeps
        // only its message.
        out.push_back({key, e});
      } catch (const std::exception& e) {
        out.push_back({key, Error(e.what())});
      }
    }
  }
  return out;
}

std::vector<Download> worker_get_text(const WorkerClient& client, const std::vector<std::string>& keys) {
  return decode_downloads(worker_download(client, keys));
}

std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  // Matches the bare tag only; one written with attributes is not found. A missing closing tag
  // also gives nothing, not the rest of the text.
  size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  size_t end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string value(text.substr(start, end - start));
  value = replace_all(std::move(value), "&lt;", "<");
  value = replace_all(std::move(value), "&gt;", ">");
  value = replace_all(std::move(value), "&quot;", "\"");
  value = replace_all(std::move(value), "&apos;", "'");
  // Must come last: "&amp;lt;" stands for the literal text "&lt;", and replacing "&amp;" first
  // would let the "&lt;" step turn it into "<".
  return replace_all(std::move(value), "&amp;", "&");
}

ListPage read_list_page(std::string_view xml) {
  ListPage page;
  constexpr std::string_view kOpen = "<Contents>", kClose = "</Contents>";
  size_t at = xml.find(kOpen);
  while (at != std::string_view::npos) {
    size_t start = at + kOpen.size();
    size_t next = xml.find(kOpen, start);
    // The piece ends at the next opening tag and then at its own closing tag, so an entry without
    // a Key cannot pick up the Key of the entry after it. Without a closing tag, the piece is kept
    // up to the next entry.
    std::string_view piece = xml.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    piece = piece.substr(0, piece.find(kClose));
    // No stored object has an empty key: such an entry names nothing.
    if (auto key = xml_tag_text(piece, "Key"); key && !key->empty())
      page.objects.push_back({std::move(*key), xml_tag_text(piece, "LastModified").value_or("")});
    at = next;
  }
  // The token is read only when IsTruncated is exactly "true"; otherwise next_token stays empty,
  // which ends the loop in worker_list.
  if (xml_tag_text(xml, "IsTruncated") == "true") page.next_token = xml_tag_text(xml, "NextContinuationToken");
  return page;
}

std::vector<ListedObject> worker_list(const WorkerClient& client, const std::optional<std::string>& area) {
  std::vector<ListedObject> objects;
  std::optional<std::string> token;
  for (;;) {
    // The first round sends a null token and each later round the one from the page before. The
    // worker signs a new URL for every page.
    Json body{{"area", area ? Json(*area) : Json(nullptr)}, {"continuation_token", token ? Json(*token) : Json(nullptr)}};
    Json reply = worker_post(client, "/v1/list", body);
    if (!reply.is_object() || !reply.contains("url") || !reply["url"].is_string())
      throw Error("worker gave no list url");
    const std::string url = reply["url"].get<std::string>();
    // The page is fetched whole before any of it is parsed or appended, so a retry cannot add
    // objects twice.
    std::string xml = retry_once("list objects", [&] {
      return whole_body(
          io::check_http_status(send(client.storage, "storage unreachable", "GET", url, {}), "list objects"));
    });
    ListPage page = read_list_page(xml);
    std::move(page.objects.begin(), page.objects.end(), std::back_inserter(objects));
    if (!page.next_token) return objects;
    token = std::move(page.next_token);
  }
}

std::vector<ListedObject> worker_list_library(const WorkerClient& client) { return worker_list(client, "library"); }

}  // namespace qb::memory::teamsync
