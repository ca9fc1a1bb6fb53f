// Signatures carried as text in records of our own (team logs, grants, backups, shared
// learnings): the signer named by its endpoint id text, the 64-byte signature as unpadded
// base64url (86 characters).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "p2p/identity.hpp"

namespace qb::p2p {

// Whether `signature` is `signer`'s valid signature of at least one of `candidates`, tried in
// order. `signer` is read as parse_endpoint_id reads it (lower-case hex, or base32 in either
// case; a curve point). Strict Ed25519: canonical S, no small-order R or key. Never fails: an
// unreadable id or signature text (padding, another length, a stray character) is a no.
bool verify_signature(std::string_view signer, std::span<const std::string> candidates, std::string_view signature);

// `key`'s signature of `message` as text.
std::string signature_text(const SecretKey& key, std::string_view message);

}  // namespace qb::p2p
