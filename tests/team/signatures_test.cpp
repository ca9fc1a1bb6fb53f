/*
 * Pins the exact bytes that team entries and invite grants are signed over, and how signatures
 * over them are made and checked. A fixed seed gives a fixed key, and the two builders return
 * values with matching signatures, so a test can start from something that verifies and alter one
 * part. The tests go from the signing bytes to verification and signing, then to the strict
 * reading of signer and signature texts. The last ones cover newly signed grants and when a grant
 * counts as expired.
 */
#include "team/signatures.hpp"

#include <gtest/gtest.h>

#include "p2p/signature_text.hpp"
#include "platform/text/base64.hpp"

namespace qb::team {
namespace {

// Signatures below were made by an independent Ed25519 (python3-cryptography) with the seed
// 00 01 02 ... 1f over the signing bytes as the test writes them.
constexpr std::string_view kSigPublicHex = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
// The same public key in base32 without padding: 256 bits at 5 bits a character need 52
// characters.
constexpr std::string_view kSigPublicBase32 = "AOQQPP7TZYIL4HLQ3UMOOS6ATFT6JVRQTOSQ2XY53SDGIESVGG4A";

// Has to stay in step with the public key constants above, since a grant signed with it is
// expected to name kSigPublicHex as its signer.
p2p::SecretKey signatures_key() {
  std::array<uint8_t, 32> seed{};
  for (size_t k = 0; k < seed.size(); ++k) seed[k] = static_cast<uint8_t>(k);
  return p2p::SecretKey::from_bytes(seed);
}

// The team name mixes a quote, a backslash, a tab, a control byte, a two-byte UTF-8 letter and a
// slash to exercise JSON escaping. Changing any signed field here makes the stored signature fail.
Entry signatures_create_entry() {
  return Entry{"t-1", "e-1", "2025-03-04T05:06:07Z", std::string(kSigPublicHex), {"a", "b"},
               CreateOp{"Crew \"Q\"\\\t\x01\xc3\xa9/", "Ann"},
               "lqbEKQUhE7X4L_ifFspRDABnoTzGJrV1VoyZl75UN2aSt-HkoOsU1M4tRpvbZJZDBn6oEUC-pKv0q2NT8XZUDg"};
}

Grant signatures_grant() {
  return Grant{"t-1", "inv-1", Role::member, "2025-03-11T05:06:07Z", std::string(kSigPublicHex),
               "Z6JP8025lW75kz48dzL6tgrtd8wG8ArzRjxahlghqJH6CS7tAtPHhi-qUKU98cuXDKIJK_pYMq3LNZcw1QnjAw"};
}

TEST(TeamSignatures, SigningBytesAreExact) {
  const std::string pk(kSigPublicHex);
  EXPECT_EQ(entry_signing_bytes(signatures_create_entry(), kEntryTag),
            "[\"wendlemoor-team-entry-v1\",\"t-1\",\"e-1\",\"2025-03-04T05:06:07Z\",\"" + pk +
                "\",[\"a\",\"b\"],{\"op\":\"create\",\"name\":\"Crew \\\"Q\\\"\\\\\\t\\u0001\xc3\xa9/\","
                "\"member_name\":\"Ann\"}]");
  // An empty `after` is still written as [], and an operation without fields still gives an object
  // holding its name.
  Entry leave{"t", "i", "a", "b", {}, LeaveOp{}, "s"};
  EXPECT_EQ(entry_signing_bytes(leave, kEntryTag), R"(["wendlemoor-team-entry-v1","t","i","a","b",[],{"op":"leave"}])");
  Entry set_role{"t", "i", "a", "b", {"x"}, SetRoleOp{"m", Role::admin}, "s"};
  EXPECT_EQ(entry_signing_bytes(set_role, kOldEntryTag),
            R"(["quillbarrow-team-entry-v1","t","i","a","b",["x"],{"op":"set_role","member":"m","role":"admin"}])");
  EXPECT_EQ(grant_signing_bytes(signatures_grant(), kGrantTag),
            "[\"wendlemoor-team-grant-v1\",\"t-1\",\"inv-1\",\"member\",\"2025-03-11T05:06:07Z\",\"" + pk + "\"]");
}

TEST(TeamSignatures, AgreeWithAnIndependentEd25519UnderBothTags) {
  EXPECT_TRUE(verify_entry(signatures_create_entry()));  // the new tag
  // The grant inside carries the text "gs" for a signature, so this passes only because
  // verify_entry checks the entry's own signature and not the grant's.
  Entry join{"t-1", "e-2", "2025-03-04T05:06:08Z", std::string(kSigPublicHex), {},
             JoinOp{Grant{"t-1", "inv-1", Role::member, "2025-03-11T05:06:07Z", std::string(kSigPublicHex), "gs"}, "Bob"},
             "rNTRJIMQyxLmxsK-qGLmDi-dfcQO-5JPzHjGhT1Cu8NzMqRdgN8eFu53eOit7Iwq_r-KltXk5yIHnUrVQMwBDw"};
  EXPECT_TRUE(verify_entry(join));                 // the older tag
  EXPECT_TRUE(verify_grant(signatures_grant()));   // the older grant tag
  // Our own signing gives the independent one's bytes (Ed25519 is deterministic).
  Entry ours = signatures_create_entry();
  sign_entry(ours, signatures_key());
  EXPECT_EQ(ours.sig, signatures_create_entry().sig);

  // Any change to what is signed, the order of `after` included, breaks it.
  Entry reordered = signatures_create_entry();
  reordered.after = {"b", "a"};
  EXPECT_FALSE(verify_entry(reordered));
  Grant other_role = signatures_grant();
  other_role.role = Role::admin;
  EXPECT_FALSE(verify_grant(other_role));
}

TEST(TeamSignatures, MemberIdAndSignatureTextsAreReadStrictly) {
  const Entry entry = signatures_create_entry();
  const std::string bytes = entry_signing_bytes(entry, kEntryTag);
  // The matching message comes second, so verify_signature must go on to the next candidate after
  // one that fails.
  const std::string candidates[] = {"other message", bytes};
  EXPECT_TRUE(p2p::verify_signature(kSigPublicHex, candidates, entry.sig));
  EXPECT_TRUE(p2p::verify_signature(kSigPublicBase32, candidates, entry.sig));
  std::string lower_b32(kSigPublicBase32);
  for (char& ch : lower_b32) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(p2p::verify_signature(lower_b32, candidates, entry.sig));

  // Base32 is accepted in either case but hex only in lower case, so this spelling belongs with
  // the refused ones.
  std::string upper_hex(kSigPublicHex);
  for (char& ch : upper_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A small-order key (the neutral point) and a signature whose S is not canonical (S + L: the
  // same equation holds, but only one S is valid).
  const std::string small_order = "01" + std::string(62, '0');
  // 64 bytes: the first 32 are R and the last 32 are S, which is why the addition below starts at
  // offset 32.
  std::string raw = base64url_decode(entry.sig);
  static constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds byte by byte from the least significant end. For example 0xff + 0xed is 0x1ec, so 0xec is
  // stored and 1 is carried. A valid S is below L, so the sum fits in 32 bytes and nothing is
  // carried out at the end.
  unsigned carry = 0;
  for (size_t k = 0; k < 32; ++k) {
    const unsigned sum = static_cast<uint8_t>(raw[32 + k]) + kOrder[k] + carry;
    raw[32 + k] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  const std::string non_canonical = base64url_encode(raw);
  struct Case {
    std::string signer;
    std::string sig;
  };
  // 85 base64url characters hold 510 of the 512 bits, so the 86th holds the last two and four
  // unused ones. The signature ends in "g" (32, binary 100000); "h" (33, binary 100001) has the
  // same two leading bits but sets an unused one, and must be refused although it stands for the
  // same bytes.
  const std::vector<Case> refused = {
      {upper_hex, entry.sig},
      {small_order, entry.sig},
      {std::string(kSigPublicHex), non_canonical},
      {std::string(kSigPublicHex), entry.sig + "=="},
      {std::string(kSigPublicHex), entry.sig.substr(0, 85)},
      {std::string(kSigPublicHex), entry.sig + "A"},
      {std::string(kSigPublicHex), entry.sig.substr(0, 85) + "h"},  // unused bits set
      {std::string(kSigPublicHex), ""},
      {"", entry.sig},
  };
  for (const Case& c : refused) EXPECT_FALSE(p2p::verify_signature(c.signer, candidates, c.sig)) << c.signer << " " << c.sig;
}

TEST(TeamSignatures, NewGrantsAndTimes) {
  const Grant grant = sign_grant(signatures_key(), "t-1", Role::admin, "2025-03-11T05:06:07Z");
  // The length of a UUID written with hyphens.
  EXPECT_EQ(grant.invite.size(), 36u);
  EXPECT_EQ(grant.by, kSigPublicHex);
  EXPECT_EQ(grant.sig.size(), 86u);
  EXPECT_EQ(grant.sig.find('='), std::string::npos);
  EXPECT_TRUE(verify_grant(grant));
  // Each call makes a new invite id. The time text "x" is accepted here: signing does not check
  // it, and reading it is left to grant_expired.
  EXPECT_NE(sign_grant(signatures_key(), "t-1", Role::admin, "x").invite, grant.invite);
  const std::string now = now_rfc3339();
  // The length of "2025-03-04T05:06:07Z", so whole seconds without a fraction.
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
}

TEST(TeamSignatures, AGrantExpiresOnceItsTimeHasPassed) {
  const Time at = *parse_time("2025-03-11T05:06:07Z");
  struct Case {
    std::string_view expires_at;
    bool expired;
  };
  // Times are compared as instants, not as text: 06:06:06+01:00 is 05:06:06Z, one second before
  // `at`, and 04:06:08-01:00 is 05:06:08Z, one second after. Text that cannot be read counts as
  // expired.
  const Case cases[] = {
      {"2025-03-11T05:06:07Z", false},  // the very second: not yet
      {"2025-03-11T05:06:08Z", false},
      {"2025-03-11T05:06:06Z", true},
      {"2025-03-11T06:06:06+01:00", true},   // the same instant in another offset
      {"2025-03-11T04:06:08-01:00", false},  // text that sorts before, a time that comes after
      {"2026-01-01", true},                  // no time text
      {"", true},
      {"zzzz", true},
  };
  for (const Case& c : cases) {
    Grant grant = signatures_grant();
    // The grant is not signed again, so the unexpired rows also show that grant_expired looks at
    // the time and not at the signature.
    grant.expires_at = c.expires_at;
    EXPECT_EQ(grant_expired(grant, at), c.expired) << c.expires_at;
  }
}

}  // namespace
}  // namespace qb::team
