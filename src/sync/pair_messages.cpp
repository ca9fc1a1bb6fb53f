/*
 * Turns the two pairing messages into JSON text and back, with one writer and one reader for each.
 * A reader's key list has to match what its writer emits, so a new field goes into both.
 */
#include "sync/pair_messages.hpp"

#include <fmt/format.h>

#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"

namespace qb::sync {


std::string write_pair_request(const PairRequest& request) {
  OrderedJson json;
  json["token"] = request.token;
  json["name"] = request.name;
  json["session_only"] = request.session_only;
  return dump_json(json);
}

std::string write_pair_reply(const PairReply& reply) {
  OrderedJson json;
  json["ok"] = reply.ok;
  json["name"] = reply.name;
  json["error"] = reply.error ? OrderedJson(*reply.error) : OrderedJson(nullptr);
  return dump_json(json);
}

PairRequest read_pair_request(std::string_view bytes) {
  auto doc = JsonDocument::parse(bytes);
  JsonRecord rec(doc, doc.root(), "struct PairRequest", {"token", "name", "session_only"});
  PairRequest request;
  request.token = rec.string("token");
  request.name = rec.string("name");
  // An absent flag reads as false, so a request with just token and name is an ordinary pairing.
  request.session_only = rec.boolean_or("session_only", false);
  return request;
}

PairReply read_pair_reply(std::string_view bytes) {
  auto doc = JsonDocument::parse(bytes);
  const Json& root = doc.root();
  // A short array gets its own message here: [true, "desk"] has size 2 and fails, while an object
  // skips this test and goes on to the record.
  if (root.is_array() && root.size() < 3) {
    doc.fail_after(root, fmt::format("invalid length {}, expected struct PairReply with 3 elements", root.size()));
  }
  JsonRecord rec(doc, root, "struct PairReply", {"ok", "name", "error"});
  PairReply reply;
  reply.ok = rec.boolean("ok");
  reply.name = rec.string("name");
  reply.error = rec.opt_string("error");
  return reply;
}

}  // namespace qb::sync
