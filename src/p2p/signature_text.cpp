#include "p2p/signature_text.hpp"

#include <unordered_map>

#include "platform/error.hpp"
#include "platform/text/base64.hpp"

namespace qb::p2p {

namespace {

// The signer's key as parse_endpoint_id reads it, remembered per thread for the last few
// signers: checking that a text names a curve point costs about as much as a verification, and
// a log or a batch of learnings has thousands of signatures by a handful of members.
EndpointId signer_key(std::string_view signer) {
  constexpr size_t kRemembered = 64;
  thread_local std::unordered_map<std::string, EndpointId> known;
  if (auto it = known.find(std::string(signer)); it != known.end()) return it->second;
  const EndpointId key = parse_endpoint_id(signer);
  if (known.size() >= kRemembered) known.clear();
  known.emplace(signer, key);
  return key;
}

}  // namespace

bool verify_signature(std::string_view signer, std::span<const std::string> candidates, std::string_view signature) {
  EndpointId key;
  std::string bytes;
  try {
    key = signer_key(signer);
    bytes = base64url_decode(signature);
  } catch (const Error&) {
    return false;
  }
  if (bytes.size() != 64) return false;
  const std::span<const uint8_t, 64> sig(reinterpret_cast<const uint8_t*>(bytes.data()), 64);
  for (const std::string& message : candidates) {
    if (verify_signature(key, {reinterpret_cast<const uint8_t*>(message.data()), message.size()}, sig)) return true;
  }
  return false;
}

std::string signature_text(const SecretKey& key, std::string_view message) {
  const auto sig = key.sign({reinterpret_cast<const uint8_t*>(message.data()), message.size()});
  return base64url_encode({reinterpret_cast<const char*>(sig.data()), sig.size()});
}

}  // namespace qb::p2p
