#include "platform/crypto/uuid_text.hpp"

namespace qb {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens exactly after digits 8, 12, 16 and 20 when `hyphens`.
std::optional<UuidBytes> read_hex(std::string_view text, bool hyphens) {
  if (text.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  UuidBytes out{};
  size_t digit = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    out[digit / 2] = static_cast<uint8_t>(out[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return out;
}

}  // namespace

std::optional<UuidBytes> read_uuid(std::string_view text) {
  if (text.size() == 32) return read_hex(text, false);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return read_hex(text.substr(1, 36), true);
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.starts_with(kUrn)) return read_hex(text.substr(kUrn.size()), true);
  return read_hex(text, true);
}

}  // namespace qb
