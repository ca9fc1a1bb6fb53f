/*
 * Turns a signed team invite into link text or a QR picture, and reads such text back. Writing and
 * reading both go through Link's one field list, so the two sides keep the same JSON keys.
 */
#include "team/invite.hpp"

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
}  // namespace

void write_link(JsonWriter& w, const Link& link) { write_json_fields(w, link); }

Link read_link(JsonCursor& c) { return read_json_fields<Link>(c); }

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
  // Both accepted prefixes are ten characters long, so removing the length of one serves either; a
  // prefix of another length would need its own removal.
  rest.remove_prefix(kLinkPrefix.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const Link link = with_context("the invite link is damaged", [&] {
    const std::string json = base64url_decode(rest);
    JsonCursor c(json);
    Link read = read_link(c);
    c.finish();
    return read;
  });
  // The grant names its team itself, so a link whose team was swapped fails here even when the
  // signature holds.
  if (link.grant.team != link.team || !verify_grant(link.grant)) throw Error("the invite link is damaged");
  return link;
}

std::string qr_svg(const Link& link) { return qr::svg(qr::encode(invite_link(link), qr::Level::M)); }

}  // namespace qb::team
