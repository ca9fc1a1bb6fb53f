// What is signed for log entries and grants, and the checks of their signatures. The signing
// bytes are a compact JSON array led by a domain tag; every device must build them byte for byte
// alike, or a signature made on one will not verify on another.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "p2p/identity.hpp"
#include "platform/time.hpp"
#include "team/records.hpp"
#include "team/team_file.hpp"

namespace qb::team {

// Tags for new signatures; the older tags are still accepted by the checks.
inline constexpr std::string_view kEntryTag = "wendlemoor-team-entry-v1";
inline constexpr std::string_view kGrantTag = "wendlemoor-team-grant-v1";
inline constexpr std::string_view kOldEntryTag = "quillbarrow-team-entry-v1";
inline constexpr std::string_view kOldGrantTag = "quillbarrow-team-grant-v1";
inline constexpr std::string_view kBackupKeyTag = "quillbarrow-team-backup-key-v1";

// [tag, team, id, at, by, after, {"op": tag, fields...}]
std::string entry_signing_bytes(const Entry& entry, std::string_view tag);
// [tag, team, invite, role, expires_at, by]
std::string grant_signing_bytes(const Grant& grant, std::string_view tag);
// [tag, team, key id, key, created_at, excludes, generation, by]: the key bound to its team and
// to the id it is filed under.
std::string backup_key_signing_bytes(std::string_view team, std::string_view key_id, const BackupKey& key);

// Whether the record's sig is its by's signature under either tag of its kind. Never fails.
bool verify_entry(const Entry& entry);
bool verify_grant(const Grant& grant);
// Whether the key carries its by's signature for `team` under `key_id`. Never fails.
bool verify_backup_key(std::string_view team, std::string_view key_id, const BackupKey& key);
// check(i) for every i below `count`, as 1 or 0, run in parts on the work pool's cores: a long
// log or a large batch of learnings is thousands of signature checks.
std::vector<char> check_all(size_t count, const std::function<bool(size_t)>& check);
// verify_entry for each entry, in their order (check_all).
std::vector<char> verify_entries(std::span<const Entry* const> entries);

// This device's member id: its public key as 64 lower-case hex digits.
std::string member_id(const p2p::SecretKey& key);
// A new grant for `team` with a fresh invite id, signed with `key`.
Grant sign_grant(const p2p::SecretKey& key, std::string_view team, Role role, std::string_view expires_at);
// `entry` with its sig made by `key` (by must already be the key's member id).
void sign_entry(Entry& entry, const p2p::SecretKey& key);
// `backup_key` with by and sig set by `key`, for `team` under `key_id`.
void sign_backup_key(BackupKey& backup_key, const p2p::SecretKey& key, std::string_view team, std::string_view key_id);

// The time text of team records: UTC, whole seconds, "Z" (20 characters).
std::string now_rfc3339();
// Whether `grant`'s expiry has passed at `at`, the two compared as times; an expiry that is no
// time text counts as passed.
bool grant_expired(const Grant& grant, Time at);

}  // namespace qb::team
