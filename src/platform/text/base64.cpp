#include "platform/text/base64.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>

#include "platform/crypto/openssl_choice.hpp"
#include "platform/error.hpp"

namespace qb {

namespace {

// From this size on OpenSSL's table coder does the standard form, about ten times as fast as
// libsodium's constant-time one: shared files, small ones too, travel as base64. The secrets that
// pass through here (keys, tokens) are a few hundred bytes at most and keep the constant-time
// coder, whose timing tells nothing of the bytes. Both give and take exactly the same texts.
constexpr size_t kBase64OpenSslFrom = 1024;
// OpenSSL counts in int: large inputs go through in pieces of whole groups.
constexpr size_t kPieceBytes = size_t{3} << 24;

// libsodium's decoder reads some bytes above 0x7f as letters of the alphabet: those texts are
// refused before it sees them.
size_t first_non_ascii(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) > 0x7f) return i;
  return std::string_view::npos;
}

bool is_base64_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

void encode_large(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4 + 1);
  size_t written = start;
  for (size_t at = 0; at < bytes.size(); at += kPieceBytes) {
    const size_t n = std::min(kPieceBytes, bytes.size() - at);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                   reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                   static_cast<int>(n)));
  }
  out.resize(written);
}

// OpenSSL's block reader skips white space at either end and reads "=" as zero bits anywhere, so
// the canonical form is checked here: whole groups, padding only at the end, letters at both ends
// of the data, and zero bits under the padding.
bool decode_large(std::string& out, std::string_view text) {
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return false;
  const std::string_view data = text.substr(0, text.size() - pad);
  if (data.find('=') != std::string_view::npos || !is_base64_letter(data.front()) ||
      !is_base64_letter(data.back()))
    return false;
  out.resize(text.size() / 4 * 3);
  const size_t piece_text = kPieceBytes / 3 * 4;
  size_t written = 0;
  for (size_t at = 0; at < text.size(); at += piece_text) {
    const size_t n = std::min(piece_text, text.size() - at);
    const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                    reinterpret_cast<const unsigned char*>(text.data() + at), static_cast<int>(n));
    if (got < 0 || static_cast<size_t>(got) != n / 4 * 3) return false;
    written += static_cast<size_t>(got);
  }
  const size_t length = written - pad;
  if (pad > 0 && out[length] != '\0') return false;  // bits set under the padding
  out.resize(length);
  return true;
}

}  // namespace

void base64_encode_append(std::string& out, std::string_view bytes) {
  if (use_openssl_for(bytes.size(), kBase64OpenSslFrom)) return encode_large(out, bytes);
  // The encoded length counts the terminating NUL that libsodium writes.
  const size_t start = out.size();
  out.resize(start + sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data() + start, out.size() - start, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

bool base64_decode_into(std::string& out, std::string_view text) {
  if (use_openssl_for(text.size(), kBase64OpenSslFrom)) return decode_large(out, text);
  if (first_non_ascii(text) != std::string_view::npos) return false;
  out.resize(text.size() / 4 * 3 + 3);
  size_t len = 0;
  // Without an end pointer libsodium refuses text it did not read to the end.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  out.resize(len);
  return true;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  if (!base64_decode_into(out, text)) return std::nullopt;
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string base64url_decode(std::string_view text) {
  if (const size_t at = first_non_ascii(text); at != std::string_view::npos)
    throw Error(fmt::format("invalid base64url at byte {}", at));
  std::string out(text.size() * 3 / 4 + 1, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    const size_t at = end ? static_cast<size_t>(end - text.data()) : text.size();
    throw Error(fmt::format("invalid base64url at byte {}", at));
  }
  out.resize(len);
  return out;
}

}  // namespace qb
