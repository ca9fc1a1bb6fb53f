// Shared small pieces of the memory code: the memory log (memory.log in the memory home, for
// work nobody watches), its time texts, and the blocking HTTP client with its status check.
#pragma once

#include <string>
#include <string_view>

#include "memory/settings/config.hpp"
#include "platform/error.hpp"
#include "platform/net/http_client.hpp"
#include "platform/time.hpp"

namespace qb::memory {

// Appends "{time} {message}\n" to memory.log in one write, creating the home when missing.
// Never fails.
void memory_log(const settings::MemoryConfig& config, std::string_view message);

enum class SecondsForm { whole, micros };
// "2025-03-01T08:09:10Z" (fraction cut, not rounded) or "2025-03-01T08:09:10.123456Z";
// with `z` false the offset is written "+00:00".
std::string format_rfc3339(Time t, SecondsForm form, bool z = true);
// "+00:00" with a fraction of 3, 6 or 9 digits only when needed.
std::string format_rfc3339_utc(Time t);
// The current time, whole seconds and "Z": the form of the ledger's time columns.
std::string now_text();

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

}  // namespace qb::memory
