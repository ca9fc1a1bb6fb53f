/*
 * Reads PEM line by line, gathering the lines between a BEGIN and its END into one body that is
 * decoded only once the END label has matched; writing goes the other way through base64_encode. A
 * failure in any section throws, so the caller gets no partial list.
 */
#include "platform/text/pem.hpp"

#include <sodium.h>

#include <optional>

#include "platform/error.hpp"
#include "platform/text/base64.hpp"

namespace qb {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The label of an encapsulation line ("-----BEGIN X-----" with `prefix` kBegin gives "X"), or
// nothing when the line is not one. Trailing white space is allowed.
std::optional<std::string> boundary_label(std::string_view line, std::string_view prefix) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  // The length test comes first so that prefix and closing dashes cannot overlap, and the
  // subtractions here and below cannot wrap. An empty label passes.
  if (line.size() < prefix.size() + kDashes.size() || line.substr(0, prefix.size()) != prefix ||
      line.substr(line.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  return std::string(line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size()));
}

std::string decode_base64(std::string_view text, const std::string& label) {
  // Room for three bytes per four characters plus a partial group; line breaks count too, so this
  // is an upper bound that len later trims.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops early at a foreign
  // character, so the end must be compared as well.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    fail("section {} is not base64", label);
  }
  out.resize(len);
  return out;
}

}  // namespace

std::vector<PemSection> read_pem(std::string_view text) {
  std::vector<PemSection> sections;
  std::optional<std::string> open;  // the label of the section being read
  std::string body;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!open) {
      open = boundary_label(line, kBegin);
      body.clear();
      continue;
    }
    // Another BEGIN line inside a section is not recognised: it joins the body, where its dashes
    // make the decoding fail.
    if (auto end = boundary_label(line, kEnd)) {
      if (*end != *open) fail("section {} ends as {}", *open, *end);
      sections.push_back({*open, decode_base64(body, *open)});
      open.reset();
      continue;
    }
    body.append(line);
    body += '\n';
  }
  if (open) fail("section {} has no end line", *open);
  return sections;
}

std::string pem_text(std::string_view label, std::string_view der) {
  const std::string b64 = base64_encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  // 100 bytes encode to 136 characters, giving lines of 64, 64 and 8; an empty `der` gives no
  // lines between the boundaries.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

}  // namespace qb
