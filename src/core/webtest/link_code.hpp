// Browser connection codes: what the browser extension shows for a person to copy here
// ("qbb1." and the unpadded base64url of {"addr","token","name"}), how a run picks its code, and
// which relay a code asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/endpoint.hpp"

namespace qb::core::webtest {

inline constexpr std::string_view kLinkCodePrefix = "qbb1.";
inline constexpr const char* kBrowserCodeVar = "QUILLBARROW_BROWSER_CODE";

struct LinkCode {
  p2p::EndpointAddr addr;
  std::string token;
  std::string name;
};

// "not a browser connection code (it starts with qbb1.)" for a trimmed text without the exact
// prefix; "the connection code is damaged" over the base64url or JSON reader's error.
LinkCode parse_link_code(std::string_view text);

// The explicit text, else the environment variable, trimmed and checked by parse_link_code.
// Nothing usable: "which browser? ..." (the whole instruction).
std::string choose_browser_code(const std::optional<std::string>& explicit_code);

// The relay named by the code's first relay address, in its canonical URL form, unless that is
// a public relay; nothing for a code that does not parse or names no relay.
std::optional<std::string> code_relay_url(std::string_view code);

// Whether the URL's host lies under one of the public relay domains (none exist here).
bool is_public_relay(std::string_view url);

// Relay URLs a run's endpoint may use: https anywhere, plain http only on this computer.
std::vector<p2p::RelayNode> check_relay_urls(const std::vector<std::string>& urls,
                                             const std::optional<std::string>& token);

}  // namespace qb::core::webtest
