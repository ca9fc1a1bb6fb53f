#include "team/signatures.hpp"

#include "p2p/signature_text.hpp"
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

bool verify_entry(const Entry& entry) {
  try {
    const std::string candidates[] = {entry_signing_bytes(entry, kEntryTag), entry_signing_bytes(entry, kOldEntryTag)};
    return p2p::verify_signature(entry.by, candidates, entry.sig);
  } catch (const std::exception&) {
    return false;  // a text that could not be written (not UTF-8) was never signed
  }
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
  Grant grant{std::string(team), uuid_v4(), role, std::string(expires_at), member_id(key), {}};
  grant.sig = p2p::signature_text(key, grant_signing_bytes(grant, kGrantTag));
  return grant;
}

void sign_entry(Entry& entry, const p2p::SecretKey& key) {
  entry.sig = p2p::signature_text(key, entry_signing_bytes(entry, kEntryTag));
}

std::string now_rfc3339() { return rfc3339_z(now()); }

}  // namespace qb::team
