// Absolute URLs as the WHATWG URL Standard parses and writes them (the parser browsers and node
// use): scheme and host lower-cased, IPv4 numbers in any of their forms written dotted, IPv6
// written in its shortest form, international names in their ASCII form, default ports dropped,
// dot segments resolved, and what needs it percent-encoded. No base URL: relative input fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized: "example.com", "127.0.0.1", "[::1]", "" (file)
  std::optional<uint16_t> port;     // none when absent or the scheme's default
  bool opaque_path = false;         // "mailto:x": the path is one text, not segments
  std::vector<std::string> path;    // segments; with an opaque path, one element
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // http, https, ws, wss, ftp and file.
  bool is_special() const;
  // The serialized URL ("href").
  std::string text() const;
  bool operator==(const Url&) const = default;
};

// Parses `input` as an absolute URL. Throws qb::Error with the reason: "relative URL without a
// base", "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character" or "invalid international domain name".
Url parse_url(std::string_view input);

}  // namespace qb
