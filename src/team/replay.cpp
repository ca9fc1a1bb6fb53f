#include "team/replay.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/text/unicode.hpp"
#include "team/signatures.hpp"

namespace qb::team {

namespace {

// A set of replay positions.
class PositionSet {
 public:
  explicit PositionSet(size_t size = 0) : words_((size + 63) / 64) {}
  void set(size_t k) { words_[k / 64] |= uint64_t{1} << (k % 64); }
  bool test(size_t k) const { return (words_[k / 64] >> (k % 64)) & 1; }
  void merge(const PositionSet& other) {
    for (size_t k = 0; k < other.words_.size(); ++k) words_[k] |= other.words_[k];
  }

 private:
  std::vector<uint64_t> words_;
};

// Revocations: member id -> (replay position of the removing entry, whether it was a removal
// rather than a demotion).
using Revocations = std::map<std::string, std::set<std::pair<size_t, bool>>>;

struct Replay {
  const Log& log;
  std::vector<const Entry*> order;         // the replay order
  std::vector<PositionSet> ancestors;      // by replay position
  std::vector<char> entry_ok;              // signature checks, by replay position
  std::vector<int8_t> grant_ok;            // made when first needed: -1 unknown
  // Invites that several joins used and whose maker confirmed some of them -> those joins'
  // positions (find_confirmed_joins).
  std::unordered_map<std::string_view, std::set<size_t>> confirmed;

  bool entry_signed(size_t pos) const { return entry_ok[pos] == 1; }
  bool grant_signed(size_t pos, const Grant& grant) {
    if (grant_ok[pos] < 0) grant_ok[pos] = verify_grant(grant) ? 1 : 0;
    return grant_ok[pos] == 1;
  }
  // Whether the join at `pos` may use `invite`: any join when its maker confirmed none, else only
  // a confirmed one.
  bool may_use(size_t pos, const std::string& invite) const {
    auto it = confirmed.find(invite);
    return it == confirmed.end() || it->second.contains(pos);
  }
};

// Of joins that used one invite, those its maker confirmed: a set_role of the joiner, signed by
// the invite's maker, that follows the join. The maker's device writes one when it takes such a
// join in (merge.hpp), so the join it took in wins the invite on every device, whatever time the
// joiners' own clocks gave their entries.
void find_confirmed_joins(Replay& r) {
  std::unordered_map<std::string_view, std::vector<size_t>> joins;  // invite -> positions
  std::vector<size_t> role_sets;
  for (size_t pos = 0; pos < r.order.size(); ++pos) {
    const Entry& e = *r.order[pos];
    if (const auto* join = std::get_if<JoinOp>(&e.op)) joins[join->grant.invite].push_back(pos);
    else if (std::holds_alternative<SetRoleOp>(e.op) && r.entry_signed(pos)) role_sets.push_back(pos);
  }
  if (role_sets.empty()) return;
  for (const auto& [invite, positions] : joins) {
    if (positions.size() < 2) continue;
    for (size_t j : positions) {
      const Entry& join = *r.order[j];
      const std::string& maker = std::get<JoinOp>(join.op).grant.by;
      for (size_t c : role_sets) {
        const Entry& set = *r.order[c];
        if (set.by == maker && std::get<SetRoleOp>(set.op).member == join.by && r.ancestors[c].test(j)) {
          r.confirmed[invite].insert(j);
          break;
        }
      }
    }
  }
}

void build_order(Replay& r) {
  const std::vector<Entry>& entries = r.log.entries;
  std::unordered_map<std::string_view, size_t> lookup;  // id -> index of its last entry
  for (size_t k = 0; k < entries.size(); ++k) lookup[entries[k].id] = k;
  std::vector<size_t> waiting(entries.size(), 0);
  std::vector<std::vector<size_t>> followers(entries.size());
  std::vector<std::vector<size_t>> predecessors(entries.size());
  for (const auto& [id, k] : lookup) {
    for (const std::string& before : entries[k].after) {
      auto it = lookup.find(before);
      if (it == lookup.end()) continue;
      ++waiting[k];
      followers[it->second].push_back(k);
      predecessors[k].push_back(it->second);
    }
  }
  std::set<std::tuple<std::string_view, std::string_view, size_t>> ready;
  for (const auto& [id, k] : lookup)
    if (waiting[k] == 0) ready.emplace(entries[k].at, entries[k].id, k);
  std::vector<size_t> position(entries.size(), SIZE_MAX);
  while (!ready.empty()) {
    const size_t k = std::get<2>(*ready.begin());
    ready.erase(ready.begin());
    position[k] = r.order.size();
    r.order.push_back(&entries[k]);
    for (size_t next : followers[k])
      if (--waiting[next] == 0) ready.emplace(entries[next].at, entries[next].id, next);
  }
  const size_t n = r.order.size();
  r.ancestors.assign(n, PositionSet(n));
  for (size_t pos = 0; pos < n; ++pos) {
    const size_t k = static_cast<size_t>(r.order[pos] - entries.data());
    for (size_t pred : predecessors[k]) {
      const size_t p = position[pred];
      r.ancestors[pos].merge(r.ancestors[p]);
      r.ancestors[pos].set(p);
    }
  }
  // Every fold judges every entry's signature first, so all are checked at once, in parallel.
  r.entry_ok = verify_entries(r.order);
  r.grant_ok.assign(n, -1);
  find_confirmed_joins(r);
}

Member* first_active(TeamState& state, std::string_view id) {
  for (Member& m : state.members)
    if (m.id == id && !m.removed_at) return &m;
  return nullptr;
}

size_t active_admins(const TeamState& state) {
  size_t count = 0;
  for (const Member& m : state.members) count += !m.removed_at && m.role == Role::admin;
  return count;
}

size_t active_members(const TeamState& state) {
  size_t count = 0;
  for (const Member& m : state.members) count += !m.removed_at;
  return count;
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// One fold over the replay order, consulting `consulted` and recording into `recorded`.
TeamState fold(Replay& r, const Revocations& consulted, Revocations& recorded) {
  TeamState state;
  std::set<std::string> used_invites;

  auto losing_right = [&](size_t pos, const std::string& member, bool admin_op) {
    auto it = consulted.find(member);
    if (it == consulted.end()) return false;
    for (const auto& [rpos, removal] : it->second) {
      if (!removal && !admin_op) continue;
      if (rpos == pos || r.ancestors[pos].test(rpos) || r.ancestors[rpos].test(pos)) continue;
      return true;
    }
    return false;
  };

  for (size_t pos = 0; pos < r.order.size(); ++pos) {
    const Entry& e = *r.order[pos];
    // The first refusal wins; an empty text means the entry applies.
    auto judge = [&]() -> std::string {
      if (!r.entry_signed(pos)) return "bad signature";
      const bool admin_op = std::holds_alternative<RemoveOp>(e.op) || std::holds_alternative<SetRoleOp>(e.op) ||
                            std::holds_alternative<RenameOp>(e.op);
      if (losing_right(pos, e.by, admin_op)) return "signed by someone who was losing that right at the time";
      if (const auto* create = std::get_if<CreateOp>(&e.op)) {
        if (!state.members.empty() || !state.name.empty() || e.id != r.log.team || !e.after.empty()) {
          return "only the first entry creates the team";
        }
        state.name = create->name;
        state.members.push_back(Member{e.by, create->member_name, e.at, std::nullopt, Role::admin});
        return {};
      }
      if (state.members.empty() && state.name.empty()) return "the team must be created first";
      Member* signer = first_active(state, e.by);
      const bool signer_admin = signer && signer->role == Role::admin;
      if (const auto* join = std::get_if<JoinOp>(&e.op)) {
        const Grant& g = join->grant;
        if (g.team != r.log.team || !r.grant_signed(pos, g)) return "the invite is not valid for this team";
        const Member* inviter = first_active(state, g.by);
        if (!inviter || inviter->role != Role::admin || losing_right(pos, g.by, true)) {
          return "the invite was made by someone who is not an admin";
        }
        if (e.at > g.expires_at) return "the invite has expired";
        if (used_invites.count(g.invite) || !r.may_use(pos, g.invite)) return "the invite was already used";
        if (signer) return "already a member";
        std::string name = trimmed(join->member_name);
        if (name.empty()) return "a member needs a name";
        used_invites.insert(g.invite);
        state.members.push_back(Member{e.by, std::move(name), e.at, std::nullopt, g.role});
        return {};
      }
      if (const auto* remove = std::get_if<RemoveOp>(&e.op)) {
        if (!signer_admin) return "only an admin can remove members";
        Member* target = first_active(state, remove->member);
        if (!target) return "not a member";
        if (target->role == Role::admin && active_admins(state) == 1) {
          return "the last admin can't be removed; make someone else an admin first";
        }
        target->removed_at = e.at;
        if (remove->member != e.by) recorded[remove->member].emplace(pos, true);
        return {};
      }
      if (const auto* set_role = std::get_if<SetRoleOp>(&e.op)) {
        if (!signer_admin) return "only an admin can change roles";
        Member* target = first_active(state, set_role->member);
        if (!target) return "not a member";
        const bool demotion = target->role == Role::admin && set_role->role == Role::member;
        if (demotion && active_admins(state) == 1) {
          return "the last admin can't be made a member; make someone else an admin first";
        }
        target->role = set_role->role;
        if (demotion && set_role->member != e.by) recorded[set_role->member].emplace(pos, false);
        return {};
      }
      if (const auto* rename = std::get_if<RenameOp>(&e.op)) {
        if (!signer_admin) return "only an admin can rename the team";
        std::string name = trimmed(rename->name);
        if (name.empty()) return "a team needs a name";
        state.name = std::move(name);
        return {};
      }
      // leave
      if (!signer) return "not a member";
      if (signer->role == Role::admin && active_admins(state) == 1 && active_members(state) >= 2) {
        return "the last admin can't leave; make someone else an admin first";
      }
      signer->removed_at = e.at;
      return {};
    };
    std::string refusal = judge();
    if (refusal.empty()) {
      state.applied.insert(e.id);
    } else {
      state.rejected.insert_or_assign(e.id, std::move(refusal));
    }
  }
  return state;
}

// The last folds this process made. A fold depends on the log alone, and one sync folds the same
// log many times over (each step loads the team file afresh, and listing the teams folds each
// one), each time checking every signature again; a log whose entries differ in any byte is
// folded anew.
class FoldMemo {
 public:
  std::optional<TeamState> find(const Log& log) {
    std::lock_guard lock(mutex_);
    for (const FoldedLog& f : folds_)
      if (f.log == log) return f.state;
    return std::nullopt;
  }
  void keep(const Log& log, const TeamState& state) {
    std::lock_guard lock(mutex_);
    folds_.push_front(FoldedLog{log, state});
    if (folds_.size() > kFolds) folds_.pop_back();
  }

 private:
  // A few teams, each seen before and after a merge.
  static constexpr size_t kFolds = 8;
  std::mutex mutex_;
  std::deque<FoldedLog> folds_;  // newest first
};

FoldMemo& fold_memo() {
  static FoldMemo memo;
  return memo;
}

TeamState replay(const Log& log) {
  Replay r{log, {}, {}, {}, {}, {}};
  build_order(r);
  Revocations consulted;
  TeamState state;
  for (int pass = 0; pass < 4; ++pass) {
    Revocations recorded;
    state = fold(r, consulted, recorded);
    if (recorded == consulted) break;
    consulted = std::move(recorded);
  }
  return state;
}

}  // namespace

TeamState apply_log(const Log& log) {
  if (std::optional<TeamState> known = fold_memo().find(log)) return std::move(*known);
  TeamState state = replay(log);
  fold_memo().keep(log, state);
  return state;
}

const Member* find_member(const TeamState& state, std::string_view id) {
  for (const Member& m : state.members)
    if (m.id == id && !m.removed_at) return &m;
  return nullptr;
}

const Member* find_member_record(const TeamState& state, std::string_view id) {
  for (auto it = state.members.rbegin(); it != state.members.rend(); ++it)
    if (it->id == id) return &*it;
  return nullptr;
}

std::set<std::string> admin_ids(const TeamState& state) {
  std::set<std::string> out;
  for (const Member& m : state.members)
    if (!m.removed_at && m.role == Role::admin) out.insert(m.id);
  return out;
}

}  // namespace qb::team
