#include "session/grading/secret_mask.hpp"

#include "platform/crypto/hash.hpp"

namespace qb::session::grading {

namespace {

bool ends_value(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\''; }

// The URL that starts at `start` (its scheme's "://" at `sep`) up to `end`, masked.
std::string masked_url(std::string_view url, size_t sep) {
  std::string out(url.substr(0, sep + 3));
  std::string_view rest = url.substr(sep + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += kMasked;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  if (authority_end == std::string_view::npos) return out;
  std::string_view tail = rest.substr(authority_end);
  const size_t q = tail.find('?');
  if (q == std::string_view::npos) return out + std::string(tail);
  const size_t hash = tail.find('#', q);
  out += tail.substr(0, q + 1);
  out += kMasked;
  if (hash != std::string_view::npos) out += tail.substr(hash);
  return out;
}

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A URL: a scheme right before "://", up to the next white space or quote.
    if (text.compare(i, 3, "://") == 0) {
      size_t scheme = out.size();
      while (scheme > 0 && scheme_char(out[scheme - 1])) --scheme;
      if (scheme < out.size()) {
        size_t end = i;
        while (end < text.size() && !ends_value(text[end])) ++end;
        std::string url = out.substr(scheme) + std::string(text.substr(i, end - i));
        out.resize(scheme);
        out += masked_url(url, url.size() - (end - i));
        i = end;
        continue;
      }
    }
    if (text[i] == '=') {
      out += '=';
      size_t end = i + 1;
      while (end < text.size() && !ends_value(text[end])) ++end;
      // "==" is a comparison, not an assignment.
      if (end > i + 1 && text[i + 1] != '=') {
        out += kMasked;
      } else {
        out += text.substr(i + 1, end - i - 1);
      }
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string value_digest(std::string_view value) { return "#" + sha256_hex(value).substr(0, 16); }

std::string bounded_text(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  const std::string digest = " \u2026" + value_digest(text);
  size_t keep = bytes > digest.size() ? bytes - digest.size() : 0;
  // Whole characters: never cut inside a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + digest;
}

}  // namespace qb::session::grading
