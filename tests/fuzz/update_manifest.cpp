// What the update host serves: the manifest and the minisign signature it names, with the
// build's public key. The input is the key file's text, the signature file's text and the
// manifest, separated by NUL bytes. Whatever verifies names the version it was signed as.
#include "desktop/shell/updater.hpp"
#include "fuzz_target.hpp"
#include "platform/error.hpp"
#include "platform/net/url.hpp"
#include "platform/text/base64.hpp"

QB_FUZZ_TARGET(update_manifest) {
  using namespace qb::desktop::shell;
  const size_t first = input.find('\0');
  const size_t second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  if (second == std::string_view::npos) return;
  const std::string_view key = input.substr(0, first);
  const std::string_view signature = input.substr(first + 1, second - first - 1);
  const std::string_view manifest = input.substr(second + 1);
  try {
    (void)verify_minisign(key, signature, manifest);
  } catch (const qb::Error&) {
  }
  try {
    (void)signed_version(verified_trusted_comment(key, signature));
  } catch (const qb::Error&) {
  }
  const Version current{0, 1, 0};
  try {
    if (auto offer = read_update_manifest(manifest, current, qb::base64_encode(key))) {
      const size_t colon = offer->url.find(':');
      qb::fuzz::expect(qb::parse_url(offer->url).scheme == "https" && offer->url.compare(colon + 1, 2, "//") == 0,
                       "an offer of a package that is not https://");
      qb::fuzz::expect(compare_versions(parse_version(offer->version), current) > 0, "an offer that is not newer");
    }
  } catch (const qb::Error&) {
  }
}
