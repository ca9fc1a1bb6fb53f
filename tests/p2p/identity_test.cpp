// Endpoint ids, keys and the JSON form of endpoint addresses.
#include <gtest/gtest.h>

#include "p2p/endpoint_addr.hpp"
#include "p2p/identity.hpp"
#include "platform/error.hpp"

namespace qb::p2p {
namespace {

// Only Error is caught; another exception type escapes and fails the test. An empty result means
// `f` did not throw, which cannot match a refusal case, since their expected texts are all
// non-empty.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(P2pIdentity, KeyFromSeedIsStableAndIdRoundTrips) {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);
  SecretKey a = SecretKey::from_bytes(seed);
  SecretKey b = SecretKey::from_bytes(seed);
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(a.to_bytes(), seed);
  std::string text = a.public_key().to_string();
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(parse_endpoint_id(text), a.public_key());
  EXPECT_NE(SecretKey::generate().public_key(), a.public_key());
}

// RFC 4648 base32 without padding, as another implementation would write it.
std::string base32(const std::array<uint8_t, 32>& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  // An id of 32 bytes has 256 bits: 51 characters take 255 and one bit is left. Shifted left by 4
  // it gives 0 or 16, so the 52nd character is 'A' or 'Q'.
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

TEST(P2pIdentity, ParsesLowerHexAndTheBase32Form) {
  SecretKey a = SecretKey::generate();
  std::string b32 = base32(a.public_key().bytes);
  ASSERT_EQ(b32.size(), 52u);
  EXPECT_EQ(parse_endpoint_id(b32), a.public_key());
  std::string lower = b32;
  // The cast to unsigned char is needed because tolower is undefined for negative char values;
  // digits pass through unchanged.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(parse_endpoint_id(lower), a.public_key());
}

TEST(P2pIdentity, SignaturesVerifyOnlyForTheirKeyAndMessage) {
  SecretKey a = SecretKey::generate();
  SecretKey b = SecretKey::generate();
  std::vector<uint8_t> msg{1, 2, 3};
  auto sig = a.sign(msg);
  EXPECT_TRUE(verify_signature(a.public_key(), msg, sig));
  EXPECT_FALSE(verify_signature(b.public_key(), msg, sig));
  // Key and signature stay the same here, so only the changed message can cause the refusal.
  msg[0] = 9;
  EXPECT_FALSE(verify_signature(a.public_key(), msg, sig));
}

TEST(P2pIdentity, ParseRefusesMalformedIds) {
  std::string good = SecretKey::generate().public_key().to_string();
  struct Case {
    std::string text;
    std::string error;
  };
  size_t letter = good.find_first_of("abcdef");  // 64 random hex digits hold a letter
  std::string upper = good;
  // All digits before `letter` are valid, so a parser going left to right meets this upper-case
  // one first and must report exactly that position.
  upper[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[letter])));
  std::string b32 = base32(parse_endpoint_id(good).bytes);
  std::string b32_tail = b32;
  b32_tail.back() = static_cast<char>(b32_tail.back() + 1);  // 'A' or 'Q' (one data bit): now a trailing bit is set
  // The expected texts rely on the length picking the form first: 64 characters are read as hex
  // and 52 as base32, so a bad digit in a 64-character id is reported by position instead of as a
  // wrong length.
  std::vector<Case> cases{
      {"", "invalid endpoint id: expected 64 hex digits or 52 base32 characters, got 0 characters"},
      {good.substr(1), "invalid endpoint id: expected 64 hex digits or 52 base32 characters, got 63 characters"},
      {good + "0", "invalid endpoint id: expected 64 hex digits or 52 base32 characters, got 65 characters"},
      {"g" + good.substr(1), "invalid endpoint id: not a lower-case hex digit at position 0"},
      {upper, "invalid endpoint id: not a lower-case hex digit at position " + std::to_string(letter)},
      {b32.substr(0, 51) + "1", "invalid endpoint id: not a base32 character at position 51"},
      {b32_tail, "invalid endpoint id: non-zero trailing bits"},
      // y = 2 (mod p) has no x on the curve.
      {"0200000000000000000000000000000000000000000000000000000000000000",
       "invalid endpoint id: not an Ed25519 public key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { parse_endpoint_id(c.text); }), c.error) << c.text;
  }
}

TEST(P2pAddress, JsonFormRoundTripsAndKeepsOrder) {
  EndpointAddr addr;
  addr.id = SecretKey::generate().public_key();
  addr.relay_urls = {"http://127.0.0.1:3340"};
  addr.ip_addrs = {parse_socket_addr("192.168.1.2:4000"), parse_socket_addr("[::1]:5")};
  addr.custom_addrs = {CustomAddr{7, {1, 255}}};
  std::string text = endpoint_addr_text(addr);
  // nlohmann::json keeps object keys sorted, which puts addrs before id and data before id; the
  // array holds relay, IP and custom entries in that sequence.
  EXPECT_EQ(text, "{\"addrs\":[{\"Relay\":\"http://127.0.0.1:3340\"},{\"Ip\":\"192.168.1.2:4000\"},{\"Ip\":\"[::1]:5\"},"
                  "{\"Custom\":{\"data\":[1,255],\"id\":7}}],\"id\":\"" +
                      addr.id.to_string() + "\"}");
  EXPECT_EQ(endpoint_addr_from_json(nlohmann::json::parse(text)), addr);
  // An address without transports still writes an empty addrs array, because the reader refuses a
  // record that lacks the field.
  EndpointAddr bare{addr.id, {}, {}, {}};
  EXPECT_EQ(endpoint_addr_text(bare), "{\"addrs\":[],\"id\":\"" + addr.id.to_string() + "\"}");
}

TEST(P2pAddress, JsonReaderRefusesBadRecords) {
  std::string id = SecretKey::generate().public_key().to_string();
  struct Case {
    std::string json;
    std::string error;
  };
  // The value 256 is one past the largest byte, and ::1:5 has no brackets to separate a port from
  // the IPv6 address.
  std::vector<Case> cases{
      {"[]", "invalid endpoint address: expected an object"},
      {"{\"addrs\":[]}", "invalid endpoint address: missing field `id`"},
      {"{\"id\":\"" + id + "\"}", "invalid endpoint address: missing field `addrs`"},
      {"{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"1.2.3.4\"}]}", "invalid socket address 1.2.3.4"},
      {"{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"::1:5\"}]}", "invalid socket address ::1:5"},
      {"{\"id\":\"" + id + "\",\"addrs\":[{\"Tor\":\"x\"}]}", "invalid endpoint address: unknown transport address {\"Tor\":\"x\"}"},
      {"{\"id\":\"" + id + "\",\"addrs\":[{\"Custom\":{\"id\":1,\"data\":[256]}}]}",
       "invalid endpoint address: custom data must be bytes"},
      {"{\"id\":\"abc\",\"addrs\":[]}", "invalid endpoint id: expected 64 hex digits or 52 base32 characters, got 3 characters"},
  };
  for (const auto& c : cases) {
    // The JSON of a case must be syntactically valid: json::parse throws its own exception type,
    // which error_text does not catch.
    EXPECT_EQ(error_text([&] { endpoint_addr_from_json(nlohmann::json::parse(c.json)); }), c.error) << c.json;
  }
}

}  // namespace
}  // namespace qb::p2p
