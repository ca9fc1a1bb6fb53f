// One web push message: the payload encrypted for a subscription (aes128gcm in a single record)
// and the VAPID authorization (an ES256 JWT) that lets the push service accept it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/http_client.hpp"
#include "remote/push/p256.hpp"

namespace qb::remote::push {

// The record size announced in the header, the push services' limit on a message body.
inline constexpr uint32_t kRecordSize = 4096;
// Salt, record size, key id length and the 65-byte key id.
inline constexpr size_t kHeaderSize = 16 + 4 + 1 + 65;
// The most payload bytes that fit one body of kRecordSize: the header, the padding delimiter
// and the AEAD tag take the rest.
inline constexpr size_t kMaxPayload = kRecordSize - kHeaderSize - 1 - 16;

// The aes128gcm body carrying `payload` for the browser key `ua_public` (uncompressed) and its
// `auth` secret, from the sender key `ephemeral` with `salt` (16 bytes). Throws when the payload
// exceeds kMaxPayload or a key is unusable.
std::string encrypt_aes128gcm(std::string_view payload, std::string_view ua_public, std::string_view auth,
                              const P256Key& ephemeral, std::string_view salt);

// The VAPID JWT: {"typ":"JWT","alg":"ES256"}, then {"aud","exp","sub"}, signed with `key`.
std::string vapid_jwt(const P256Key& key, std::string_view audience, std::string_view subject, int64_t expires);

// The origin of an https endpoint, "https://host[:port]", as a token's audience names it.
std::string endpoint_origin(const std::string& endpoint);

}  // namespace qb::remote::push
