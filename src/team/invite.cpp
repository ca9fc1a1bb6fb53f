#include "team/invite.hpp"

#include <array>

#include "platform/error.hpp"
#include "platform/qr/render.hpp"
#include "platform/qr/symbol.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/unicode.hpp"
#include "team/signatures.hpp"
#include "team/team_file.hpp"

namespace qb::team {

namespace {
constexpr std::string_view kLinkPrefix = "qb://team/";
constexpr std::string_view kOldLinkPrefix = "wm://team/";
constexpr std::array<std::string_view, 4> kLinkFields = {"team", "name", "grant", "addrs"};
}  // namespace

void write_link(JsonWriter& w, const Link& link) {
  w.begin_object();
  w.field("team", link.team);
  w.field("name", link.name);
  w.key("grant");
  write_grant(w, link.grant);
  w.key("addrs");
  w.begin_array();
  for (const p2p::EndpointAddr& addr : link.addrs) write_endpoint_addr(w, addr);
  w.end_array();
  w.end_object();
}

Link read_link(JsonCursor& c) {
  Link link;
  read_json_record(c, "struct Link", kLinkFields, 0b1111, 4, [&](size_t k) {
    switch (k) {
      case 0: link.team = c.string(); break;
      case 1: link.name = c.string(); break;
      case 2: link.grant = read_grant(c); break;
      default: read_json_array(c, "a sequence", [&] { link.addrs.push_back(read_endpoint_addr(c)); });
    }
  });
  return link;
}

std::string invite_link(const Link& link) {
  std::string json;
  JsonWriter w(json, JsonLayout::compact);
  write_link(w, link);
  return std::string(kLinkPrefix) + base64url_encode(json);
}

Link parse_invite_link(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  if (rest.substr(0, kLinkPrefix.size()) != kLinkPrefix && rest.substr(0, kOldLinkPrefix.size()) != kOldLinkPrefix) {
    throw Error("not a Quillbarrow team invite (it starts with qb://team/)");
  }
  rest.remove_prefix(kLinkPrefix.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const Link link = with_context("the invite link is damaged", [&] {
    const std::string json = base64url_decode(rest);
    JsonCursor c(json);
    Link read = read_link(c);
    c.finish();
    return read;
  });
  if (link.grant.team != link.team || !verify_grant(link.grant)) throw Error("the invite link is damaged");
  return link;
}

std::string qr_svg(const Link& link) { return qr::svg(qr::encode(invite_link(link), qr::Level::M)); }

}  // namespace qb::team
