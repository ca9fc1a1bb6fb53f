// Pairing codes: what one device hands another so that it can join. An Invite (where the inviting
// device is, a one-time token, its name, the relay token) written as "qb1." + base64url of its
// compact JSON; the link form that carries a code in the fragment of a web address; the QR code
// of a code or link, as terminal text and as SVG; and the strict reader of pasted codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "p2p/endpoint_addr.hpp"
#include "platform/json/json.hpp"

namespace qb::sync {

struct Invite {
  p2p::EndpointAddr addr;
  std::string token;  // 32 lower-case hex digits
  std::string name;   // the inviting device's name
  std::optional<std::string> relay_token;
  bool operator==(const Invite&) const = default;
};

// An endpoint address as codes and sync_peers carry it: {"id", "addrs"} in that order.
OrderedJson address_json(const p2p::EndpointAddr& addr);
// Its compact text.
std::string address_text(const p2p::EndpointAddr& addr);

// "qb1." + base64url (no padding) of {"addr","token","name"[,"relay_token"]}, compact, in that
// order; "relay_token" left out when there is none. Never fails.
std::string encode_invite(const Invite& invite);

// "{base}/#pair={code}", the base trimmed of white space and then of every trailing "/".
std::string pairing_link(const Invite& invite, std::string_view base);

// The code as a QR symbol (level M) drawn in half-block characters for a terminal, no newline at
// the end. Throws the encoder's error.
std::string pairing_qr(const Invite& invite);
// The code, or the link over `base`, as a QR symbol in an SVG document. Throws the encoder's error.
std::string pairing_qr_svg(const Invite& invite);
std::string pairing_link_qr_svg(const Invite& invite, std::string_view base);

// Reads a code, or any text holding "#pair=" followed by one (what follows the last occurrence).
// Surrounding white space is ignored; nothing else is forgiven. Throws "not a pairing code" (no
// "qb1."/"wm1." prefix) or "pairing code is damaged" with the base64url or JSON reader's error as
// its cause.
Invite decode_invite(std::string_view text);

}  // namespace qb::sync
