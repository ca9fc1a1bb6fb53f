/*
 * Takes an update from manifest to installed executable in three steps that must run in order:
 * check() stores an offer in `found_`, download() turns that into verified bytes in `package_`,
 * and install() writes them out and clears both. `mutex_` guards these two fields and is released
 * during network and disk work. A signature is judged twice: read_update_manifest() checks its
 * trusted comment before anything is offered, and download() checks the package bytes through
 * verify_minisign(). Every failure is thrown, so a step that throws does not store its result.
 */
#include "desktop/shell/updater.hpp"

#include <sodium.h>
#include <sys/utsname.h>

#include <array>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "platform/net/url.hpp"
#include "platform/text/base64.hpp"

namespace qb::desktop::shell {

namespace fs = std::filesystem;

namespace {

// 1 MiB here and 1 GiB below, each set as `max_body` for its own request. A response body is held
// in memory as one string, so the caps matter for memory too.
constexpr size_t kManifestLimit = 1 << 20;
constexpr size_t kPackageLimit = size_t(1) << 30;

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// empty lines in between are kept, because the readers below pick lines by position: "a\r\nb\n"
// gives "a" and "b".
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The second line of a minisign file: base64 of an algorithm tag, a key id and the key or
// signature itself.
std::string minisign_blob(std::string_view line, size_t size, const char* what) {
  auto bytes = base64_decode(line);
  // The exact length matters because callers then read the parts at fixed offsets without checking
  // bounds: 42 bytes for a public key (2 + 8 + 32), 74 for a signature (2 + 8 + 64), 64 for the
  // global signature.
  if (!bytes || bytes->size() != size) fail("the {} is not a minisign {}", what, what);
  return *bytes;
}

// The setting is base64 of a whole minisign file, whose second line is base64 again. This undoes
// the outer layer only; minisign_blob() undoes the inner one.
std::string decoded_setting(std::string_view base64_text, const char* what) {
  auto text = base64_decode(base64_text);
  if (!text) fail("the update {} is not base64", what);
  return *text;
}

void ensure_https(const std::string& url, const char* what) {
  Url parsed = with_context(fmt::format("the {} URL `{}` does not parse", what, url), [&] { return parse_url(url); });
  if (parsed.scheme != "https") fail("the {} URL `{}` is not https", what, url);
  // The parser reads `https:host/x` and `https:/host/x` as browsers do, with a host taken from
  // the path; an address that is fetched and installed from names its host outright.
  if (url.compare(url.find(':') + 1, 2, "//") != 0) fail("the {} URL `{}` has no `//` before its host", what, url);
}

// The returned reference points into `object`, so the parsed manifest has to stay alive while it
// is in use.
const Json& member(const Json& object, const char* key, const char* where) {
  auto it = object.find(key);
  if (it == object.end()) fail("the update manifest has no `{}` {}", key, where);
  return *it;
}

// "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build".
std::string version_text_of(const Version& v) {
  std::string text = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  for (size_t i = 0; i < v.pre_release.size(); ++i) text += (i == 0 ? "-" : ".") + v.pre_release[i];
  if (!v.build.empty()) text += "+" + v.build;
  return text;
}

std::string text_member(const Json& object, const char* key, const char* where) {
  const Json& value = member(object, key, where);
  if (!value.is_string()) fail("the update manifest's `{}` {} is not text", key, where);
  return value.get<std::string>();
}

}  // namespace

namespace {

struct MinisignKey {
  std::string key;  // algorithm, key id, the Ed25519 key
  // Skips the 2 algorithm bytes and the 8 bytes of key id; what follows is the raw key that
  // libsodium expects.
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(key.data() + 10); }
};

struct MinisignSignature {
  std::string sig;  // algorithm, key id, the Ed25519 signature
  std::string comment;
  std::string global;  // the signature of `sig`'s signature and the comment
  std::string_view algorithm() const { return std::string_view(sig.data(), 2); }
};

MinisignKey read_public_key(std::string_view text) {
  // libsodium must be initialised before its other calls. Both verification paths read the key
  // first, so doing it here covers them. A repeated call returns 1, hence the test for negative
  // values only.
  if (sodium_init() < 0) fail("cannot start libsodium");
  auto lines = text_lines(text);
  if (lines.size() < 2) fail("the public key is not a minisign public key");
  MinisignKey key{minisign_blob(lines[1], 2 + 8 + crypto_sign_PUBLICKEYBYTES, "public key")};
  if (key.key.compare(0, 2, "Ed") != 0) fail("the public key is not an Ed25519 minisign key");
  return key;
}

MinisignSignature read_signature(std::string_view text, const MinisignKey& key) {
  auto lines = text_lines(text);
  if (lines.size() < 4) fail("the signature is not a minisign signature");
  MinisignSignature out;
  out.sig = minisign_blob(lines[1], 2 + 8 + crypto_sign_BYTES, "signature");
  if (out.algorithm() != "Ed" && out.algorithm() != "ED") fail("the signature's algorithm is not one minisign uses");
  // Bytes 2 to 9 hold the key id in both blobs. Comparing them gives a clear reason for a
  // mismatched key; the proof is still the cryptographic check that follows.
  if (out.sig.compare(2, 8, key.key, 2, 8) != 0) fail("the signature was made with another key");
  constexpr std::string_view prefix = "trusted comment: ";
  if (!lines[2].starts_with(prefix)) fail("the signature has no trusted comment");
  // The prefix is cut off because the global signature covers only the text after it.
  out.comment = std::string(lines[2].substr(prefix.size()));
  out.global = minisign_blob(lines[3], crypto_sign_BYTES, "signature");
  return out;
}

// The trusted comment is signed together with the file's signature.
void verify_comment(const MinisignKey& key, const MinisignSignature& s) {
  // The signed bytes are the 64 raw signature bytes followed by the comment, without the algorithm
  // tag and key id in front. Binding the two keeps a comment from being moved to another file's
  // signature.
  std::string covered = std::string(s.sig.data() + 10, crypto_sign_BYTES) + s.comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s.global.data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.bytes()) != 0)
    fail("the signature's trusted comment does not match");
}

}  // namespace

std::string verify_minisign(std::string_view public_key_text, std::string_view signature_text, std::string_view data) {
  MinisignKey key = read_public_key(public_key_text);
  MinisignSignature s = read_signature(signature_text, key);
  // "ED" signs the BLAKE2b-512 digest of the file, "Ed" the file itself.
  std::string signed_bytes(data);
  if (s.algorithm() == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    // From here both algorithms share one check, over the 64 digest bytes or over the full data.
    signed_bytes.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s.sig.data() + 10),
                                  reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                                  key.bytes()) != 0)
    fail("the signature does not match the file");
  verify_comment(key, s);
  return s.comment;
}

// The package itself is not checked here, which lets the manifest be judged before anything large
// is fetched.
std::string verified_trusted_comment(std::string_view public_key_text, std::string_view signature_text) {
  MinisignKey key = read_public_key(public_key_text);
  MinisignSignature s = read_signature(signature_text, key);
  verify_comment(key, s);
  return s.comment;
}

// The first matching field wins, and doubled blanks only produce empty words that are passed over.
// For "timestamp:5 version:v0.2.0" the second word matches, loses "version:" and "v", and "0.2.0"
// is parsed.
Version signed_version(std::string_view trusted_comment) {
  constexpr std::string_view field = "version:";
  std::string_view rest = trusted_comment;
  while (!rest.empty()) {
    size_t end = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, end);
    if (word.starts_with(field)) {
      std::string_view text = word.substr(field.size());
      if (text.starts_with('v')) text.remove_prefix(1);
      return parse_version(text);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  fail("the update's signature names no version");
}

std::string update_target() {
  struct utsname names {};
  std::string machine = ::uname(&names) == 0 ? names.machine : "unknown";
  return "linux-" + machine;
}

Updater::Updater(UpdaterSource source, Version current, HttpClientOptions http, fs::path install_path)
    : source_(std::move(source)),
      current_(std::move(current)),
      http_options_([&] {
        // Fills in only the timeouts the caller left unset; the lambda edits the constructor's
        // `http` argument and its result initialises the member.
        if (!http.connect_timeout) http.connect_timeout = std::chrono::seconds(20);
        if (!http.stall_timeout) http.stall_timeout = std::chrono::seconds(60);
        return http;
      }()),
      install_path_(std::move(install_path)) {}

std::optional<UpdateInfo> read_update_manifest(std::string_view body, const Version& current,
                                               std::string_view public_key) {
  Json manifest = with_context("the update manifest is not JSON", [&] { return parse_json_strict(body); });
  if (!manifest.is_object()) fail("the update manifest is not a JSON object");

  std::string version_text = text_member(manifest, "version", "");
  if (version_text.starts_with("v")) version_text.erase(0, 1);
  Version offered = parse_version(version_text);
  // An equal or older version ends here, before the platforms and signature are looked at, so an
  // up-to-date build does not fail over a manifest that lacks its package.
  if (compare_versions(offered, current) <= 0) return std::nullopt;

  const Json& platforms = member(manifest, "platforms", "");
  std::string target = update_target();
  if (!platforms.is_object() || !platforms.contains(target)) fail("the update has no package for {}", target);
  const Json& package = platforms.at(target);
  std::string where = "for " + target;
  UpdateInfo info;
  info.current_version = fmt::format("{}.{}.{}", current.major, current.minor, current.patch);
  // Notes and date are optional: when missing or not text they stay empty instead of failing the
  // update.
  if (auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string()) info.notes = *notes;
  if (auto date = manifest.find("pub_date"); date != manifest.end() && date->is_string()) info.date = *date;
  info.url = text_member(package, "url", where.c_str());
  info.signature = text_member(package, "signature", where.c_str());
  // download() fetches this URL without testing it again, so the scheme has to be settled before
  // the offer is returned.
  ensure_https(info.url, "update package");

  // What the manifest says is only a claim; the signature says which build the package is.
  std::string comment = with_context("the update's signature does not verify", [&] {
    return verified_trusted_comment(decoded_setting(public_key, "public key"),
                                    decoded_setting(info.signature, "signature"));
  });
  Version signed_as = signed_version(comment);
  // With build 0.2.0 and a manifest saying 0.3.0, a package signed as 0.2.0 fails here. With build
  // 0.1.0 the same package passes this test but fails the next one, as 0.2.0 is not the 0.3.0
  // offered.
  if (compare_versions(signed_as, current) <= 0) {
    fail("the update's package is signed as {}, which is not newer than this build ({})", version_text_of(signed_as),
         info.current_version);
  }
  if (compare_versions(signed_as, offered) != 0) {
    fail("the update manifest says {} but its package is signed as {}", version_text, version_text_of(signed_as));
  }
  // The version shown comes from the signed comment, not from the manifest's text.
  info.version = version_text_of(signed_as);
  return info;
}

std::optional<UpdateInfo> Updater::check() {
  if (source_.manifest_url.empty() || source_.public_key.empty()) fail("no update source");
  ensure_https(source_.manifest_url, "update manifest");
  HttpClientOptions limited = http_options_;
  limited.max_body = kManifestLimit;
  auto response = HttpClient(limited).get(source_.manifest_url);
  if (response.status != 200) fail("the update manifest answered {}", status_text(response.status));
  if (response.body_error) fail("reading the update manifest: {}", *response.body_error);
  // Taken only after the fetch, so a slow host does not block other users of the state.
  std::lock_guard lock(mutex_);
  // Both are cleared before the manifest is read: if reading throws or finds nothing newer, no
  // earlier offer or package is left to install.
  found_.reset();
  package_.reset();
  found_ = read_update_manifest(response.body, current_, source_.public_key);
  return found_;
}

size_t Updater::download() {
  UpdateInfo info;
  {
    std::lock_guard lock(mutex_);
    if (!found_) fail("no update to download");
    // A copy, so the request can run without the lock while another check() replaces `found_`.
    info = *found_;
  }
  HttpClientOptions limited = http_options_;
  limited.max_body = kPackageLimit;
  auto response = HttpClient(limited).get(info.url);
  if (response.status != 200) fail("the update package answered {}", status_text(response.status));
  if (response.body_error) fail("downloading the update: {}", *response.body_error);
  // Verification comes before the bytes are stored, so install() has no check of its own and
  // relies on this order.
  with_context("the update package's signature does not verify", [&] {
    verify_minisign(decoded_setting(source_.public_key, "public key"), decoded_setting(info.signature, "signature"),
                    response.body);
  });
  std::lock_guard lock(mutex_);
  package_ = std::move(response.body);
  return package_->size();
}

void Updater::install() {
  std::string package;
  {
    std::lock_guard lock(mutex_);
    if (!package_) fail("no update downloaded");
    package = *package_;
  }
  // The mode makes the new file executable, since it takes the place of a program.
  with_context(fmt::format("installing the update at {}", install_path_.string()),
               [&] { write_file_atomic(install_path_, package, fs::perms(0755)); });
  std::lock_guard lock(mutex_);
  // Reached only when the write succeeded; after a failure the package stays and install() can be
  // called again. After success a new check() and download() are needed.
  package_.reset();
  found_.reset();
}

}  // namespace qb::desktop::shell
