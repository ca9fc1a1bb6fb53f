// The program's one HTTP client: small, blocking, over libcurl. Each call runs one exchange on the
// caller's thread (async code runs it on its blocking pool), bounded by the client's time-outs.
// Header values are checked before they go on the wire, and nothing here ever prints a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/text/unicode.hpp"
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // in the order received, values without surrounding white space
  std::string body;     // the bytes read, whole when body_error is empty
  // Set when the status and headers arrived but the body could not be read to its end
  // (connection closed early, total time-out); the text says why.
  std::optional<std::string> body_error;

  // The first header of that name (compared without regard to case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The body as text, invalid UTF-8 replaced by U+FFFD; empty when the body could not be read.
  std::string text() const;
};

// A host name answered with a fixed address instead of a lookup (tests point service names at
// loopback servers with it).
struct HostOverride {
  std::string host;
  uint16_t port = 0;
  std::string address;
};

struct HttpClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: libcurl's own
  std::optional<std::chrono::milliseconds> total_timeout;    // whole exchange; none: unbounded
  // Ends an exchange that moves no byte for this long (large transfers bounded by progress, not
  // by a total time); none: no such limit.
  std::optional<std::chrono::seconds> stall_timeout;
  // Set only by tests: a PEM file of CAs trusted besides the system's, and fixed addresses.
  std::optional<std::string> extra_ca_file;
  std::vector<HostOverride> host_overrides;
  // A body longer than this ends the exchange; the response then carries a body_error.
  std::optional<size_t> max_body = std::nullopt;
};

// Connections (and TLS sessions) are kept and reused by the later requests of the same client and
// its copies; requests may run on several threads at once.
class HttpClient {
 public:
  // Makes no call into libcurl: the library is opened and set up by the first request, so a
  // client that is built but never used (most of them, at the desktop app's start) costs
  // nothing. That request fails with an Error when libcurl cannot be set up.
  explicit HttpClient(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  // Sends one request and waits for the whole reply. Throws an Error when the request cannot be
  // sent or no status and headers arrive (refused, unresolved, TLS, time-out, a header value that
  // cannot be one); a failure while reading the body is reported in body_error instead.
  // Header values are never part of an error's text.
  HttpResponse request(std::string_view method, const std::string& url, const HttpHeaders& headers,
                       std::string_view body = {}) const;
  HttpResponse get(const std::string& url, const HttpHeaders& headers = {}) const;
  HttpResponse post(const std::string& url, const HttpHeaders& headers, std::string_view body) const;

 private:
  struct Shared;
  HttpClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

// Whether `value` may be sent as a header value: tabs, visible ASCII, spaces and bytes from 0x80 up;
// never CR, LF, NUL or another control character.
bool is_valid_header_value(std::string_view value);

// A status as "429 Too Many Requests"; a code without a standard reason phrase as
// "529 <unknown status code>".
std::string status_text(int status);


}  // namespace qb
