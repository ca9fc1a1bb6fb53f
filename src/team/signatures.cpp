/*
 * Builds the exact bytes that get signed for log entries, grants and backup keys, and makes and
 * checks signatures over them. Signing and checking go through the same byte builders, so a change
 * to field order or layout in one of them invalidates signatures already made. New entries and
 * grants are signed under the current tag, while their checks also try the older one. Large sets
 * of checks are split into parts for the shared work pool.
 */
#include "team/signatures.hpp"

#include <algorithm>

#include "p2p/signature_text.hpp"
#include "platform/async/work_pool.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/json/string_list.hpp"
#include "platform/time.hpp"

namespace qb::team {

std::string entry_signing_bytes(const Entry& entry, std::string_view tag) {
  std::string out;
  JsonWriter w(out, JsonLayout::compact);
  w.begin_array();
  w.string(tag);
  w.string(entry.team);
  w.string(entry.id);
  w.string(entry.at);
  w.string(entry.by);
  // The list is rendered into its own string and spliced in raw, so it becomes a nested array
  // rather than a quoted string.
  std::string after;
  write_string_list(after, entry.after);
  w.raw(after);
  w.begin_object();
  write_op(w, entry.op);
  w.end_object();
  w.end_array();
  return out;
}

std::string grant_signing_bytes(const Grant& grant, std::string_view tag) {
  std::string out;
  JsonWriter w(out, JsonLayout::compact);
  w.begin_array();
  w.string(tag);
  w.string(grant.team);
  w.string(grant.invite);
  write_role(w, grant.role);
  w.string(grant.expires_at);
  w.string(grant.by);
  w.end_array();
  return out;
}

std::string backup_key_signing_bytes(std::string_view team, std::string_view key_id, const BackupKey& key) {
  std::string out;
  JsonWriter w(out, JsonLayout::compact);
  w.begin_array();
  w.string(kBackupKeyTag);
  w.string(team);
  w.string(key_id);
  w.string(key.key);
  w.string(key.created_at);
  std::string excludes;
  write_string_list(excludes, key.excludes);
  w.raw(excludes);
  w.u64(key.generation);
  // A key without a signer still yields bytes, with an empty string in the last place;
  // verify_backup_key turns such a key away before it gets here.
  w.string(key.by.value_or(""));
  w.end_array();
  return out;
}

bool verify_backup_key(std::string_view team, std::string_view key_id, const BackupKey& key) {
  if (!key.by || !key.sig) return false;
  try {
    const std::string candidates[] = {backup_key_signing_bytes(team, key_id, key)};
    return p2p::verify_signature(*key.by, candidates, *key.sig);
  } catch (const std::exception&) {
    return false;
  }
}

bool verify_entry(const Entry& entry) {
  try {
    const std::string candidates[] = {entry_signing_bytes(entry, kEntryTag), entry_signing_bytes(entry, kOldEntryTag)};
    return p2p::verify_signature(entry.by, candidates, entry.sig);
  } catch (const std::exception&) {
    return false;  // a text that could not be written (not UTF-8) was never signed
  }
}

// The part count rounds up: 300 checks make 3 parts, covering 0-127, 128-255 and 256-299, and a
// count of 0 makes none. `check` may run on several threads at once, so it must not change shared
// state without locking.
std::vector<char> check_all(size_t count, const std::function<bool(size_t)>& check) {
  // Parts of some hundred checks keep every core busy at little cost; a count below one part
  // runs on the calling thread alone.
  constexpr size_t kPart = 128;
  // Elements are char because parts write neighbouring results concurrently; vector<bool> packs
  // its bits together, and those writes would race.
  std::vector<char> ok(count, 0);
  async::WorkPool::shared().run((count + kPart - 1) / kPart, [&](size_t part) {
    const size_t end = std::min(count, (part + 1) * kPart);
    for (size_t i = part * kPart; i < end; ++i) ok[i] = check(i) ? 1 : 0;
  });
  return ok;
}

std::vector<char> verify_entries(std::span<const Entry* const> entries) {
  return check_all(entries.size(), [&](size_t i) { return verify_entry(*entries[i]); });
}

bool verify_grant(const Grant& grant) {
  try {
    const std::string candidates[] = {grant_signing_bytes(grant, kGrantTag), grant_signing_bytes(grant, kOldGrantTag)};
    return p2p::verify_signature(grant.by, candidates, grant.sig);
  } catch (const std::exception&) {
    return false;
  }
}

std::string member_id(const p2p::SecretKey& key) { return key.public_key().to_string(); }

Grant sign_grant(const p2p::SecretKey& key, std::string_view team, Role role, std::string_view expires_at) {
  // The sig starts empty and is filled in next; it is not among the signed fields.
  Grant grant{std::string(team), uuid_v4(), role, std::string(expires_at), member_id(key), {}};
  grant.sig = p2p::signature_text(key, grant_signing_bytes(grant, kGrantTag));
  return grant;
}

void sign_entry(Entry& entry, const p2p::SecretKey& key) {
  entry.sig = p2p::signature_text(key, entry_signing_bytes(entry, kEntryTag));
}

void sign_backup_key(BackupKey& backup_key, const p2p::SecretKey& key, std::string_view team,
                     std::string_view key_id) {
  // The signer is set first because it is part of the signed bytes.
  backup_key.by = member_id(key);
  backup_key.sig = p2p::signature_text(key, backup_key_signing_bytes(team, key_id, backup_key));
}

std::string now_rfc3339() { return rfc3339_z(now()); }

bool grant_expired(const Grant& grant, Time at) {
  const std::optional<Time> expiry = parse_time(grant.expires_at);
  // An expiry exactly equal to `at` has not passed yet.
  return !expiry || *expiry < at;
}

}  // namespace qb::team
