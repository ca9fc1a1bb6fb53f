/*
 * Builds the two parts of a web push request: the encrypted body and the signed token.
 * encrypt_aes128gcm agrees on a secret with the browser's key, mixes in `auth` and `salt` through
 * chained HMACs to get the content key and nonce, and puts a plain header before the sealed
 * record. vapid_jwt signs its claims with a P256Key, and endpoint_origin gives the audience they
 * name.
 */
#include "remote/push/message.hpp"

#include <openssl/evp.h>

#include <memory>

#include "platform/crypto/hash.hpp"
#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/net/url.hpp"
#include "platform/text/base64.hpp"

namespace qb::remote::push {

namespace {

// HMAC-SHA-256 as the byte string the key derivation below chains.
std::string hmac_bytes(std::string_view key, std::string_view data) {
  const Sha256 mac = hmac_sha256(key, data);
  return std::string(mac.begin(), mac.end());
}

// HKDF-Expand for at most one block of output.
std::string hkdf_expand(std::string_view prk, std::string_view info, size_t len) {
  // The first block is the HMAC of the info followed by the counter byte 1; it has 32 bytes, so
  // `len` can be at most 32.
  std::string t(info);
  t.push_back('\x01');
  return hmac_bytes(prk, t).substr(0, len);
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string aes128gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  // Room for the ciphertext, which is as long as the plaintext in GCM, and the 16-byte tag after
  // it.
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, tail = 0;
  // The nonce length has to be set between choosing the cipher and passing the key and nonce.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1)
    fail("cannot encrypt the push message");
  return out;
}

}  // namespace

std::string encrypt_aes128gcm(std::string_view payload, std::string_view ua_public, std::string_view auth,
                              const P256Key& ephemeral, std::string_view salt) {
  // The limit is 4096 - 86 - 1 - 16 = 3993 bytes, which makes the finished body exactly 4096.
  if (payload.size() > kMaxPayload) fail("push message too large ({} bytes)", payload.size());
  if (salt.size() != 16 || auth.size() != 16 || ua_public.size() != 65) fail("cannot encrypt the push message");
  const std::string& as_public = ephemeral.public_point();
  std::string ecdh = ephemeral.shared_secret(ua_public);
  std::string key_info = "WebPush: info";
  // Appended apart, since a NUL inside the literal would end the string there.
  key_info.push_back('\0');
  key_info.append(ua_public).append(as_public);
  std::string ikm = hkdf_expand(hmac_bytes(auth, ecdh), key_info, 32);
  std::string prk = hmac_bytes(salt, ikm);
  // The explicit lengths count the closing NUL, which is part of the info: 27 characters and 1
  // here, 23 and 1 below.
  std::string cek = hkdf_expand(prk, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
  std::string nonce = hkdf_expand(prk, std::string_view("Content-Encoding: nonce\0", 24), 12);
  std::string body(salt);
  // Big-endian, so 4096 is written as 00 00 10 00.
  for (int shift : {24, 16, 8, 0}) body.push_back(char((kRecordSize >> shift) & 0xff));
  body.push_back(char(as_public.size()));
  body.append(as_public);
  std::string plain(payload);
  plain.push_back('\x02');  // the delimiter of the last record, no padding after it
  body.append(aes128gcm_seal(cek, nonce, plain));
  for (std::string* secret : {&ecdh, &ikm, &prk, &cek, &plain}) OPENSSL_cleanse(secret->data(), secret->size());
  return body;
}

std::string vapid_jwt(const P256Key& key, std::string_view audience, std::string_view subject, int64_t expires) {
  const std::string header = base64url_encode(R"({"typ":"JWT","alg":"ES256"})");
  const Json claims{{"aud", audience}, {"exp", expires}, {"sub", subject}};
  std::string signing_input = header + "." + base64url_encode(dump_json(claims));
  // The signature covers the encoded text itself, so the same string is signed and sent.
  return signing_input + "." + base64url_encode(key.sign_es256(signing_input));
}

std::string endpoint_origin(const std::string& endpoint) {
  Url url = parse_url(endpoint);
  return url.scheme + "://" + url.host.value_or("");
}

}  // namespace qb::remote::push
