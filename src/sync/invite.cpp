/*
 * Turns an Invite into a pairing code, link or QR symbol, and reads codes back. The link and QR
 * functions go through encode_invite, so they carry the same payload. decode_invite strips a link
 * down to its code, checks the prefix and leaves the fields to read_invite.
 */
#include "sync/invite.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/qr/render.hpp"
#include "platform/qr/symbol.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/unicode.hpp"

namespace qb::sync {

namespace {

// decode_invite cuts four characters whichever prefix it finds, so both must stay that long. Only
// this one is written; the other is still read.
constexpr std::string_view kPrefix = "qb1.";
constexpr std::string_view kLegacyPrefix = "wm1.";
constexpr std::string_view kFragment = "#pair=";
std::string trimmed_base(std::string_view base) {
  std::string_view b = trim_white_space(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

// Token and name are read before the address is interpreted, so trouble with them is reported
// ahead of a malformed address.
Invite read_invite(std::string_view json) {
  auto doc = JsonDocument::parse(json);
  JsonRecord rec(doc, doc.root(), "struct Invite", {"addr", "token", "name", "relay_token"});
  Invite invite;
  const Json& addr = rec.require("addr");
  std::string token = rec.string("token");
  std::string name = rec.string("name");
  try {
    invite.addr = p2p::endpoint_addr_from_json(addr);
  } catch (const Error& e) {
    doc.fail_at(addr, e.message());
  }
  invite.token = std::move(token);
  invite.name = std::move(name);
  invite.relay_token = rec.opt_string("relay_token");
  return invite;
}

}  // namespace

OrderedJson address_json(const p2p::EndpointAddr& addr) {
  // `sorted` has "addrs" ahead of "id"; copying key by key into ordered JSON puts "id" first.
  const Json sorted = p2p::to_json(addr);
  OrderedJson json;
  json["id"] = sorted.at("id");
  json["addrs"] = sorted.at("addrs");
  return json;
}

std::string address_text(const p2p::EndpointAddr& addr) { return dump_json(address_json(addr)); }

std::string encode_invite(const Invite& invite) {
  OrderedJson json;
  json["addr"] = address_json(invite.addr);
  json["token"] = invite.token;
  json["name"] = invite.name;
  if (invite.relay_token) json["relay_token"] = *invite.relay_token;
  return std::string(kPrefix) + base64url_encode(dump_json(json));
}

std::string pairing_link(const Invite& invite, std::string_view base) {
  // Trimming first leaves exactly one slash before the fragment: a base of "host/app//" gives
  // "host/app/#pair=" and the code.
  return trimmed_base(base) + "/" + std::string(kFragment) + encode_invite(invite);
}

std::string pairing_qr(const Invite& invite) {
  return qr::terminal_text(qr::encode(encode_invite(invite), qr::Level::M));
}

std::string pairing_qr_svg(const Invite& invite) { return qr::svg(qr::encode(encode_invite(invite), qr::Level::M)); }

std::string pairing_link_qr_svg(const Invite& invite, std::string_view base) {
  return qr::svg(qr::encode(pairing_link(invite, base), qr::Level::M));
}

Invite decode_invite(std::string_view text) {
  std::string_view code = trim_white_space(text);
  // White space was trimmed before this cut and is not trimmed again, so a blank right after
  // "#pair=" makes the prefix check fail.
  if (auto at = code.rfind(kFragment); at != std::string_view::npos) code = code.substr(at + kFragment.size());
  if (code.size() < 4 || (!code.starts_with(kPrefix) && !code.starts_with(kLegacyPrefix))) {
    throw Error("not a pairing code");
  }
  // A bare "qb1." passes the prefix check and gets here with an empty payload, so the readers
  // decide on it.
  return with_context("pairing code is damaged", [&] { return read_invite(base64url_decode(code.substr(4))); });
}

}  // namespace qb::sync
