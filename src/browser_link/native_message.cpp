#include "browser_link/native_message.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/json/dump.hpp"

namespace qb::browser_link {

namespace {

// Reads up to `want` bytes into `out` (appended); the count read, short only at the end of input.
size_t read_up_to(int fd, std::string& out, size_t want) {
  // Grow by what arrives: an announced length alone never costs memory.
  constexpr size_t kChunk = 64 * 1024;
  size_t got = 0;
  while (got < want) {
    size_t step = std::min(kChunk, want - got);
    size_t at = out.size();
    out.resize(at + step);
    ssize_t n = read_some(fd, std::span<char>(out).subspan(at, step));
    if (n < 0) {
      out.resize(at);
      throw os_error(errno);
    }
    out.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

std::optional<Json> read_native_message(int fd) {
  std::string head;
  if (read_up_to(fd, head, 4) < 4) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  uint32_t length = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  if (length > kNativeMessageLimit) fail("message of {} bytes is too large", length);
  std::string body;
  if (read_up_to(fd, body, length) < length) throw Error("the message ended before its announced length");
  return with_context("message is not JSON", [&] { return parse_json_strict(body); });
}

void write_native_message(int fd, const Json& value) {
  std::string body = dump_json(value);
  auto n = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  frame += body;
  // One write for the whole message, so that reports from several tasks never interleave.
  write_all(fd, frame, "");
}

Json status_message(std::string_view state, std::string_view host, std::optional<std::string_view> error) {
  Json out = {{"type", "status"}, {"state", state}, {"host", host}};
  if (error) out["error"] = *error;
  return out;
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 255 || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || std::string_view("%-.:@[]_").find(c) != std::string_view::npos;
  });
}

}  // namespace qb::browser_link
