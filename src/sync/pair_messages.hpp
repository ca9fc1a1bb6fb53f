// The two messages of the pair protocol, one frame each way: the joining device's request and
// the inviting device's reply, as compact JSON in field order; and their strict readers (keys in
// any order, unknown keys skipped, duplicates refused, the array form accepted, nothing but white
// space after the value).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::sync {

struct PairRequest {
  std::string token;
  std::string name;           // the joining device's name
  bool session_only = false;  // never dialled by the inviter's syncs with every device
  bool operator==(const PairRequest&) const = default;
};

struct PairReply {
  bool ok = false;
  std::string name;  // the inviting device's name
  std::optional<std::string> error;
  bool operator==(const PairReply&) const = default;
};

// {"token","name","session_only"}, all three always.
std::string write_pair_request(const PairRequest& request);
// {"ok","name","error"}, all three always; "error" null when there is none.
std::string write_pair_reply(const PairReply& reply);

// Throw the JSON reader's error ("missing field `token`", "duplicate field `name`", "trailing
// characters", "invalid length 1, expected struct PairRequest with 3 elements", ...).
PairRequest read_pair_request(std::string_view bytes);
// The array form needs all three fields.
PairReply read_pair_reply(std::string_view bytes);

}  // namespace qb::sync
