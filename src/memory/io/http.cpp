#include "memory/io/http.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/text.hpp"

namespace qb::memory::io {

HttpStatusError::HttpStatusError(std::string what, int status_code, std::string body_text)
    : Error(fmt::format("{}: HTTP {}: {}", what, status_text(status_code), body_text)),
      what_text(std::move(what)),
      status(status_code),
      body(std::move(body_text)) {}

HttpResponse MemoryHttpClient::request(std::string_view method, const std::string& url, HttpHeaders headers,
                                       std::string_view body) const {
  headers.emplace_back("User-Agent", std::string(kMemoryUserAgent));
  return client_.request(method, url, headers, body);
}
HttpResponse MemoryHttpClient::get(const std::string& url, HttpHeaders headers) const {
  return request("GET", url, std::move(headers));
}
HttpResponse MemoryHttpClient::post(const std::string& url, HttpHeaders headers, std::string_view body) const {
  return request("POST", url, std::move(headers), body);
}

MemoryHttpClient http_client(settings::Duration timeout) {
  auto total = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  HttpClientOptions options;
  options.total_timeout = total;
  options.connect_timeout = std::min(total, std::chrono::milliseconds(4000));
  return MemoryHttpClient(options);
}

HttpResponse check_http_status(HttpResponse response, std::string_view what) {
  if (response.status >= 200 && response.status <= 299) return response;
  std::string body = response.body_error ? std::string() : response.text();
  throw HttpStatusError(std::string(what), response.status, first_chars(body, 300));
}

bool worth_retrying(const std::exception& error) {
  const auto* status = dynamic_cast<const HttpStatusError*>(&error);
  if (!status) return true;
  return !(status->status >= 400 && status->status <= 499 && status->status != 408 && status->status != 429);
}

}  // namespace qb::memory::io
