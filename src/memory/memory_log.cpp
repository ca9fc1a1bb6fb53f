#include "memory/memory_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/text/text.hpp"

namespace qb::memory {

void memory_log(const settings::MemoryConfig& config, std::string_view message) {
  try {
    core::create_folders(config.home);
  } catch (const Error&) {
    return;  // a log line that cannot be written is no error
  }
  std::filesystem::path file = config.home / "memory.log";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line, so lines of processes logging at once never interleave.
  std::string line = fmt::format("{} {}\n", format_rfc3339(now(), SecondsForm::whole), message);
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

std::string format_rfc3339(Time t, SecondsForm form, bool z) {
  return time_text(t, 'T', form == SecondsForm::micros ? TimeDigits::micros : TimeDigits::seconds, z ? "Z" : "+00:00");
}

std::string format_rfc3339_utc(Time t) { return rfc3339_text(t); }

std::string now_text() { return format_rfc3339(now(), SecondsForm::whole); }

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

}  // namespace qb::memory
