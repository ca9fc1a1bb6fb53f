/*
 * Runs blocking HTTP exchanges on libcurl, which is reached through a table of function pointers
 * filled on first use. A request sets libcurl up once per process, checks and builds its header
 * list, borrows an easy handle from the client's pool, and lets on_header and on_body fill an
 * Exchange while easy_perform blocks. Failures before the headers are complete throw; later ones
 * come back in body_error beside what was read. Copies of a client share the pool and the fixed
 * address list, both held in Shared, where a mutex guards the idle handles and a once flag guards
 * the list.
 */
#include "platform/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/error.hpp"
#include "platform/proc/shared_library.hpp"
#include "platform/text/unicode.hpp"

namespace qb {
namespace {

// libcurl, opened on first use (see platform/proc/shared_library.hpp).
struct CurlApi {
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_perform) easy_perform;
  // Calls through this pointer bypass the type-checking macros of curl.h, and the function is
  // variadic, so a value must be passed in exactly the type libcurl reads: long for numbers (hence
  // 1L), curl_off_t for the _LARGE options.
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_easy_reset) easy_reset;

  CurlApi() : library("libcurl.so.4") {
    library.bind(easy_cleanup, "curl_easy_cleanup");
    library.bind(easy_getinfo, "curl_easy_getinfo");
    library.bind(easy_init, "curl_easy_init");
    library.bind(easy_perform, "curl_easy_perform");
    library.bind(easy_setopt, "curl_easy_setopt");
    library.bind(easy_strerror, "curl_easy_strerror");
    library.bind(global_init, "curl_global_init");
    library.bind(slist_append, "curl_slist_append");
    library.bind(slist_free_all, "curl_slist_free_all");
    library.bind(easy_reset, "curl_easy_reset");
  }
  SharedLibrary library;
};

// The first call builds the table; threads that arrive meanwhile wait for that one construction.
const CurlApi& curl() {
  static const CurlApi api;
  return api;
}

// Keeps the result of the single set-up call, so after a failure later requests fail with the same
// message instead of trying again.
void global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl().global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) fail("cannot set up the HTTP client: {}", curl().easy_strerror(result));
}

// Folds ASCII letters only, whatever the locale; bytes from 0x80 up must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // libcurl hands over header lines with their line ending, so CR and LF go from the end too: "
  // text/html\r\n" becomes "text/html".
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Accepts visible ASCII without HTTP's separators: "X-Id" passes, "X Id" and "X:Id" do not.
bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// What one exchange collects while libcurl runs it.
struct Exchange {
  HttpResponse response;
  // Tells request() whether a failure came before or after a complete header block, which decides
  // between throwing and body_error.
  bool headers_done = false;
  std::optional<size_t> max_body;
  bool body_too_large = false;
};

// libcurl calls this once per header line, status line and closing blank line included; `data` is
// not NUL-terminated. Returning anything but the byte count would abort the transfer, so lines of
// no interest still return n.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 1xx or a redirect): start over.
    ex->response.headers.clear();
    ex->headers_done = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    ex->headers_done = true;
    return n;
  }
  // Only the first colon separates: "X-Time: 10:30" gives the value "10:30".
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(trim_ows(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // A body of exactly max_body bytes is accepted. With a limit of 10 and 8 bytes held, a chunk of
  // 3 would make 11 and is refused whole, leaving the 8 in the body.
  if (ex->max_body && ex->response.body.size() + size * count > *ex->max_body) {
    // Returning less than given makes libcurl end the transfer.
    ex->body_too_large = true;
    return 0;
  }
  ex->response.body.append(data, size * count);
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

}  // namespace

// Easy handles that finished a request, each keeping its connections open for the next one
// (libcurl keeps them across curl_easy_reset). A handle serves one request at a time.
struct HttpClient::Shared {
  static constexpr size_t kIdleHandles = 8;
  std::mutex m;
  std::vector<std::unique_ptr<CURL, EasyDeleter>> idle;
  std::once_flag resolve_built;
  std::unique_ptr<curl_slist, ListDeleter> resolve;  // set once, before the first request runs

  // The fixed addresses as libcurl takes them; built by the first request.
  void build_resolve(const std::vector<HostOverride>& overrides) {
    // If a step throws, call_once leaves the flag unset and the next request builds the list anew.
    // The list stays local until it is complete, so `resolve` never holds half of it.
    std::call_once(resolve_built, [&] {
      std::unique_ptr<curl_slist, ListDeleter> list;
      for (const auto& o : overrides) {
        const std::string line = fmt::format("{}:{}:{}", o.host, o.port, o.address);
        curl_slist* next = curl().slist_append(list.get(), line.c_str());
        if (!next) fail("out of memory setting up the HTTP client");
        // slist_append returns the head, which for a non-empty list is the pointer already owned,
        // and reset would free that very list; so ownership is released first. The null test comes
        // before, so after a failed append the earlier nodes are still freed.
        list.release();
        list.reset(next);
      }
      resolve = std::move(list);
    });
  }

  // Takes the most recently returned handle, or makes a new one when none is idle, so parallel
  // requests never share a handle and are not limited in number. The reset drops the previous
  // request's options, some of which pointed into memory that is gone by now.
  std::unique_ptr<CURL, EasyDeleter> take() {
    {
      std::lock_guard lock(m);
      if (!idle.empty()) {
        auto easy = std::move(idle.back());
        idle.pop_back();
        curl().easy_reset(easy.get());
        return easy;
      }
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
    if (!easy) fail("cannot set up the HTTP client");
    return easy;
  }
  void give_back(std::unique_ptr<CURL, EasyDeleter> easy) {
    std::lock_guard lock(m);
    // A handle beyond the limit is destroyed, and its connections with it: if 10 requests finish
    // while the pool is empty, 8 handles stay and 2 are cleaned up.
    if (idle.size() < kIdleHandles) idle.push_back(std::move(easy));
  }
};

// For a repeated header such as Set-Cookie the later values can be reached only through `headers`.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// A partly read body is withheld here, though its bytes stay in `body`.
std::string HttpResponse::text() const {
  if (body_error) return {};
  return utf8_lossy(body);
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

HttpResponse HttpClient::get(const std::string& url, const HttpHeaders& headers) const {
  return request("GET", url, headers);
}

HttpResponse HttpClient::post(const std::string& url, const HttpHeaders& headers,
                              std::string_view body) const {
  return request("POST", url, headers, body);
}

HttpResponse HttpClient::request(std::string_view method, const std::string& url,
                                 const HttpHeaders& headers, std::string_view body) const {
  // Must come before build_resolve, which already calls into libcurl.
  global_init();
  shared_->build_resolve(options_.host_overrides);
  // Check every header before anything is built: a value with CR or LF would split the request.
  // The value itself never goes into the message, since headers carry secrets.
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](char c) { return is_token_char((unsigned char)c); }))
      fail("invalid header name");
    if (!is_valid_header_value(value)) fail("invalid value for header {}", name);
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl().slist_append(list.get(), line.c_str());
    if (!next) fail("out of memory building a request");
    list.release();
    list.reset(next);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  curl_slist* next = curl().slist_append(list.get(), "Expect:");
  if (!next) fail("out of memory building a request");
  list.release();
  list.reset(next);

  std::unique_ptr<CURL, EasyDeleter> easy = shared_->take();
  CURL* c = easy.get();
  Exchange ex;
  ex.max_body = options_.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl().easy_setopt(c, CURLOPT_URL, url.c_str());
  curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl keeps this pointer without copying the list, so `list` has to outlive easy_perform.
  // The same holds for errbuf, ex, the resolve list and the body.
  curl().easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  // Redirects are not followed, since CURLOPT_FOLLOWLOCATION stays at its default: a 302 reaches
  // the caller as the response.
  curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Read without the mutex: build_resolve has gone through call_once by now, and nothing changes
  // the list afterwards. It is null when there are no overrides.
  if (shared_->resolve) curl().easy_setopt(c, CURLOPT_RESOLVE, shared_->resolve.get());
  if (options_.extra_ca_file) {
    // The file's CAs, and the system's through its certificate folder.
    curl().easy_setopt(c, CURLOPT_CAINFO, options_.extra_ca_file->c_str());
    curl().easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (options_.connect_timeout)
    curl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(options_.connect_timeout->count()));
  if (options_.total_timeout)
    curl().easy_setopt(c, CURLOPT_TIMEOUT_MS, long(options_.total_timeout->count()));
  if (options_.stall_timeout) {
    curl().easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // A time of 0 would switch the check off, so a stall limit of 0 s becomes 1 s.
    curl().easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(std::max<int64_t>(1, options_.stall_timeout->count())));
  }
  // A string_view need not end in NUL, as CURLOPT_CUSTOMREQUEST requires, hence the copy. Names
  // are compared exactly, so "get" is sent as a custom method; GET and HEAD ignore `body`.
  std::string method_text(method);
  if (method == "HEAD") {
    // A HEAD reply announces a body it does not send.
    curl().easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl().easy_setopt(c, CURLOPT_POST, 1L);
    curl().easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  } else if (method == "GET") {
    curl().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    // Setting post fields makes libcurl send a body, while the custom name above replaces the word
    // POST in the request line.
    if (!body.empty()) {
      curl().easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
  }

  CURLcode rc = curl().easy_perform(c);
  if (rc != CURLE_OK) {
    std::string why = curl().easy_strerror(rc);
    // errbuf, when filled, says more about this failure than the general text for rc.
    if (errbuf[0] != '\0') why = errbuf;
    if (!ex.headers_done) {
      // Leaving by this exception destroys the handle instead of returning it to the pool.
      Error e(why);
      e.context(fmt::format("error sending request for url ({})", url));
      throw e;
    }
    ex.response.body_error = ex.body_too_large
                                 ? fmt::format("the response body is larger than {} bytes", *ex.max_body)
                                 : "error reading the response body: " + why;
  }
  long status = 0;
  curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = int(status);
  // Nothing of this request may reach the next one but the open connection.
  curl().easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl().easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  shared_->give_back(std::move(easy));
  return std::move(ex.response);
}

bool is_valid_header_value(std::string_view value) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and fail
  // the test against 0x20.
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The phrase comes from this table, not from the server, whose status line on_header does not
// keep.
std::string status_text(int status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

}  // namespace qb
