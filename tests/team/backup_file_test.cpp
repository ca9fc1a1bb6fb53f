#include "team/backup_file.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hash.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/base64.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

using testing::error_of;

constexpr std::string_view kFileTeam = "3f2e3d4c-0000-4000-8000-000000000001";
constexpr std::string_view kFileKeyId = "9a000000-0000-4000-8000-000000000002";

BackupKey file_key(char fill) { return BackupKey{base64url_encode(std::string(32, fill)), "", {}, 0}; }

Snapshot file_snapshot() {
  Snapshot s;
  s.team = std::string(kFileTeam);
  s.name = "Crew \"one\"\nline";
  memory::Episode e;
  e.uuid = "1b000000-0000-4000-8000-000000000003";
  e.author = "Ann";
  e.created_at = "2026-01-02T03:04:05Z";
  e.space = memory::Space::team;
  e.text = "use the cache ✓";
  s.episodes.push_back(e);
  return s;
}

std::string file_snapshot_json(const Snapshot& s) {
  std::string out;
  JsonWriter w(out, JsonLayout::compact);
  write_snapshot(w, s);
  return out;
}

RecoveryKey file_recovery(std::string_view team, const BackupKey& key) {
  return parse_recovery_key(recovery_key_text(team, kFileKeyId, key));
}

// A file with its header line replaced by `header` and its body by `body`.
std::string file_with(std::string_view header, std::string_view body) {
  return "QBBK1\n" + std::string(header) + "\n" + std::string(body);
}

// The python program: opens our file with PyNaCl's XChaCha20-Poly1305, prints the plaintext, then
// seals argv[4] (its own nonce) as a file of its own into argv[5]. Debian's python3 carries PyNaCl.
constexpr const char* kNaclScript = R"(
import base64, json, sys
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as dec, crypto_aead_xchacha20poly1305_ietf_encrypt as enc
def b64(t): return base64.urlsafe_b64decode(t + '=' * (-len(t) % 4))
data = open(sys.argv[1], 'rb').read()
assert data[:6] == b'QBBK1\n'
end = data.index(b'\n', 6)
header = json.loads(data[6:end])
key, team = b64(sys.argv[2]), sys.argv[3].encode()
sys.stdout.buffer.write(dec(data[end + 1:], team, b64(header['nonce']), key))
nonce = bytes(range(24))
h = json.dumps({'team': sys.argv[3], 'key': header['key'], 'nonce': base64.urlsafe_b64encode(nonce).decode().rstrip('=')}, separators=(',', ':'))
open(sys.argv[5], 'wb').write(b'QBBK1\n' + h.encode() + b'\n' + enc(sys.argv[4].encode(), team, nonce, key))
)";

TEST(TeamBackupFile, SealedFilesOpenWithAnIndependentCipherAndTheReverse) {
  testing::TempDir dir;
  const BackupKey key = file_key('\x07');
  const Snapshot snapshot = file_snapshot();
  const std::string plain = file_snapshot_json(snapshot);
  const std::string bytes = seal_backup(snapshot, kFileKeyId, key);

  const BackupParts parts = read_backup_parts(bytes);
  EXPECT_EQ(parts.header.team, kFileTeam);
  EXPECT_EQ(parts.header.key, kFileKeyId);
  EXPECT_EQ(parts.header.nonce.size(), 32u);
  std::string header_json;
  JsonWriter w(header_json, JsonLayout::compact);
  write_backup_header(w, parts.header);
  EXPECT_EQ(bytes.size(), 6 + header_json.size() + 1 + plain.size() + 16);
  EXPECT_EQ(parts.body.size(), plain.size() + 16);
  EXPECT_NE(seal_backup(snapshot, kFileKeyId, key), bytes);  // a new nonce each time

  testing::write_file(dir.path() / "ours.qbbackup", bytes);
  Snapshot theirs_plain = snapshot;
  theirs_plain.name = "sealed elsewhere";
  const auto result = testing::run_process({"/usr/bin/python3", "-c", kNaclScript, (dir.path() / "ours.qbbackup").string(),
                                            key.key, std::string(kFileTeam), file_snapshot_json(theirs_plain),
                                            (dir.path() / "theirs.qbbackup").string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, plain);
  EXPECT_EQ(open_backup(testing::read_file(dir.path() / "theirs.qbbackup"), file_recovery(kFileTeam, key)),
            theirs_plain);
  EXPECT_EQ(open_backup(bytes, file_recovery(kFileTeam, key)), snapshot);
}

TEST(TeamBackupFile, DamagedForeignAndWrongKeyFilesAreRefused) {
  const BackupKey key = file_key('\x07');
  const std::string bytes = seal_backup(file_snapshot(), kFileKeyId, key);
  const BackupParts parts = read_backup_parts(bytes);
  const std::string header = bytes.substr(6, bytes.find('\n', 6) - 6);
  const std::string body(parts.body);
  auto header_with_nonce = [&](const std::string& nonce) {
    return R"({"team":")" + std::string(kFileTeam) + R"(","key":"k","nonce":")" + nonce + R"("})";
  };
  std::string flipped = bytes;
  flipped.back() ^= 1;
  std::string other_nonce = header;
  other_nonce.replace(other_nonce.find(parts.header.nonce), 32, base64url_encode(std::string(24, 'n')));

  const std::string other_team = "3f2e3d4c-0000-4000-8000-0000000000ff";
  struct Case {
    std::string name, file, message;
    RecoveryKey recovery;
  };
  const RecoveryKey right = file_recovery(kFileTeam, key);
  const std::vector<Case> cases = {
      {"first line only", "QBBK1\n", "not a Quillbarrow backup", right},
      {"short", "QBBK", "not a Quillbarrow backup", right},
      {"lower-case first line", "qbbk1\n" + bytes.substr(6), "not a Quillbarrow backup", right},
      {"empty header object", file_with("{}", body), "not a Quillbarrow backup", right},
      {"nonce of 31", file_with(header_with_nonce(std::string(31, 'A')), body), "damaged backup", right},
      {"nonce of 33", file_with(header_with_nonce(std::string(33, 'A')), body), "damaged backup", right},
      {"padded nonce", file_with(header_with_nonce(std::string(30, 'A') + "=="), body), "damaged backup", right},
      {"no body", file_with(header, ""), "the recovery key doesn't open this backup", right},
      {"body under a tag", file_with(header, body.substr(0, 15)), "the recovery key doesn't open this backup", right},
      {"truncated body", bytes.substr(0, bytes.size() - 1), "the recovery key doesn't open this backup", right},
      {"flipped body byte", flipped, "the recovery key doesn't open this backup", right},
      {"other nonce", file_with(other_nonce, body), "the recovery key doesn't open this backup", right},
      {"other team's id", bytes, "the recovery key doesn't open this backup", file_recovery(other_team, key)},
      {"wrong key", bytes, "the recovery key doesn't open this backup", file_recovery(kFileTeam, file_key('x'))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { open_backup(c.file, c.recovery); }), c.message) << c.name;
  }
  // Files of earlier versions read alike.
  EXPECT_EQ(open_backup("WMBK1\n" + bytes.substr(6), right), file_snapshot());
  EXPECT_EQ(testing::error_chain_of([&] { open_backup(file_with("[]", body), right); }).rfind("not a Quillbarrow backup: ", 0),
            0u);
}

TEST(TeamBackupFile, RecoveryKeysReadStrictly) {
  const BackupKey key = file_key('\x01');
  const std::string text = recovery_key_text(kFileTeam, kFileKeyId, key);
  EXPECT_EQ(text.size(), 124u);
  const RecoveryKey read = parse_recovery_key(" \n" + text + "\n ");
  EXPECT_EQ(read.team, kFileTeam);
  EXPECT_EQ(read.key_id, kFileKeyId);
  EXPECT_EQ(read.key, key);
  EXPECT_EQ(parse_recovery_key("wmkey1." + text.substr(7)).key, key);

  const std::string team(kFileTeam);
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"qbkey", "not a Quillbarrow recovery key (it starts with qbkey1.)"},
      {"QBKEY1." + text.substr(7), "not a Quillbarrow recovery key (it starts with qbkey1.)"},
      {"qbkey1" + text.substr(7), "not a Quillbarrow recovery key (it starts with qbkey1.)"},
      {"qbkey1." + team, "the recovery key is incomplete"},
      {"qbkey1." + team + ".id", "the recovery key is incomplete"},
      {"qbkey1.team.id." + key.key, "the recovery key is damaged"},
      {"qbkey1." + team + "..", "backup key is damaged"},
      {"qbkey1." + team + ".id." + key.key + "A", "backup key is damaged"},
      {"qbkey1." + team + ".id." + key.key.substr(1), "backup key is damaged"},
      {"qbkey1." + team + ".id." + key.key.substr(0, 20) + "." + key.key.substr(21), "backup key is damaged"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { parse_recovery_key(c.text); }), c.message) << c.text;
  // Unused bits in the last character make a text that is not the key's own.
  std::string loose = key.key;
  loose.back() = loose.back() == 'E' ? 'F' : 'E';
  EXPECT_EQ(error_of([&] { parse_recovery_key("qbkey1." + team + ".id." + loose); }), "backup key is damaged");
}

// Python hashes bytes with SipHash-1-3 under the zero key when PYTHONHASHSEED is 0.
TEST(TeamBackupFile, SipHashAgreesWithPython) {
  // (Python gives 0 for empty bytes; the digest never hashes those.)
  const std::vector<std::string> inputs = {"\xff", "a,b,key\xff", std::string(1000, 'z') + "\xff",
                                           "20250314T093015.123Z", random_hex(37)};
  std::string script = "import sys\nfor a in sys.argv[1:]:\n  print(hash(bytes.fromhex(a)) & 0xffffffffffffffff)\n";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  for (const std::string& in : inputs) argv.push_back(to_hex(in));
  testing::ProcessOptions options;
  options.env["PYTHONHASHSEED"] = "0";
  const auto result = testing::run_process(argv, options);
  ASSERT_EQ(result.status, 0) << result.err;
  std::string ours;
  for (const std::string& in : inputs) ours += std::to_string(siphash13(in)) + "\n";
  EXPECT_EQ(result.out, ours);

  // Ids sorted by bytes, the key id last and unsorted, a 0xFF byte after.
  EXPECT_EQ(backup_digest({"b", "a"}, "0key"), fmt::format("{:016x}", siphash13("a,b,0key\xff")));
  EXPECT_EQ(backup_digest({}, "k"), fmt::format("{:016x}", siphash13("k\xff")));
  EXPECT_EQ(backup_digest({}, "k").size(), 16u);
}

}  // namespace
}  // namespace qb::team
