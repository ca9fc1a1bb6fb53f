#include "p2p/signature_text.hpp"

#include "platform/error.hpp"
#include "platform/text/base64.hpp"

namespace qb::p2p {

bool verify_signature(std::string_view signer, std::span<const std::string> candidates, std::string_view signature) {
  EndpointId key;
  std::string bytes;
  try {
    key = parse_endpoint_id(signer);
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
