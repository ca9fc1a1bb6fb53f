// A backup file's bytes and its cipher: the first line "QBBK1", the clear header line naming the
// team, the key id and the nonce, then the snapshot sealed with XChaCha20-Poly1305 under the
// team's backup key with the team id as associated data. Also recovery keys ("qbkey1.<team>.<key
// id>.<key>") and the backup digest that tells whether a team changed since its last backup.
// Decoded key bytes live only for the one sealing or opening that needs them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "team/backup_records.hpp"
#include "team/team_file.hpp"

namespace qb::team {

inline constexpr std::string_view kBackupExtension = ".qbbackup";
inline constexpr std::string_view kOldBackupExtension = ".wmbackup";

// 32 key bytes, wiped when the holder goes.
class BackupKeyBytes {
 public:
  BackupKeyBytes() = default;
  BackupKeyBytes(const BackupKeyBytes&) = delete;
  BackupKeyBytes& operator=(const BackupKeyBytes&) = delete;
  ~BackupKeyBytes();
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<uint8_t, 32> bytes_{};
};

// "backup key is damaged" (the decoder's error as cause) unless the key text is canonical
// unpadded base64url of exactly 32 bytes.
void decode_backup_key(const BackupKey& key, BackupKeyBytes& out);

// Whether the key text is 32 bytes (as decode_backup_key reads it) that look drawn at random: not
// a pattern repeated every 16 bytes or fewer (all zero among them), and 16 distinct byte values
// at least, which 32 random bytes miss with a chance below 1e-20. Never fails.
bool backup_key_looks_random(const BackupKey& key);

// The whole file: first line, header line, line feed, sealed snapshot. "backup key is damaged",
// "encryption failed".
std::string seal_backup(const Snapshot& snapshot, std::string_view key_id, const BackupKey& key);

// The same file around `plain`, a snapshot's text for `team` as written: what seal_backup seals.
std::string seal_backup_text(std::string_view team, std::string_view plain, std::string_view key_id,
                             const BackupKey& key);

struct BackupParts {
  BackupHeader header;
  std::array<uint8_t, 24> nonce{};
  std::string_view body;  // into the file bytes given
};
// The header without the body's checks: "not a Quillbarrow backup" (the reader's error as cause
// when the header does not read), "damaged backup" for a nonce that is not 24 bytes.
BackupParts read_backup_parts(std::string_view bytes);
// Only the first line and the header line, as found_backup needs them: "not a Quillbarrow backup".
BackupHeader read_backup_header_line(std::string_view start);

struct RecoveryKey {
  std::string team;
  std::string key_id;
  BackupKey key;  // created_at empty, no excludes, generation 0
};
// "not a Quillbarrow recovery key (it starts with qbkey1.)", "the recovery key is incomplete",
// "the recovery key is damaged", "backup key is damaged".
RecoveryKey parse_recovery_key(std::string_view text);
std::string recovery_key_text(std::string_view team, std::string_view key_id, const BackupKey& key);

// Reads the file's bytes and opens them with the recovery key, the key's team id as associated
// data: the checks of read_backup_parts, then "backup key is damaged", "the recovery key doesn't
// open this backup", or the snapshot reader's own error. The bytes are decrypted where they lie.
Snapshot open_backup(std::string bytes, const RecoveryKey& recovery);

// SipHash-1-3 under the zero key, as the digest uses it.
uint64_t siphash13(std::string_view bytes);
// The ids (log entry ids and learning uuids) sorted by bytes, then the key id, joined by ",",
// followed by one byte 0xFF, hashed: 16 lower-case hex digits.
std::string backup_digest(std::vector<std::string> ids, std::string_view key_id);

}  // namespace qb::team
