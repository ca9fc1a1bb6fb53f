/*
 * Seals a team snapshot into one byte string and opens it again, converts recovery keys to and
 * from text, and computes the digest that shows whether a team changed since its last backup. A
 * sealed backup is a marker line, a JSON header line in clear with team id, key id and nonce, then
 * the encrypted snapshot with its tag. Sealing and opening both pass the team id as associated
 * data, so they must agree on it. Opening runs from header_line through read_backup_parts to
 * open_backup, and key text becomes bytes in decode_backup_key.
 */
#include "team/backup_file.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/crypto/ids.hpp"
#include "platform/crypto/uuid_text.hpp"
#include "platform/error.hpp"
#include "platform/json/cursor.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/unicode.hpp"

namespace qb::team {

namespace {

// Both first lines must keep the same length: header_line and read_backup_parts skip
// kFirstLine.size() bytes whichever one the file has. The two key prefixes are tied in the same
// way in parse_recovery_key.
constexpr std::string_view kFirstLine = "QBBK1\n";
constexpr std::string_view kOldFirstLine = "WMBK1\n";
constexpr std::string_view kKeyPrefix = "qbkey1.";
constexpr std::string_view kOldKeyPrefix = "wmkey1.";
// The cipher's own bound, kept as the file format's: larger snapshots are refused.
constexpr uint64_t kMaxPlaintext = (uint64_t{1} << 38) - 64;

const unsigned char* uchars(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The header line's extent: from after the first line up to (not including) its line feed.
std::string_view header_line(std::string_view bytes) {
  if (bytes.size() < kFirstLine.size() ||
      (bytes.substr(0, kFirstLine.size()) != kFirstLine && bytes.substr(0, kFirstLine.size()) != kOldFirstLine))
    throw Error("not a Quillbarrow backup");
  const size_t end = bytes.find('\n', kFirstLine.size());
  if (end == std::string_view::npos) throw Error("not a Quillbarrow backup");
  return bytes.substr(kFirstLine.size(), end - kFirstLine.size());
}

BackupHeader parse_header(std::string_view line) {
  try {
    JsonCursor c(line);
    BackupHeader header = read_backup_header(c);
    c.finish();
    return header;
  } catch (Error& e) {
    e.context("not a Quillbarrow backup");
    throw;
  }
}

}  // namespace

// sodium_memzero rather than a plain fill, which the compiler may drop for memory about to go
// away.
BackupKeyBytes::~BackupKeyBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }

// Fills `out` only when the text decodes to exactly 32 bytes; otherwise throws and leaves it
// untouched. The decoded string is wiped before the length error is thrown, so both outcomes clear
// it.
void decode_backup_key(const BackupKey& key, BackupKeyBytes& out) {
  std::string bytes;
  try {
    bytes = base64url_decode(key.key);
  } catch (Error& e) {
    e.context("backup key is damaged");
    throw;
  }
  const bool whole = bytes.size() == 32;
  if (whole) std::copy(bytes.begin(), bytes.end(), out.data());
  sodium_memzero(bytes.data(), bytes.size());
  if (!whole) throw Error("backup key is damaged");
}

// Rejects a key that doesn't decode, one that is a shorter pattern repeated, or one with fewer
// than 16 different byte values. 32 random bytes hold about 30 different values, so a random key
// practically never fails.
bool backup_key_looks_random(const BackupKey& key) {
  BackupKeyBytes bytes;
  try {
    decode_backup_key(key, bytes);
  } catch (const Error&) {
    return false;
  }
  const uint8_t* b = bytes.data();
  constexpr size_t kSize = 32;
  // A period of p means each byte equals the one p places before it. For 1,2,1,2,... period 1
  // stops at once, but period 2 runs to i = 32 and the key is rejected. Period 16 is the last at
  // which the pattern fits twice.
  for (size_t period = 1; period <= kSize / 2; ++period) {
    size_t i = period;
    while (i < kSize && b[i] == b[i - period]) ++i;
    if (i == kSize) return false;
  }
  std::array<bool, 256> seen{};
  size_t distinct = 0;
  // exchange gives the earlier mark, so a value adds one only the first time it is seen.
  for (size_t i = 0; i < kSize; ++i) distinct += !std::exchange(seen[b[i]], true);
  return distinct >= 16;
}

std::string seal_backup(const Snapshot& snapshot, std::string_view key_id, const BackupKey& key) {
  std::string plain;
  {
    JsonWriter w(plain, JsonLayout::compact);
    write_snapshot(w, snapshot);
  }
  return seal_backup_text(snapshot.team, plain, key_id, key);
}

std::string seal_backup_text(std::string_view team, std::string_view plain, std::string_view key_id,
                             const BackupKey& key) {
  // A fresh nonce for each sealing: one key seals many backups, and this cipher must not see the
  // same nonce twice under a key. 24 random bytes make a repeat negligible.
  std::array<uint8_t, 24> nonce{};
  random_bytes(nonce.data(), nonce.size());
  BackupKeyBytes key_bytes;
  decode_backup_key(key, key_bytes);
  if (plain.size() >= kMaxPlaintext) throw Error("encryption failed");

  std::string header_text;
  {
    JsonWriter w(header_text, JsonLayout::compact);
    write_backup_header(w, BackupHeader{std::string(team), std::string(key_id),
                                        base64url_encode({reinterpret_cast<const char*>(nonce.data()), nonce.size()})});
  }
  std::string out;
  // The 1 is the header's line feed. With a 100-byte header the body starts at 6 + 100 + 1 = 107,
  // and 1000 bytes of plain text give 107 + 1000 + 16 = 1123 bytes in all.
  const size_t body_at = kFirstLine.size() + header_text.size() + 1;
  out.reserve(body_at + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  out.append(kFirstLine);
  out.append(header_text);
  out.push_back('\n');
  out.resize(body_at + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long sealed = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data() + body_at), &sealed, uchars(plain), plain.size(),
      uchars(team), team.size(), nullptr, nonce.data(), key_bytes.data());
  if (rc != 0) throw Error("encryption failed");
  out.resize(body_at + sealed);
  return out;
}

// Needs only the start of a file, as long as it reaches the header's line feed; nothing is
// decrypted.
BackupHeader read_backup_header_line(std::string_view start) { return parse_header(header_line(start)); }

BackupParts read_backup_parts(std::string_view bytes) {
  const std::string_view line = header_line(bytes);
  BackupParts parts;
  parts.header = parse_header(line);
  // The body runs to the very end of the input; open_backup relies on that to find its offset from
  // its size.
  parts.body = bytes.substr(kFirstLine.size() + line.size() + 1);
  std::string nonce;
  try {
    nonce = base64url_decode(parts.header.nonce);
  } catch (Error& e) {
    e.context("damaged backup");
    throw;
  }
  // Checked before copying, since the nonce array has a fixed size that the decoded text could
  // overrun.
  if (nonce.size() != parts.nonce.size()) throw Error("damaged backup");
  std::copy(nonce.begin(), nonce.end(), parts.nonce.begin());
  return parts;
}

// Takes the bytes by value because decryption overwrites them. The team id comes from the recovery
// key, not the header, so a key for another team fails the tag check.
Snapshot open_backup(std::string bytes, const RecoveryKey& recovery) {
  const BackupParts parts = read_backup_parts(bytes);
  BackupKeyBytes key_bytes;
  decode_backup_key(recovery.key, key_bytes);
  const size_t tag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (parts.body.size() < tag) throw Error("the recovery key doesn't open this backup");
  // In place, over the body: a second buffer of its size would be zeroed and paged in for
  // nothing. libsodium checks the tag in constant time before it decrypts anything, and reads
  // each block before it writes it.
  unsigned char* body = reinterpret_cast<unsigned char*>(bytes.data()) + (bytes.size() - parts.body.size());
  unsigned long long opened = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(body, &opened, nullptr, body, parts.body.size(),
                                                            uchars(recovery.team), recovery.team.size(),
                                                            parts.nonce.data(), key_bytes.data());
  // A wrong key, a wrong team and an altered body all fail the same tag check and can't be told
  // apart here.
  if (rc != 0) throw Error("the recovery key doesn't open this backup");
  JsonCursor c(std::string_view(reinterpret_cast<const char*>(body), opened));
  Snapshot snapshot = read_snapshot(c);
  c.finish();
  return snapshot;
}

// Splits at the first two dots after the prefix: for a rest of "T.K.B" they are at 1 and 3, giving
// team "T", key id "K" and key "B". Of the BackupKey only the key text is filled in.
RecoveryKey parse_recovery_key(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() < kKeyPrefix.size() || (!text.starts_with(kKeyPrefix) && !text.starts_with(kOldKeyPrefix)))
    throw Error("not a Quillbarrow recovery key (it starts with qbkey1.)");
  const std::string_view rest = text.substr(kKeyPrefix.size());
  const size_t first = rest.find('.');
  if (first == std::string_view::npos) throw Error("the recovery key is incomplete");
  const size_t second = rest.find('.', first + 1);
  if (second == std::string_view::npos) throw Error("the recovery key is incomplete");
  RecoveryKey key;
  key.team = std::string(rest.substr(0, first));
  key.key_id = std::string(rest.substr(first + 1, second - first - 1));
  key.key.key = std::string(rest.substr(second + 1));
  if (!read_uuid(key.team)) {
    Error e(fmt::format("invalid UUID `{}`", key.team));
    e.context("the recovery key is damaged");
    throw e;
  }
  // Decoded only to reject a damaged key now rather than when a backup is opened; the bytes are
  // wiped on return.
  BackupKeyBytes check;
  decode_backup_key(key.key, check);
  return key;
}

std::string recovery_key_text(std::string_view team, std::string_view key_id, const BackupKey& key) {
  return fmt::format("{}{}.{}.{}", kKeyPrefix, team, key_id, key.key);
}

// The result depends on the bytes alone, with nothing drawn per run, so a digest stored in the
// team's settings can be compared in a later run.
uint64_t siphash13(std::string_view bytes) {
  // OpenSSL 3's SipHash MAC, set to one compression and three finalisation rounds, 8 bytes out.
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), EVP_MAC_free);
  if (!mac) throw Error("SipHash is not available");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  if (!ctx) throw Error("SipHash is not available");
  // The parameters hold pointers to these variables, so they must live until EVP_MAC_init has read
  // them.
  size_t size = 8;
  unsigned int c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {OSSL_PARAM_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_END};
  const std::array<unsigned char, 16> key{};
  std::array<unsigned char, 8> out{};
  size_t written = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), uchars(bytes), bytes.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size())
    throw Error("SipHash failed");
  uint64_t value = 0;  // the MAC's bytes are the 64-bit value, little-endian
  // Widened before the shift, as an int can't be shifted by up to 56 bits. Bytes 1, 2 and six
  // zeros give 1 + 2 * 256 = 513.
  for (size_t i = 0; i < out.size(); ++i) value |= uint64_t{out[i]} << (8 * i);
  return value;
}

// Sorting makes the digest independent of the order in which ids were listed. The key id is part
// of it, so a renewed key alone makes a backup due.
std::string backup_digest(std::vector<std::string> ids, std::string_view key_id) {
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (const std::string& id : ids) {
    joined += id;
    // Ends each id, so that "ab","c" and "a","bc" don't join to the same text.
    joined += ',';
  }
  joined += key_id;
  joined += '\xff';
  return fmt::format("{:016x}", siphash13(joined));
}

}  // namespace qb::team
