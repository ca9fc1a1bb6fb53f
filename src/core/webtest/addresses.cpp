/*
 * Works out which addresses a test command names and whether they stay on the page under test.
 * OriginRule brings the page and each candidate into the URL parser's form before comparing them,
 * so different spellings of one address match. For a command it resolves an open target or scans a
 * script for addresses, and passes each result to the same check. The local address functions
 * reuse that resolving and scanning, but they only name the kind of address found and refuse
 * nothing. Host names are compared as text and not looked up.
 */
#include "core/webtest/addresses.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/error.hpp"
#include "platform/net/url.hpp"

namespace qb::core::webtest {

namespace {

// Turns a parse error into an empty result, so callers treat text that is no URL as an ordinary
// case.
std::optional<Url> parsed(std::string_view url) {
  try {
    return parse_url(url);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> origin_of(const Url& url) {
  if ((url.scheme != "http" && url.scheme != "https") || !url.host || url.host->empty()) return std::nullopt;
  std::string origin = url.scheme + "://" + *url.host;
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

bool is_about_blank(const Url& url) {
  return url.scheme == "about" && url.opaque_path && url.path == std::vector<std::string>{"blank"};
}

bool scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }
bool slash(char c) { return c == '/' || c == '\\'; }
bool quote(char c) { return c == '\'' || c == '"' || c == '`'; }
// Where an address written into a script ends: a blank, a quote, a bracket or a concatenation.
bool ends_address(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || quote(c) || c == '(' || c == ')' || c == '<' || c == '>' ||
         c == '+';
}

// The schemes a browser reads an address of without slashes after the colon.
bool special_scheme(std::string_view scheme) {
  constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  for (std::string_view s : kSpecial) {
    if (s == scheme) return true;
  }
  return false;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string resolve_url(std::string_view base, std::string_view target) {
  if (target.find("://") != std::string_view::npos || target.starts_with("about:") || target.starts_with("data:"))
    return std::string(target);
  // Trailing slashes go first, so that joining below puts exactly one slash between base and
  // target. An empty target therefore yields the base without them.
  std::string_view b = base;
  while (b.ends_with('/')) b.remove_suffix(1);
  if (target.empty()) return std::string(b);
  if (target.starts_with('/')) {
    size_t scheme = b.find("://");
    size_t slash = b.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    std::string_view origin = slash == std::string_view::npos ? b : b.substr(0, slash);
    return std::string(origin) + std::string(target);
  }
  // The base counts as a folder even without a final slash: "x" on a base ending in "/app" ends in
  // "/app/x", where a browser would replace "app".
  return std::string(b) + "/" + std::string(target);
}

std::optional<std::string> url_scheme(std::string_view url) {
  const size_t colon = url.find(':');
  // Empty text has no colon and returns before url[0] is read.
  if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  for (char c : url.substr(0, colon))
    if (!scheme_char(c)) return std::nullopt;
  return lower_ascii(url.substr(0, colon));
}

bool is_page_scheme(std::string_view scheme) {
  constexpr std::array<std::string_view, 7> kPage = {"http", "https", "ws", "wss", "data", "blob", "about"};
  return std::find(kPage.begin(), kPage.end(), scheme) != kPage.end();
}

std::optional<std::string> web_origin(std::string_view url) {
  std::optional<Url> u = parsed(url);
  return u ? origin_of(*u) : std::nullopt;
}

// Scans the text once from left to right. Each branch leaves `i` on the last character it used up,
// so the loop's increment goes on with the next one.
std::vector<std::string> written_addresses(std::string_view text, std::string_view base) {
  std::vector<std::string> out;
  auto end_of = [&](size_t from) {
    while (from < text.size() && !ends_address(text[from])) ++from;
    return from;
  };
  auto add = [&](std::string candidate) {
    for (char& c : candidate) {
      if (c == '\\') c = '/';  // as browsers read them in http and https addresses
    }
    // What parses is stored in the parser's form; the rest is dropped here, so the scan may offer
    // doubtful candidates.
    if (std::optional<Url> u = parsed(candidate)) out.push_back(u->text());
  };
  std::optional<Url> base_url = parsed(base);
  const std::string base_scheme = base_url ? base_url->scheme : "https";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote(c) && i + 2 < text.size() && slash(text[i + 1]) && slash(text[i + 2])) {
      size_t end = end_of(i + 1);
      // An XPath ("//h1", "//div[@id='x']") is no address: a host has a dot, a port or brackets.
      std::string_view written = text.substr(i + 1, end - i - 1);
      // Position 2 skips the two slashes. Without a path, find_first_of gives npos, and the length
      // stays so large that substr takes the whole rest.
      std::string_view host = written.substr(2, written.find_first_of("/\\?#", 2) - 2);
      if (host.find_first_of(".:[") != std::string_view::npos) add(base_scheme + ":" + std::string(written));
      i = end - 1;  // the closing quote is looked at next
      continue;
    }
    // A scheme can begin only at a letter with no scheme character before it, so the tail of a
    // longer word is not taken for one.
    if (!std::isalpha(static_cast<unsigned char>(c)) || (i > 0 && scheme_char(text[i - 1]))) continue;
    size_t colon = i;
    while (colon < text.size() && scheme_char(text[colon])) ++colon;
    if (colon < text.size() && text[colon] == ':') {
      bool slashes = colon + 2 < text.size() && slash(text[colon + 1]) && slash(text[colon + 2]);
      // With two slashes any scheme counts; without them only the special ones do. So "https:host"
      // is a candidate, while "color:red" is passed over.
      if (slashes || special_scheme(lower_ascii(text.substr(i, colon - i)))) {
        size_t end = end_of(colon + 1);
        add(std::string(text.substr(i, end - i)));
        i = end - 1;
        continue;
      }
    }
    // Skips the whole word. `colon` is at least i + 1 because text[i] is a letter, so the scan
    // moves forward, and the character that ended the word is looked at next.
    i = colon - 1;
  }
  return out;
}

// A page that parses but has no web origin, such as a file, sets `page_` alone, and `allows` then
// matches it as a whole. A page that does not parse leaves both empty and serves only as the name
// in refusals.
OriginRule::OriginRule(std::string_view page, bool cross_origin) : cross_origin_(cross_origin) {
  if (std::optional<Url> u = parsed(page)) {
    page_ = u->text();
    page_origin_ = origin_of(*u);
  }
  origin_ = page_origin_.value_or(std::string(page));
}

bool OriginRule::allows(std::string_view url) const {
  std::optional<Url> u = parsed(url);
  if (!u) return false;
  if (is_about_blank(*u)) return true;
  // A blob: document belongs to the origin that made it.
  if (u->scheme == "blob" && u->opaque_path && u->path.size() == 1) {
    // The path of a blob: address is itself a URL, and its origin is compared. A page without a
    // web origin never matches, because `maker` holds a value and `page_origin_` does not.
    std::optional<std::string> maker = web_origin(u->path[0]);
    return maker && (cross_origin_ || maker == page_origin_);
  }
  if (!page_.empty() && u->text() == page_) return true;
  std::optional<std::string> origin = origin_of(*u);
  // Crossing origins widens the rule to other http and https origins only: a data: or file:
  // address is refused here even then, unless it was the page itself.
  if (!origin) return false;
  return cross_origin_ || (page_origin_ && *origin == *page_origin_);
}

void OriginRule::check(std::string_view url, std::string_view command, std::string_view target) const {
  if (!allows(url)) fail("test must stay on {}: {} {}", origin_, command, target);
}

void OriginRule::refuse_scripts(std::string why) {
  // `cross_origin_` is fixed at construction, so with it set this call has no effect.
  if (!cross_origin_) no_scripts_ = std::move(why);
}

void OriginRule::check_command(std::string_view base, std::string_view command, std::string_view target) const {
  if (command == "open") check(resolve_url(base, target), command, target);
  // Commands other than open and the script commands pass without a look at their target.
  if (!is_script_command(command)) return;
  if (no_scripts_) {
    fail("a test the model writes may not run scripts where nothing fences it to {} ({}); give --cross-origin to "
         "allow them: {} {}",
         origin_, *no_scripts_, command, target);
  }
  for (const std::string& address : written_addresses(target, base)) check(address, command, target);
}

void OriginRule::check_page(std::string_view url, std::string_view command, std::string_view target) const {
  // Chrome's error page is let through before `allows`, which would refuse its scheme.
  if (url.starts_with("chrome-error://") || allows(url)) return;
  Error e(fmt::format("the page is at {}", url));
  e.context(fmt::format("test must stay on {}: {} {}", origin_, command, target));
  throw e;
}

bool is_script_command(std::string_view command) {
  return command == "executeScript" || command == "runScript" || command == "executeAsyncScript";
}

std::optional<std::string> local_address_kind(std::string_view url) {
  std::optional<Url> u = parsed(url);
  if (!u) return std::nullopt;
  // Tested before the host, since a file address usually has none.
  if (u->scheme == "file") return "a local file";
  if (!u->host || u->host->empty()) return std::nullopt;
  std::string_view host = *u->host;
  std::array<unsigned char, 16> v6{};
  std::array<unsigned char, 4> v4{};
  bool is_v4 = false;
  if (host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, inner.c_str(), v6.data()) != 1) return std::nullopt;
    if (std::all_of(v6.begin(), v6.end(), [](unsigned char b) { return b == 0; })) return "an address of this computer";
    // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match.
    if ((v6[0] & 0xfe) == 0xfc) return "a private address";
    // Compares the top ten bits: 0xfe followed by a second byte from 0x80 to 0xbf.
    if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return "a link-local address";
    constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Only an IPv4 address mapped into IPv6 goes on; its last four bytes then take the same tests
    // as a plain one. Other IPv6 addresses, loopback among them, end here without a kind.
    if (!std::equal(kMapped.begin(), kMapped.end(), v6.begin())) return std::nullopt;
    std::copy(v6.begin() + 12, v6.end(), v4.begin());
    is_v4 = true;
  } else {
    // A host name is no dotted number, so the conversion fails and no kind is reported.
    is_v4 = ::inet_pton(AF_INET, std::string(host).c_str(), v4.data()) == 1;
  }
  if (!is_v4) return std::nullopt;
  if (v4[0] == 0) return "an address of this computer";
  // For a first byte of 100, the mask keeps the top two bits of the second, which matches 64 to
  // 127.
  if (v4[0] == 10 || (v4[0] == 100 && (v4[1] & 0xc0) == 64) || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) ||
      (v4[0] == 192 && v4[1] == 168))
    return "a private address";
  if (v4[0] == 169 && v4[1] == 254) return "a link-local address";
  return std::nullopt;
}

std::optional<std::string> local_address_reached(std::string_view command, std::string_view target,
                                                 std::string_view value, std::string_view base, bool base_from_file) {
  if (command == "open") {
    const std::string address = resolve_url(base, target);
    // `address == target` holds when resolving changed nothing, as for an absolute target. A
    // relative target on a base from elsewhere is not reported for that base.
    if (base_from_file || address == target) {
      if (std::optional<std::string> kind = local_address_kind(address)) return kind;
    }
  }
  // This also runs for open, so an address carried inside its target is found too. The target
  // comes before the value, and the first hit is returned.
  for (std::string_view text : {target, value}) {
    for (const std::string& address : written_addresses(text, base)) {
      if (std::optional<std::string> kind = local_address_kind(address)) return kind;
    }
  }
  return std::nullopt;
}

}  // namespace qb::core::webtest
