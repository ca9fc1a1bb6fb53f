// The blocking HTTP client of the memory code, whose requests carry the memory's user agent,
// and the check that turns a status outside 200..299 into an error.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "memory/settings/config.hpp"
#include "platform/error.hpp"
#include "platform/net/http_client.hpp"

namespace qb::memory::io {

// A response whose status is outside 200..299: "{what}: HTTP {status text}: {first 300 chars}".
class HttpStatusError : public Error {
 public:
  HttpStatusError(std::string what, int status, std::string body);
  std::string what_text;
  int status;
  std::string body;
};

inline constexpr std::string_view kMemoryUserAgent = "quillbarrow-memory/0.1.0";

// The blocking client of the memory code: every request carries the memory's user agent.
class MemoryHttpClient {
 public:
  explicit MemoryHttpClient(HttpClientOptions options) : client_(options) {}
  const HttpClientOptions& options() const { return client_.options(); }
  HttpResponse request(std::string_view method, const std::string& url, HttpHeaders headers,
                       std::string_view body = {}) const;
  HttpResponse get(const std::string& url, HttpHeaders headers = {}) const;
  HttpResponse post(const std::string& url, HttpHeaders headers, std::string_view body) const;

 private:
  HttpClient client_;
};

// A client whose requests end after `timeout`; connecting may take at most min(timeout, 4 s).
MemoryHttpClient http_client(settings::Duration timeout);
// The response itself for a 2xx status; otherwise throws HttpStatusError.
HttpResponse check_http_status(HttpResponse response, std::string_view what);

// Network calls of the memory code are tried at most twice, 750 ms apart; a refusal (an
// HttpStatusError of 400..499 other than 408 and 429) is final at once.
inline constexpr std::chrono::milliseconds kRetryPause{750};
bool worth_retrying(const std::exception& error);

}  // namespace qb::memory::io
