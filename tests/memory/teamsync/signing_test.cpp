// The signing text of a team learning: its ten escaped fields, and signatures made by one member
// and checked by another over either accepted tag.
#include <gtest/gtest.h>

#include <sodium.h>

#include "memory/teamsync/signing.hpp"

namespace qb::memory::teamsync {
namespace {

Episode signing_fixture() {
  Episode e;
  e.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.author = "ann";
  e.created_at = "2026-01-02T03:04:05.678Z";
  e.space = Space::team;
  e.kind = Kind::failed;
  e.text = "Run `make`\\n first\nthen test";
  return e;
}

TEST(SigningText, FieldsAndEscapes) {
  Episode e = signing_fixture();
  EXPECT_EQ(legacy_signing_text(e),
            "wendlemoor-episode-v1\n0f8fad5b-d9cb-469f-a165-70867728950e\n\n\n2026-01-02T03:04:05.678Z\nfailed\n\n"
            "Run `make`\\\\n first\\nthen test\n\n");
  e.team = "t1";
  e.by = "bob";
  e.project = "qb\r\tx";
  e.why = "a\\b";
  e.instead = "c";
  auto texts = signing_texts(e);
  EXPECT_EQ(texts[0],
            "wendlemoor-episode-v1\n0f8fad5b-d9cb-469f-a165-70867728950e\nt1\nbob\n2026-01-02T03:04:05.678Z\nfailed\n"
            "qb\r\tx\nRun `make`\\\\n first\\nthen test\na\\\\b\nc");
  EXPECT_EQ(texts[1], "quillbarrow-episode-v1" + texts[0].substr(std::string("wendlemoor-episode-v1").size()));

  // Author, agent, procedure and sig are not signed; every signed field is.
  Episode other = e;
  other.author = "zed";
  other.agent = "codex";
  other.sig = "xx";
  other.space = Space::private_;
  EXPECT_EQ(legacy_signing_text(other), texts[0]);
  EXPECT_EQ(episode_with_reasons(e, std::nullopt, std::string("d")).why, std::nullopt);
  EXPECT_NE(legacy_signing_text(episode_with_reasons(e, e.why, std::string("d"))), texts[0]);
  other = e;
  other.created_at = "2026-01-02T03:04:05.6780Z";
  EXPECT_NE(legacy_signing_text(other), texts[0]);
}

TEST(SigningText, SignedByOneMemberCheckedByAnother) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  Episode e = signing_fixture();
  e.team = "t1";
  e.by = "ann";
  auto sign = [&](const std::string& text) {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    return sig;
  };
  // The checker accepts a signature over either text.
  auto verifies = [&](const Episode& got, const std::string& sig) {
    for (const auto& text : signing_texts(got))
      if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), text.size(), pk) == 0)
        return true;
    return false;
  };
  EXPECT_TRUE(verifies(e, sign(legacy_signing_text(e))));
  EXPECT_TRUE(verifies(e, sign(episode_tagged_text(e, kAltSigningTag))));
  EXPECT_FALSE(verifies(e, sign(episode_tagged_text(e, "other-tag"))));
  const std::string sig = sign(legacy_signing_text(e));
  Episode changed = e;
  changed.text.back() ^= 1;
  EXPECT_FALSE(verifies(changed, sig));
  changed = e;
  changed.project = "";  // absent and empty read the same: the field's place is kept either way
  EXPECT_TRUE(verifies(changed, sig));
}

}  // namespace
}  // namespace qb::memory::teamsync
