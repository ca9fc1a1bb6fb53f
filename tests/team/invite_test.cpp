#include "team/invite.hpp"

#include <gtest/gtest.h>

#include "platform/text/base64.hpp"
#include "team/signatures.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::team {
namespace {

using testing::error_of;

Link invite_sample(size_t addresses) {
  const p2p::SecretKey admin = p2p::SecretKey::generate();
  const std::string team = "0b7c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  Link link{team, "Crew \"One\"", sign_grant(admin, team, Role::member, "2020-01-01T00:00:00Z"), {}};
  for (size_t k = 0; k < addresses; ++k) {
    link.addrs.push_back(p2p::EndpointAddr{
        p2p::SecretKey::generate().public_key(),
        {"https://relay-" + std::to_string(k) + ".a-rather-long-relay-host-name.example.org:4443/"},
        {p2p::parse_socket_addr("192.168.100." + std::to_string(k) + ":49153"),
         p2p::parse_socket_addr("[2001:db8:85a3::8a2e:370:" + std::to_string(7334 + k) + "]:49152")},
        {}});
  }
  return link;
}

TEST(TeamInvite, LinksRoundTripAndForgiveWhiteSpaceAndSlashes) {
  const Link link = invite_sample(2);  // its grant expired long ago: not checked here
  const std::string text = invite_link(link);
  ASSERT_EQ(text.substr(0, 10), "qb://team/");
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_EQ(parse_invite_link(text), link);
  EXPECT_EQ(parse_invite_link(" \n" + text + "///\t"), link);
  EXPECT_EQ(parse_invite_link("wm://team/" + text.substr(10)), link);
  EXPECT_EQ(parse_invite_link(invite_link(invite_sample(0))).addrs.size(), 0u);
  // Keys in another order, an extra key, and the array form.
  const std::string json = base64url_decode(text.substr(10));
  const std::string grant = grant_text(link.grant, JsonLayout::compact);
  const std::string reordered = R"({"x":[1],"addrs":[],"grant":)" + grant + R"(,"name":"N","team":")" + link.team + "\"}";
  EXPECT_EQ(parse_invite_link("qb://team/" + base64url_encode(reordered)).name, "N");
  const std::string array = "[\"" + link.team + "\",\"N\"," + grant + ",[]]";
  EXPECT_EQ(parse_invite_link("qb://team/" + base64url_encode(array)).grant, link.grant);
}

TEST(TeamInvite, BadLinksSayWhatIsWrong) {
  const Link link = invite_sample(1);
  const std::string text = invite_link(link);
  const std::string not_invite = "not a Quillbarrow team invite (it starts with qb://team/)";
  Link other_team = link;
  other_team.team = "1b7c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  Link altered = link;
  altered.grant.sig[10] = altered.grant.sig[10] == 'A' ? 'B' : 'A';
  const std::string grant = grant_text(link.grant, JsonLayout::compact);
  struct Case {
    std::string text;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {"QB://team/" + text.substr(10), not_invite},
      {"qb://team", not_invite},
      {"https://example.org", not_invite},
      {"qb://team/", "the invite link is damaged: EOF while parsing a value at line 1 column 0"},
      {text + "==", "the invite link is damaged: invalid base64url at byte " + std::to_string(text.size() - 10)},
      {"qb://team/" + base64url_encode(R"({"team":"t","name":"n","grant":)" + grant + "}"),
       "the invite link is damaged: missing field `addrs` at line 1 column " +
           std::to_string(grant.size() + 32)},
      {"qb://team/" + base64url_encode("[1]"),
       "the invite link is damaged: invalid type: integer `1`, expected a string at line 1 column 2"},
      {invite_link(other_team), "the invite link is damaged"},
      {invite_link(altered), "the invite link is damaged"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::error_chain_of([&] { parse_invite_link(c.text); }), c.chain) << c.text;
}

TEST(TeamInvite, QrCodesScanBackToTheExactLink) {
  testing::TempDir dir;
  for (size_t addresses : {0u, 4u}) {
    const Link link = invite_sample(addresses);
    const std::string svg = qr_svg(link);
    testing::write_file(dir / "invite.svg", svg);
    const auto png = dir / "invite.png";
    const auto converted =
        testing::run_process({"rsvg-convert", "-o", png.string(), (dir / "invite.svg").string()});
    ASSERT_EQ(converted.status, 0) << converted.err;
    const auto scanned = testing::run_process({"zbarimg", "--quiet", "--raw", png.string()});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    EXPECT_EQ(scanned.out, invite_link(link) + "\n") << addresses << " addresses";
  }
}

}  // namespace
}  // namespace qb::team
