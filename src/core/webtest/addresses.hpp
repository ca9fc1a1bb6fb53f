// The addresses web tests open: a command's target resolved against the test's base URL, the
// origin a browser gives an address, and the rule that keeps a test the model wrote on the page
// under test. Outside input steers that test (the page's outline goes into the writer's prompt),
// so its commands may not read local files or other sites and carry what they read elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::core::webtest {

// The address `open` goes to: an absolute target ("…://…", "about:…", "data:…") as it is, "/x"
// on the base's scheme, host and port, anything else below the base.
std::string resolve_url(std::string_view base, std::string_view target);

// The origin of an http or https address as browsers compare it: "{scheme}://{host}[:{port}]"
// with scheme and host lower-cased, IPv4 numbers in their dotted form and a default port left
// out. None for any other address and for text that is no absolute URL.
std::optional<std::string> web_origin(std::string_view url);

// The scheme of an absolute URL, lower-cased; none for text that begins with no scheme.
std::optional<std::string> url_scheme(std::string_view url);
// Whether a page under test may load an address of this scheme in a frame or a window:
// http, https, ws, wss, data, blob and about. Every other scheme (mailto:, tel:, file:, a custom
// one) is another program's or outside the web, and refused.
bool is_page_scheme(std::string_view scheme);

// The addresses written into a text such as a script: every "{scheme}://…" (also with
// backslashes for slashes), every "http:", "https:", "ws:", "wss:", "ftp:" or "file:" address,
// and every quoted "//host…" whose host has a dot, a port or brackets (on `base`'s scheme; an
// XPath such as "//h1" is none), each as an absolute URL; text that parses as none is left out.
std::vector<std::string> written_addresses(std::string_view text, std::string_view base);

// Where a test the model wrote may go: about:blank, and http or https pages of the page's origin
// with the blob: documents they make (any origin when the user lets it cross origins). A page
// under test without a web origin (a file the user named) is its own only page besides
// about:blank. What a command names is a first, cheap look; the fence around the browser and
// the checks after each command (runner/origin_guard.hpp) are what hold the test there.
class OriginRule {
 public:
  OriginRule(std::string_view page, bool cross_origin);

  // The origin the refusals name: the page's web origin, else the page itself.
  const std::string& origin() const { return origin_; }
  bool cross_origin() const { return cross_origin_; }
  bool allows(std::string_view url) const;
  // "test must stay on {origin}: {command} {target}" unless the rule allows `url`.
  void check(std::string_view url, std::string_view command, std::string_view target) const;
  // Where nothing fences the browser to the origin (`why` says what stands in the way), the test
  // runs no script; crossing origins lifts this as it lifts the rest.
  void refuse_scripts(std::string why);
  // A command of the test with its target: open's address resolved against `base`; for a script
  // command, "a test the model writes may not run scripts where nothing fences it to {origin}
  // ({why}); give --cross-origin to allow them: {command} {target}" when scripts are refused,
  // else each address written into it.
  void check_command(std::string_view base, std::string_view command, std::string_view target) const;
  // The page the browser shows as the command runs (after a redirect, say): the refusal has
  // "the page is at {url}" for its cause. Chrome's page for an address that did not load shows
  // nothing of another site and passes.
  void check_page(std::string_view url, std::string_view command, std::string_view target) const;

 private:
  std::string page_;  // as the URL parser writes it; empty when it is no URL
  std::optional<std::string> page_origin_;
  std::string origin_;
  bool cross_origin_;
  std::optional<std::string> no_scripts_;  // why, when scripts are refused
};

// The script commands, which run text in the page.
bool is_script_command(std::string_view command);

// What a user's test reaches that may surprise: "a local file" (file:), "an address of this
// computer" (0/8 and ::, which connect to this computer's own services), "a private address"
// (10/8, 100.64/10, 172.16/12, 192.168/16, fc00::/7) or "a link-local address" (169.254/16,
// fe80::/10); none for any other address, loopback included. IPv4 written inside IPv6
// (::ffff:a.b.c.d) counts as itself. Host names are not looked up.
std::optional<std::string> local_address_kind(std::string_view url);
// The first such address a command of a user's test reaches: open's address resolved against
// `base` (when the base is the file's own, or the target is an address by itself), else one
// written into its target or value.
std::optional<std::string> local_address_reached(std::string_view command, std::string_view target,
                                                 std::string_view value, std::string_view base, bool base_from_file);

}  // namespace qb::core::webtest
