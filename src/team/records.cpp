/*
 * Turns roles, grants and log entries into JSON and back, and judges whether an entry's texts are
 * short enough to take in. An entry is read in two passes over the same text: read_entry takes its
 * own six keys and notes where the value of every other key starts, then read_op goes back to
 * those places once the tag is known. Writing runs straight through, with write_entry calling
 * write_op inside the object it has open. Reading checks form only and never calls
 * entry_within_limits, so a caller taking in foreign entries has to ask for that itself.
 */
#include "team/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/text_limits.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/text/unicode.hpp"

namespace qb::team {

namespace {

// The order is shared by the alternatives of Op (op_tag indexes by the variant's index), kFields
// and the switch in read_op: "set_role" is 3 in each. A change of order in one place alone would
// pair tags with the wrong operation.
constexpr std::array<std::string_view, 6> kOpTags = {"create", "join", "remove", "set_role", "rename", "leave"};
// A field's position is its case number in read_grant.
constexpr std::array<std::string_view, 6> kGrantFields = {"team", "invite", "role", "expires_at", "by", "sig"};
// A field's position is its bit in `seen` and its case number in read_entry. "op" is absent, so it
// lands among the leftovers with the operation's fields.
constexpr std::array<std::string_view, 6> kEntryFields = {"team", "id", "at", "by", "after", "sig"};

// A key the entry does not claim, with where its value starts.
struct Leftover {
  std::string key;
  // Counted from the start of the whole text, not of the entry, so that a new cursor can be set on
  // it.
  size_t value_at = 0;
};

std::vector<std::string_view> op_tag_list() { return {kOpTags.begin(), kOpTags.end()}; }

// The operation's tag: one of the six texts or an index 0 to 5.
size_t read_op_tag(JsonCursor& c) {
  switch (c.peek()) {
    case JsonCursor::Kind::string: {
      const std::string tag = c.string();
      for (size_t k = 0; k < kOpTags.size(); ++k)
        if (kOpTags[k] == tag) return k;
      c.fail(unknown_variant_text(tag, op_tag_list()));
    }
    case JsonCursor::Kind::number: {
      const size_t start = c.value_start();
      // A second cursor measures the number while `c` stays in front of it. The digits are then
      // judged as written: "5" is an index, "6" gets the range error, and "1.0", "1e0" or "-1" the
      // type error.
      JsonCursor probe(c.text(), start);
      probe.skip();
      const std::string_view number = c.text().substr(start, probe.offset() - start);
      if (number.size() == 1 && number[0] >= '0' && number[0] <= '5') {
        c.skip();
        return static_cast<size_t>(number[0] - '0');
      }
      if (number.find_first_of(".eE-") == std::string_view::npos) {
        c.skip();
        c.fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 6", number));
      }
      c.fail_type("variant identifier");
    }
    default: c.fail_type("variant identifier");
  }
}

// The operation of an entry, from its leftover keys in input order; `end` is where the entry's
// object ended (missing fields are reported there).
Op read_op(std::string_view text, const std::vector<Leftover>& rest, size_t end) {
  const Leftover* tag_key = nullptr;
  // Runs through all leftovers even after a hit, so that a second "op" is refused rather than
  // ignored.
  for (const Leftover& item : rest) {
    if (item.key != "op") continue;
    if (tag_key) JsonCursor(text, item.value_at).fail("duplicate field `op`");
    tag_key = &item;
  }
  JsonCursor whole(text, end);
  if (!tag_key) whole.fail("missing field `op`");
  JsonCursor tag_cursor(text, tag_key->value_at);
  const size_t tag = read_op_tag(tag_cursor);
  // A leave has no fields; other leftover keys are passed over, as they are below for keys the
  // operation doesn't know.
  if (tag == 5) return LeaveOp{};

  // Indexed by tag; five rows suffice because leave has already returned. A field's place in its
  // row is the `k` that text_at and `at` take below.
  static const std::array<std::vector<std::string_view>, 5> kFields = {{
      {"name", "member_name"},
      {"grant", "member_name"},
      {"member"},
      {"member", "role"},
      {"name"},
  }};
  const auto& fields = kFields[tag];
  // SIZE_MAX marks a field not yet seen.
  std::vector<size_t> at(fields.size(), SIZE_MAX);
  for (const Leftover& item : rest) {
    for (size_t k = 0; k < fields.size(); ++k) {
      if (item.key != fields[k]) continue;
      if (at[k] != SIZE_MAX) JsonCursor(text, item.value_at).fail(fmt::format("duplicate field `{}`", fields[k]));
      at[k] = item.value_at;
    }
  }
  for (size_t k = 0; k < fields.size(); ++k)
    if (at[k] == SIZE_MAX) whole.fail(fmt::format("missing field `{}`", fields[k]));
  // Field values were only skipped so far, so a value of the wrong type is first noticed here, in
  // field order and not input order.
  auto text_at = [&](size_t k) {
    JsonCursor c(text, at[k]);
    return c.string();
  };
  switch (tag) {
    case 0: return CreateOp{text_at(0), text_at(1)};
    case 1: {
      JsonCursor c(text, at[0]);
      Grant grant = read_grant(c, true);
      return JoinOp{std::move(grant), text_at(1)};
    }
    case 2: return RemoveOp{text_at(0)};
    case 3: {
      std::string member = text_at(0);
      JsonCursor c(text, at[1]);
      return SetRoleOp{std::move(member), read_role(c, true)};
    }
    default: return RenameOp{text_at(0)};
  }
}

}  // namespace

namespace {

// The lengths of the forms this system writes.
constexpr size_t kIdBytes = 36;        // a UUID's text: a team, an entry, an invite
// Date 10, "T" 1, time 8, "Z" 1.
constexpr size_t kTimeBytes = 20;      // RFC 3339 in UTC, whole seconds, "Z"
constexpr size_t kMemberIdBytes = 64;  // a public key in hexadecimal
// 64 bytes are 512 bits; at 6 bits a character that takes 85.3, so 86.
constexpr size_t kSigBytes = 86;       // 64 bytes in unpadded base64url

// Upper bounds only: a shorter or malformed text passes, since its form is not judged here.
bool grant_within_limits(const Grant& g) {
  return g.team.size() <= kIdBytes && g.invite.size() <= kIdBytes && g.expires_at.size() <= kTimeBytes &&
         g.by.size() <= kMemberIdBytes && g.sig.size() <= kSigBytes;
}

bool op_within_limits(const Op& op) {
  if (const auto* create = std::get_if<CreateOp>(&op))
    return core::within_text_limit(core::kTeamNameLimit, create->name) &&
           core::within_text_limit(core::kMemberNameLimit, create->member_name);
  if (const auto* join = std::get_if<JoinOp>(&op))
    return grant_within_limits(join->grant) && core::within_text_limit(core::kMemberNameLimit, join->member_name);
  if (const auto* remove = std::get_if<RemoveOp>(&op)) return remove->member.size() <= kMemberIdBytes;
  if (const auto* set_role = std::get_if<SetRoleOp>(&op)) return set_role->member.size() <= kMemberIdBytes;
  if (const auto* rename = std::get_if<RenameOp>(&op)) return core::within_text_limit(core::kTeamNameLimit, rename->name);
  // A leave carries no text to measure.
  return true;
}

}  // namespace

bool entry_within_limits(const Entry& e) {
  if (e.team.size() > kIdBytes || e.id.size() > kIdBytes || e.at.size() > kTimeBytes || e.by.size() > kMemberIdBytes ||
      e.sig.size() > kSigBytes || e.after.size() > kMaxAfter)
    return false;
  for (const std::string& id : e.after)
    if (id.size() > kIdBytes) return false;
  // Sorts views, leaving the entry's own order alone, so that equal ids become neighbours: b, a, b
  // turns into a, b, b and is refused. The size check above has already bounded this work to
  // kMaxAfter ids.
  std::vector<std::string_view> after(e.after.begin(), e.after.end());
  std::sort(after.begin(), after.end());
  return std::adjacent_find(after.begin(), after.end()) == after.end() && op_within_limits(e.op);
}

Role parse_role(std::string_view text) {
  // Letter case counts, so "Admin" is refused. "user" is accepted here but is no word of the JSON
  // form.
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed == "admin") return Role::admin;
  if (trimmed == "member" || trimmed == "user") return Role::member;
  fail("unknown role `{}` (use admin or member)", trimmed);
}

std::string_view op_tag(const Op& op) { return kOpTags[op.index()]; }

void write_role(JsonWriter& w, Role role) { w.string(word(role)); }

Role read_role(JsonCursor& c, bool index_allowed) {
  auto by_name = [&](const std::string& name) {
    if (auto role = from_word<Role>(name)) return *role;
    c.fail(unknown_variant_text(name, words<Role>()));
  };
  switch (c.peek()) {
    case JsonCursor::Kind::string: return by_name(c.string());
    case JsonCursor::Kind::object: {
      // The general form of a value without data: {"admin": null}.
      c.begin_object("enum Role");
      std::string name;
      if (!c.next_key(name)) c.fail("invalid type: map, expected enum Role");
      const Role role = by_name(name);
      if (!c.take_null()) c.fail_type("unit variant");
      // This call also moves past the closing brace; a second key is refused.
      if (c.next_key(name)) c.fail("invalid type: map, expected enum Role");
      return role;
    }
    case JsonCursor::Kind::number:
      if (index_allowed) {
        // Kept because u64 moves the cursor, and the error should point at the number.
        const size_t start = c.value_start();
        const uint64_t index = c.u64();
        // 0 is admin and 1 is member, so the order of Role's enumerators is part of the format.
        if (index <= 1) return static_cast<Role>(index);
        c.fail_at(start, fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 2", index));
      }
      // Where no index is allowed, a number gets the same error as any other wrong type.
      [[fallthrough]];
    default: c.fail_type("enum Role");
  }
}

void write_grant(JsonWriter& w, const Grant& g) {
  w.begin_object();
  w.field("team", g.team);
  w.field("invite", g.invite);
  w.key("role");
  write_role(w, g.role);
  w.field("expires_at", g.expires_at);
  w.field("by", g.by);
  w.field("sig", g.sig);
  w.end_object();
}

// Not a field list: inside an entry's operation the role may also be given by its index.
Grant read_grant(JsonCursor& c, bool in_op) {
  Grant g;
  read_json_record(c, "struct Grant", kGrantFields, 0b111111, 6, [&](size_t k) {
    switch (k) {
      case 0: g.team = c.string(); break;
      case 1: g.invite = c.string(); break;
      case 2: g.role = read_role(c, in_op); break;
      case 3: g.expires_at = c.string(); break;
      case 4: g.by = c.string(); break;
      default: g.sig = c.string();
    }
  });
  return g;
}

void write_op(JsonWriter& w, const Op& op) {
  w.field("op", op_tag(op));
  // The keys must be those kFields lists for the tag, or read_op will not find them. LeaveOp
  // matches no branch and writes its tag alone.
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, CreateOp>) {
          w.field("name", o.name);
          w.field("member_name", o.member_name);
        } else if constexpr (std::is_same_v<T, JoinOp>) {
          w.key("grant");
          write_grant(w, o.grant);
          w.field("member_name", o.member_name);
        } else if constexpr (std::is_same_v<T, RemoveOp>) {
          w.field("member", o.member);
        } else if constexpr (std::is_same_v<T, SetRoleOp>) {
          w.field("member", o.member);
          w.key("role");
          write_role(w, o.role);
        } else if constexpr (std::is_same_v<T, RenameOp>) {
          w.field("name", o.name);
        }
      },
      op);
}

void write_entry(JsonWriter& w, const Entry& e) {
  w.begin_object();
  w.field("team", e.team);
  w.field("id", e.id);
  w.field("at", e.at);
  w.field("by", e.by);
  w.key("after");
  w.begin_array();
  for (const std::string& id : e.after) w.string(id);
  w.end_array();
  // No nested object is opened: a rename gives "after", "op", "name", "sig" side by side.
  write_op(w, e.op);
  w.field("sig", e.sig);
  w.end_object();
}

Entry read_entry(JsonCursor& c) {
  Entry e;
  std::vector<Leftover> rest;
  // Unlike a grant, an entry has no array form.
  if (c.peek() != JsonCursor::Kind::object) c.fail_type("struct Entry");
  c.begin_object("struct Entry");
  unsigned seen = 0;
  std::string key;
  while (c.next_key(key)) {
    size_t k = 0;
    while (k < kEntryFields.size() && kEntryFields[k] != key) ++k;
    if (k == kEntryFields.size()) {
      // The place is noted before the skip. The value can't be read yet, because the operation's
      // fields may come before the "op" that tells what they are.
      rest.push_back({key, c.value_start()});
      c.skip();
      continue;
    }
    // Covers the entry's own keys only; read_op finds duplicates among the operation's.
    if (seen & (1u << k)) c.fail(fmt::format("duplicate field `{}`", key));
    seen |= 1u << k;
    switch (k) {
      case 0: e.team = c.string(); break;
      case 1: e.id = c.string(); break;
      case 2: e.at = c.string(); break;
      case 3: e.by = c.string(); break;
      case 4: read_json_array(c, "a sequence", [&] { e.after.push_back(c.string()); }); break;
      default: e.sig = c.string();
    }
  }
  for (size_t k = 0; k < kEntryFields.size(); ++k)
    if (!(seen & (1u << k))) c.fail(fmt::format("missing field `{}`", kEntryFields[k]));
  // Runs after the loop, when all leftovers are known; the offset now lies behind the entry's
  // closing brace.
  e.op = read_op(c.text(), rest, c.offset());
  return e;
}

Grant read_grant_text(std::string_view json) {
  JsonCursor c(json);
  // `in_op` stays false: a role given as 1 is refused here, though the same grant inside a join
  // entry may have it.
  Grant g = read_grant(c);
  c.finish();
  return g;
}

Entry read_entry_text(std::string_view json) {
  JsonCursor c(json);
  Entry e = read_entry(c);
  c.finish();
  return e;
}

std::string entry_text(const Entry& entry, JsonLayout layout) {
  std::string out;
  JsonWriter w(out, layout);
  write_entry(w, entry);
  return out;
}

std::string grant_text(const Grant& grant, JsonLayout layout) {
  std::string out;
  JsonWriter w(out, layout);
  write_grant(w, grant);
  return out;
}

}  // namespace qb::team
