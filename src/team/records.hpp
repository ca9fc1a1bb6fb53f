// The records of a team's signed membership log: roles, grants (an admin's signed invitation),
// the six membership operations and the log entry that carries one, with their JSON forms. An
// entry holds its operation flattened: the operation's keys stand in the entry's own object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/record.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::team {

enum class Role : uint8_t { admin, member };
constexpr auto enum_words(Role) {
  using enum Role;
  return word_table<Role>("Role", {{admin, "admin"}, {member, "member"}});
}

// A role typed by a user: trimmed; "admin", "member" or "user" (a member). Throws
// "unknown role `{text}` (use admin or member)".
Role parse_role(std::string_view text);

struct Grant {
  std::string team;
  std::string invite;
  Role role = Role::member;
  std::string expires_at;
  std::string by;
  std::string sig;
  bool operator==(const Grant&) const = default;
};

struct CreateOp {
  std::string name;
  std::string member_name;
  bool operator==(const CreateOp&) const = default;
};
struct JoinOp {
  Grant grant;
  std::string member_name;
  bool operator==(const JoinOp&) const = default;
};
struct RemoveOp {
  std::string member;
  bool operator==(const RemoveOp&) const = default;
};
struct SetRoleOp {
  std::string member;
  Role role = Role::member;
  bool operator==(const SetRoleOp&) const = default;
};
struct RenameOp {
  std::string name;
  bool operator==(const RenameOp&) const = default;
};
struct LeaveOp {
  bool operator==(const LeaveOp&) const = default;
};
// In tag order: "create", "join", "remove", "set_role", "rename", "leave".
using Op = std::variant<CreateOp, JoinOp, RemoveOp, SetRoleOp, RenameOp, LeaveOp>;
std::string_view op_tag(const Op& op);

struct Entry {
  std::string team;
  std::string id;
  std::string at;
  std::string by;
  std::vector<std::string> after;
  Op op;
  std::string sig;
  bool operator==(const Entry&) const = default;
};

// The most entries one entry follows. An entry follows the heads its signer knew, one or a few.
inline constexpr size_t kMaxAfter = 1000;

// Whether every text of `entry` is within what this system writes: its names within their
// limits (core/text_limits.hpp), its ids, times, member ids and signatures within the lengths of
// their forms, and `after` naming at most kMaxAfter entries, none twice. Entries from a teammate
// or a backup are taken in only so; this system makes none other.
bool entry_within_limits(const Entry& entry);

void write_role(JsonWriter& w, Role role);
// A role value: its word, {"word": null}, or (inside an operation) its index 0 or 1.
Role read_role(JsonCursor& c, bool index_allowed);

void write_grant(JsonWriter& w, const Grant& grant);
// An object with all six keys, or an array of the six values. `in_op`: the role may be an index.
Grant read_grant(JsonCursor& c, bool in_op = false);

// The operation's keys ("op" and its fields), into the open object of its entry.
void write_op(JsonWriter& w, const Op& op);
void write_entry(JsonWriter& w, const Entry& entry);
// An entry object; its operation is read from the keys the entry leaves over, in input order.
Entry read_entry(JsonCursor& c);

// Whole documents: one value, then only white space. Errors are the reader's, with their place.
Grant read_grant_text(std::string_view json);
Entry read_entry_text(std::string_view json);
std::string entry_text(const Entry& entry, JsonLayout layout);
std::string grant_text(const Grant& grant, JsonLayout layout);

}  // namespace qb::team

namespace qb {

// Grants and entries as members of other records (a grant there never gives its role by index).
template <>
struct JsonCodec<team::Grant> : JsonCodecVia<[](JsonCursor& c) { return team::read_grant(c); }, team::write_grant> {};
template <>
struct JsonCodec<team::Entry> : JsonCodecVia<team::read_entry, team::write_entry> {};

}  // namespace qb
