// Invite links: "qb://team/" and the unpadded base64url of a compact `Link`, which carries the
// team, its name, an admin's signed grant and addresses through which the team can be reached.
// Links are drawn as QR codes for scanning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "p2p/endpoint_addr.hpp"
#include "team/records.hpp"

namespace qb::team {

struct Link {
  static constexpr std::string_view json_name = "struct Link";
  std::string team;
  std::string name;
  Grant grant;
  std::vector<p2p::EndpointAddr> addrs;  // the inviter's own first, then up to 3 teammates'
  bool operator==(const Link&) const = default;
  template <typename V>
  void fields(V&& v) {
    v("team", team);
    v("name", name);
    v("grant", grant);
    v("addrs", addrs);
  }
};

void write_link(JsonWriter& w, const Link& link);
// An object with all four keys (any order), or an array of the four values.
Link read_link(JsonCursor& c);

std::string invite_link(const Link& link);
// Trimmed; "qb://team/" (or the older "wm://team/"), trailing "/" dropped. Throws "not a
// Quillbarrow team invite (it starts with qb://team/)" or "the invite link is damaged" (the
// decoder's or reader's error as cause; also for a grant of another team or with a bad signature).
Link parse_invite_link(std::string_view text);

// The QR code of the link text as an SVG document; the encoder's error for a text too long.
std::string qr_svg(const Link& link);

}  // namespace qb::team
