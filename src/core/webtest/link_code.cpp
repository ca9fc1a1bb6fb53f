/*
 * Reads and checks the connection codes that lead to a browser, and the relay URLs a run is given.
 * parse_link_code is the one way into a code: choose_browser_code uses it to refuse a bad code
 * early, and code_relay_url uses it to find a relay, treating failure as no relay.
 * check_relay_urls stands apart and works on URLs given directly. Nothing here keeps state or
 * opens a connection.
 */
#include "core/webtest/link_code.hpp"

#include <array>
#include <cstdlib>

#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/net/url.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest {

namespace {

// The public relay servers' domains, each with its leading dot. Our endpoint library knows no
// public relays, so there are none to skip.
constexpr std::array<std::string_view, 0> kPublicRelaySuffixes{};

// The address is converted last, while the document it points into is still alive, so a failure
// can be reported at the place of "addr" in the JSON.
LinkCode read_link_code(std::string_view json) {
  auto doc = JsonDocument::parse(json);
  JsonRecord rec(doc, doc.root(), "struct LinkCode", {"addr", "token", "name"});
  const Json& addr = rec.require("addr");
  LinkCode code;
  code.token = rec.string("token");
  code.name = rec.string("name");
  try {
    code.addr = p2p::endpoint_addr_from_json(addr);
  } catch (const Error& e) {
    doc.fail_at(addr, e.message());
  }
  return code;
}

std::string_view url_host(std::string_view url) {
  auto at = url.find("://");
  std::string_view rest = at == std::string_view::npos ? url : url.substr(at + 3);
  std::string_view host = rest.substr(0, rest.find_first_of(":/"));
  while (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

}  // namespace

LinkCode parse_link_code(std::string_view text) {
  std::string_view code = trim_white_space(text);
  // The prefix is compared exactly, so "QBB1." is refused. Text without it gets its own message,
  // apart from that for a damaged code.
  if (code.size() < kLinkCodePrefix.size() || !code.starts_with(kLinkCodePrefix)) {
    throw Error("not a browser connection code (it starts with qbb1.)");
  }
  return with_context("the connection code is damaged",
                      [&] { return read_link_code(base64url_decode(code.substr(kLinkCodePrefix.size()))); });
}

std::string choose_browser_code(const std::optional<std::string>& explicit_code) {
  std::string text;
  // An explicit code wins even when it is empty: the environment is then not consulted and the
  // "which browser?" error follows.
  if (explicit_code) {
    text = *explicit_code;
  } else if (const char* env = std::getenv(kBrowserCodeVar)) {
    text = env;
  }
  std::string trimmed(trim_white_space(text));
  if (trimmed.empty()) {
    throw Error(
        "which browser? In that Chrome, install the Quillbarrow Browser Link extension, click its icon, copy the "
        "connection code, and pass it with --browser <code> (or set QUILLBARROW_BROWSER_CODE)");
  }
  // Called only for its errors. The caller receives the trimmed text, not the parsed code.
  parse_link_code(trimmed);
  return trimmed;
}

bool is_public_relay(std::string_view url) {
  std::string_view host = url_host(url);
  // The leading dot in a suffix makes it match whole labels: ".relay.example" would match
  // "eu.relay.example" but not "myrelay.example". With the list empty the answer is false for
  // every URL.
  for (std::string_view suffix : kPublicRelaySuffixes) {
    if (host.ends_with(suffix)) return true;
  }
  return false;
}

std::optional<std::string> code_relay_url(std::string_view code) {
  LinkCode parsed;
  try {
    parsed = parse_link_code(code);
  } catch (const Error&) {
    return std::nullopt;
  }
  // Only the first address counts; when it is unusable, later ones are not tried.
  if (parsed.addr.relay_urls.empty()) return std::nullopt;
  const std::string& first = parsed.addr.relay_urls.front();
  if (is_public_relay(first)) return std::nullopt;
  try {
    return parse_url(first).text();
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::vector<p2p::RelayNode> check_relay_urls(const std::vector<std::string>& urls,
                                             const std::optional<std::string>& token) {
  if (urls.empty()) throw Error("no relay URL given");
  std::vector<p2p::RelayNode> relays;
  // One bad URL fails the whole call, so the caller never gets a partial list.
  for (const std::string& given : urls) {
    Url url = with_context(fmt::format("{} is not a relay URL", given),
                           [&] { return parse_url(trim_white_space(given)); });
    const std::string host = url.host.value_or("");
    const bool here = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    if (url.scheme != "https" && !(url.scheme == "http" && here)) {
      fail("the relay must use https:// (plain http only for one on this computer): {}", given);
    }
    p2p::RelayNode node{url.text(), std::nullopt};
    // An empty token counts as none; otherwise every relay in the list gets the same one.
    if (token && !token->empty()) node.token = *token;
    relays.push_back(std::move(node));
  }
  return relays;
}

}  // namespace qb::core::webtest
