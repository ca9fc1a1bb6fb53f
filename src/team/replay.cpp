#include "team/replay.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "platform/text/unicode.hpp"
#include "team/signatures.hpp"

namespace qb::team {

namespace {

constexpr size_t kNone = SIZE_MAX;
// Each pass settles what the one before it left open (which revocations count, which admitted
// join keeps its invite); a log that keeps changing its mind past this many passes is folded as
// the last pass left it, alike on every device.
constexpr int kMaxPasses = 16;

constexpr std::string_view kLosingRight = "signed by someone who was losing that right at the time";
constexpr std::string_view kInviteUsed = "the invite was already used";
constexpr std::string_view kAlreadyMember = "already a member";

// A set of replay positions.
class PositionSet {
 public:
  explicit PositionSet(size_t size = 0) : words_((size + 63) / 64) {}
  void set(size_t k) { words_[k / 64] |= uint64_t{1} << (k % 64); }
  bool test(size_t k) const { return (words_[k / 64] >> (k % 64)) & 1; }
  void merge(const PositionSet& other) {
    for (size_t k = 0; k < other.words_.size(); ++k) words_[k] |= other.words_[k];
  }
  size_t count() const {
    size_t n = 0;
    for (uint64_t w : words_) n += static_cast<size_t>(__builtin_popcountll(w));
    return n;
  }

 private:
  std::vector<uint64_t> words_;
};

// The log in replay order, with what every pass shares: who follows whom, and the signatures.
struct Replay {
  const Log& log;
  std::vector<const Entry*> order;         // entries that follow their predecessors, ties by id
  std::vector<std::vector<size_t>> preds;  // by position: the distinct positions it follows directly
  std::vector<size_t> followers;           // by position: how many follow it directly
  std::vector<PositionSet> ancestors;      // by position
  std::vector<size_t> depth;               // by position: how many entries it follows
  std::vector<char> entry_ok;              // signature checks, by position
  std::vector<int8_t> grant_ok;            // made when first needed: -1 unknown

  const Entry& at(size_t pos) const { return *order[pos]; }
  bool follows(size_t later, size_t earlier) const { return ancestors[later].test(earlier); }
  // Neither saw the other.
  bool concurrent(size_t a, size_t b) const { return a != b && !follows(a, b) && !follows(b, a); }
  bool grant_signed(size_t pos, const Grant& grant) {
    if (grant_ok[pos] < 0) grant_ok[pos] = verify_grant(grant) ? 1 : 0;
    return grant_ok[pos] == 1;
  }
};

void build_order(Replay& r) {
  const std::vector<Entry>& entries = r.log.entries;
  std::unordered_map<std::string_view, size_t> lookup;  // id -> index of its last entry
  for (size_t k = 0; k < entries.size(); ++k) lookup[entries[k].id] = k;
  std::vector<std::vector<size_t>> predecessors(entries.size()), followers(entries.size());
  std::vector<size_t> waiting(entries.size(), 0);
  for (const auto& [id, k] : lookup) {
    std::vector<size_t>& before = predecessors[k];
    for (const std::string& named : entries[k].after)
      if (auto it = lookup.find(named); it != lookup.end()) before.push_back(it->second);
    std::sort(before.begin(), before.end());
    before.erase(std::unique(before.begin(), before.end()), before.end());  // an id named twice
    waiting[k] = before.size();
    for (size_t p : before) followers[p].push_back(k);
  }
  // Of the entries ready at one time, the smallest id goes first: an order every device makes
  // alike, which no rule below lets decide a right.
  std::set<std::pair<std::string_view, size_t>> ready;
  for (const auto& [id, k] : lookup)
    if (waiting[k] == 0) ready.emplace(entries[k].id, k);
  std::vector<size_t> position(entries.size(), kNone);
  while (!ready.empty()) {
    const size_t k = ready.begin()->second;
    ready.erase(ready.begin());
    position[k] = r.order.size();
    r.order.push_back(&entries[k]);
    for (size_t next : followers[k])
      if (--waiting[next] == 0) ready.emplace(entries[next].id, next);
  }
  const size_t n = r.order.size();
  r.ancestors.assign(n, PositionSet(n));
  r.preds.assign(n, {});
  r.followers.assign(n, 0);
  for (size_t pos = 0; pos < n; ++pos) {
    const size_t k = static_cast<size_t>(r.order[pos] - entries.data());
    for (size_t pred : predecessors[k]) {
      const size_t p = position[pred];
      r.preds[pos].push_back(p);
      ++r.followers[p];
      r.ancestors[pos].merge(r.ancestors[p]);
      r.ancestors[pos].set(p);
    }
    r.depth.push_back(r.ancestors[pos].count());
  }
  // Every pass judges every entry's signature first, so all are checked at once, in parallel.
  r.entry_ok = verify_entries(r.order);
  r.grant_ok.assign(n, -1);
}

// --- The state an entry is judged in: what the entries it follows made of the team ---

struct Record {
  std::string_view id;         // the member's device
  size_t made = kNone;         // position of the create or join
  std::string_view invite;     // the join's invite; empty for the create
  bool admitted = false;       // the create, or a join an admin let in
  size_t ended = kNone;        // position of the removal or leave that ended it
  std::vector<size_t> roles;   // the latest role settings (no setting follows another)
  bool active() const { return admitted && ended == kNone; }
  bool pending() const { return !admitted && ended == kNone; }
};

// Made of the entries that count, as a set: any order that puts each entry after those it
// follows gives the same state.
struct State {
  bool created = false;
  std::vector<Record> records;  // by the position that made them
};

Role role_of(const Replay& r, const Record& rec) {
  if (rec.roles.empty()) return Role::admin;  // the creator, never changed
  const Role first = std::get<SetRoleOp>(r.at(rec.roles.front()).op).role;
  // Settings that saw nothing of each other and disagree: the lesser right.
  for (size_t pos : rec.roles)
    if (std::get<SetRoleOp>(r.at(pos).op).role != first) return Role::member;
  return first;
}

// Whether the entry at `a` comes before the one at `b` in the order the outcome shows: by how
// many entries each follows, then by id, so an entry always comes after those it follows. The
// replay order is not used: where lines meet, it depends on entries the fold refuses, which a
// device may not hold; what an entry follows, every device that holds it holds.
bool shown_before(const Replay& r, size_t a, size_t b) {
  return std::pair(r.depth[a], std::string_view(r.at(a).id)) < std::pair(r.depth[b], std::string_view(r.at(b).id));
}

// The record of `id` that `wanted` picks, the first in shown order (or, with `newest`, the last).
template <typename Wanted>
const Record* record_of(const Replay& r, const State& s, std::string_view id, bool newest, Wanted wanted) {
  const Record* found = nullptr;
  for (const Record& rec : s.records) {
    if (rec.id != id || !wanted(rec)) continue;
    if (!found || shown_before(r, rec.made, found->made) != newest) found = &rec;
  }
  return found;
}

const Record* active_record(const Replay& r, const State& s, std::string_view id) {
  return record_of(r, s, id, false, [](const Record& rec) { return rec.active(); });
}

// The newest join of `id` still waiting for its admission.
const Record* pending_record(const Replay& r, const State& s, std::string_view id) {
  return record_of(r, s, id, true, [](const Record& rec) { return rec.pending(); });
}

size_t active_admins(const Replay& r, const State& s) {
  size_t count = 0;
  for (const Record& rec : s.records) count += rec.active() && role_of(r, rec) == Role::admin;
  return count;
}

size_t active_members(const State& s) {
  size_t count = 0;
  for (const Record& rec : s.records) count += rec.active();
  return count;
}

bool invite_used(const State& s, std::string_view invite) {
  for (const Record& rec : s.records)
    if (rec.admitted && !rec.invite.empty() && rec.invite == invite) return true;
  return false;
}

Record& record_made_at(State& s, size_t made) {
  for (Record& rec : s.records)
    if (rec.made == made) return rec;
  throw std::logic_error("no such record");  // a verdict names only records of the state it was judged in
}

// --- Verdicts ---

// A revocation: an entry that takes rights from a member; a removal or a leave takes every
// right, a demotion an admin's.
struct Revocation {
  size_t pos = kNone;
  std::string_view member;  // whose rights it takes
  std::string_view by;      // who signed it
  bool removal = true;
};

enum class Effect : uint8_t { none, create, join, admit, set_role, end, rename };

struct Verdict {
  std::string_view refusal;  // empty when the entry counts
  Effect effect = Effect::none;
  size_t record = kNone;  // the record an admission, a role setting or an end acts on
  std::optional<Revocation> revocation;  // a revocation its signer had the right to make
  size_t admits = kNone;  // the join an admission its signer had the right to make lets in
  bool counts() const { return refusal.empty(); }
};

void apply(const Replay& r, State& s, size_t pos, const Verdict& v) {
  const Entry& e = r.at(pos);
  switch (v.effect) {
    case Effect::create:
      s.created = true;
      s.records.push_back(Record{e.by, pos, {}, true, kNone, {}});
      return;
    case Effect::join:
      s.records.push_back(Record{e.by, pos, std::get<JoinOp>(e.op).grant.invite, false, kNone, {}});
      return;
    case Effect::admit:
    case Effect::set_role: {
      Record& rec = record_made_at(s, v.record);
      rec.admitted = true;
      std::erase_if(rec.roles, [&](size_t earlier) { return r.follows(pos, earlier); });
      rec.roles.push_back(pos);
      return;
    }
    case Effect::end: {
      Record& rec = record_made_at(s, v.record);
      if (rec.ended == kNone || shown_before(r, pos, rec.ended)) rec.ended = pos;
      return;
    }
    case Effect::none:
    case Effect::rename: return;
  }
}

// What a pass consults of the pass before it (nothing, in the first).
struct Consulted {
  explicit Consulted(size_t n = 0) : counts(n, 0), unsettled(n, 0), barred(n, 0) {}
  std::vector<char> counts;     // by position: a revocation that counts
  std::vector<char> unsettled;  // by position: one of revocations that no pass settles (below)
  std::vector<char> barred;     // by position: a join that lost to another (1: its invite, 2: its device)
  std::unordered_map<std::string_view, std::vector<Revocation>> against;  // member -> revocations that count
  bool operator==(const Consulted& o) const {
    return counts == o.counts && unsettled == o.unsettled && barred == o.barred;
  }
};

bool is_admin_op(const Op& op) {
  return std::holds_alternative<RemoveOp>(op) || std::holds_alternative<SetRoleOp>(op) ||
         std::holds_alternative<RenameOp>(op);
}

// Whether a revocation of `member` that counts and that the entry at `pos` did not see (nor saw
// it) takes the entry's right: a removal takes any, a demotion an admin's. When the entry is
// itself a revocation of `revoked`, a revocation that `revoked` signed does not (two admins
// removing each other are both out), nor, between revocations no pass settles, one of those.
bool losing_right(const Replay& r, const Consulted& c, size_t pos, std::string_view member, bool admin_op,
                  std::optional<std::string_view> revoked) {
  auto it = c.against.find(member);
  if (it == c.against.end()) return false;
  for (const Revocation& rev : it->second) {
    if (!rev.removal && !admin_op) continue;
    if (!r.concurrent(rev.pos, pos)) continue;
    if (revoked && (rev.by == *revoked || (c.unsettled[pos] && c.unsettled[rev.pos]))) continue;
    return true;
  }
  return false;
}

// The rules of the entry's own operation, judged in `s`, the state of what it follows.
void judge_op(Replay& r, const Consulted& c, size_t pos, const State& s, Verdict& v) {
  const Entry& e = r.at(pos);
  if (std::holds_alternative<CreateOp>(e.op)) {
    if (s.created || e.id != r.log.team || !e.after.empty()) v.refusal = "only the first entry creates the team";
    else v.effect = Effect::create;
    return;
  }
  if (!s.created) {
    v.refusal = "the team must be created first";
    return;
  }
  const Record* signer = active_record(r, s, e.by);
  const bool signer_admin = signer && role_of(r, *signer) == Role::admin;
  if (const auto* join = std::get_if<JoinOp>(&e.op)) {
    const Grant& g = join->grant;
    const Record* inviter = active_record(r, s, g.by);
    if (g.team != r.log.team || !r.grant_signed(pos, g)) v.refusal = "the invite is not valid for this team";
    else if (!inviter || role_of(r, *inviter) != Role::admin || losing_right(r, c, pos, g.by, true, std::nullopt))
      v.refusal = "the invite was made by someone who is not an admin";
    else if (invite_used(s, g.invite)) v.refusal = kInviteUsed;
    else if (signer) v.refusal = kAlreadyMember;
    else if (trim_white_space(join->member_name).empty()) v.refusal = "a member needs a name";
    else v.effect = Effect::join;
    return;
  }
  if (const auto* remove = std::get_if<RemoveOp>(&e.op)) {
    const Record* target = active_record(r, s, remove->member);
    if (!signer_admin) v.refusal = "only an admin can remove members";
    else if (!target) v.refusal = "not a member";
    else if (role_of(r, *target) == Role::admin && active_admins(r, s) == 1)
      v.refusal = "the last admin can't be removed; make someone else an admin first";
    else {
      v.effect = Effect::end;
      v.record = target->made;
      v.revocation = Revocation{pos, remove->member, e.by, true};
    }
    return;
  }
  if (const auto* set_role = std::get_if<SetRoleOp>(&e.op)) {
    if (!signer_admin) {
      v.refusal = "only an admin can change roles";
      return;
    }
    if (const Record* target = active_record(r, s, set_role->member)) {
      const bool demotion = role_of(r, *target) == Role::admin && set_role->role == Role::member;
      if (demotion && active_admins(r, s) == 1) {
        v.refusal = "the last admin can't be made a member; make someone else an admin first";
        return;
      }
      v.effect = Effect::set_role;
      v.record = target->made;
      if (demotion) v.revocation = Revocation{pos, set_role->member, e.by, false};
      return;
    }
    // A join waiting for its admission: this entry is it.
    const Record* joiner = pending_record(r, s, set_role->member);
    if (!joiner) v.refusal = "not a member";
    else if (invite_used(s, joiner->invite)) v.refusal = kInviteUsed;
    else {
      v.admits = joiner->made;
      if (const char lost = c.barred[joiner->made]) {
        v.refusal = lost == 1 ? kInviteUsed : kAlreadyMember;
        return;
      }
      v.effect = Effect::admit;
      v.record = joiner->made;
    }
    return;
  }
  if (const auto* rename = std::get_if<RenameOp>(&e.op)) {
    if (!signer_admin) v.refusal = "only an admin can rename the team";
    else if (trim_white_space(rename->name).empty()) v.refusal = "a team needs a name";
    else v.effect = Effect::rename;
    return;
  }
  // leave
  if (!signer) v.refusal = "not a member";
  else if (signer_admin && active_admins(r, s) == 1 && active_members(s) >= 2)
    v.refusal = "the last admin can't leave; make someone else an admin first";
  else {
    v.effect = Effect::end;
    v.record = signer->made;
    v.revocation = Revocation{pos, e.by, e.by, true};
  }
}

Verdict judge(Replay& r, const Consulted& c, size_t pos, const State& s) {
  Verdict v;
  if (!r.entry_ok[pos]) {
    v.refusal = "bad signature";
    return v;
  }
  judge_op(r, c, pos, s, v);
  const Entry& e = r.at(pos);
  const std::optional<std::string_view> revoked =
      v.revocation ? std::optional<std::string_view>(v.revocation->member) : std::nullopt;
  if (losing_right(r, c, pos, e.by, is_admin_op(e.op), revoked)) {
    v.refusal = kLosingRight;
    v.effect = Effect::none;
    v.admits = kNone;  // an admission by someone losing the right admits no one
  }
  return v;
}

// --- One pass ---

struct Pass {
  std::vector<Verdict> verdicts;  // by position
  State all;                      // what every entry that counts made of the team
};

// The state of what the entry at `pos` follows: carried on from the predecessor that follows
// most, with the effects of what the others add to it (a state is a set: any order that puts
// each entry after those it follows gives it, and none of the added entries is followed by one
// already in). A predecessor's state goes once the last entry that follows it has taken it.
State state_before(const Replay& r, const std::vector<Verdict>& verdicts, std::vector<std::unique_ptr<State>>& after,
                   std::vector<size_t>& waiting, size_t pos) {
  const std::vector<size_t>& preds = r.preds[pos];
  State s;
  if (preds.empty()) return s;
  const size_t base = *std::max_element(preds.begin(), preds.end(),
                                        [&](size_t a, size_t b) { return r.depth[a] < r.depth[b]; });
  for (size_t p : preds) {
    if (--waiting[p] > 0) continue;
    if (p == base) s = std::move(*after[p]);
    after[p].reset();
  }
  if (after[base]) s = *after[base];
  if (preds.size() == 1) return s;
  for (size_t q = 0; q < pos; ++q)
    if (r.follows(pos, q) && q != base && !r.follows(base, q) && verdicts[q].counts()) apply(r, s, q, verdicts[q]);
  return s;
}

Pass run_pass(Replay& r, const Consulted& c) {
  const size_t n = r.order.size();
  Pass p;
  p.verdicts.resize(n);
  std::vector<std::unique_ptr<State>> after(n);
  std::vector<size_t> waiting = r.followers;
  for (size_t pos = 0; pos < n; ++pos) {
    State s = state_before(r, p.verdicts, after, waiting, pos);
    const Verdict& v = p.verdicts[pos] = judge(r, c, pos, s);
    if (v.counts()) {
      apply(r, s, pos, v);
      apply(r, p.all, pos, v);
    }
    if (r.followers[pos] > 0) after[pos] = std::make_unique<State>(std::move(s));
  }
  return p;
}

// --- What the next pass consults ---

// The revocations that counted in this pass, for the next to consult.
void settle_revocations(const Pass& p, Consulted& next) {
  for (const Verdict& v : p.verdicts) {
    if (!v.counts() || !v.revocation) continue;
    next.counts[v.revocation->pos] = 1;
    next.against[v.revocation->member].push_back(*v.revocation);
  }
}

// Of admitted joins that compete (for one invite, or as one device's two records), one keeps its
// admission: the one its invite's maker let in, then the one with the smaller id. Joins whose
// admissions saw each other's do not compete (a device that left and joined again).
void settle_joins(const Replay& r, const Pass& p, Consulted& next) {
  std::map<size_t, std::vector<size_t>> admissions;  // join position -> its admissions
  for (size_t pos = 0; pos < p.verdicts.size(); ++pos)
    if (p.verdicts[pos].admits != kNone) admissions[p.verdicts[pos].admits].push_back(pos);
  auto grant_of = [&](size_t join) -> const Grant& { return std::get<JoinOp>(r.at(join).op).grant; };
  using Rank = std::tuple<bool, std::string_view, size_t>;
  std::vector<Rank> ranked;
  for (const auto& [join, by] : admissions) {
    const bool makers = std::any_of(by.begin(), by.end(), [&](size_t a) { return r.at(a).by == grant_of(join).by; });
    ranked.emplace_back(!makers, r.at(join).id, join);
  }
  std::sort(ranked.begin(), ranked.end());
  auto one_saw_the_other = [&](size_t a, size_t b) {
    for (size_t x : admissions[a])
      for (size_t y : admissions[b])
        if (r.follows(x, y) || r.follows(y, x)) return true;
    return false;
  };
  std::unordered_map<std::string_view, std::vector<size_t>> kept_by_invite, kept_by_device;
  for (const auto& [not_makers, id, join] : ranked) {
    auto lost_to = [&](const std::vector<size_t>& kept) {
      return std::any_of(kept.begin(), kept.end(), [&](size_t other) { return !one_saw_the_other(join, other); });
    };
    std::vector<size_t>& same_invite = kept_by_invite[grant_of(join).invite];
    std::vector<size_t>& same_device = kept_by_device[r.at(join).by];
    if (lost_to(same_invite)) next.barred[join] = 1;
    else if (lost_to(same_device)) next.barred[join] = 2;
    else {
      same_invite.push_back(join);
      same_device.push_back(join);
    }
  }
}

TeamState team_state(const Replay& r, const Pass& p) {
  TeamState state;
  size_t named = kNone;  // the create or rename that names the team
  for (size_t pos = 0; pos < r.order.size(); ++pos) {
    const Entry& e = r.at(pos);
    const Verdict& v = p.verdicts[pos];
    if (!v.counts()) {
      state.rejected.emplace(e.id, std::string(v.refusal));
      continue;
    }
    if (v.effect == Effect::create || v.effect == Effect::rename) {
      // The last in shown order: of renames that no other follows, the one that follows most.
      if (named == kNone || shown_before(r, named, pos)) named = pos;
    }
    if (v.effect == Effect::join) {
      for (const Record& rec : p.all.records) {
        if (rec.made != pos || rec.admitted) continue;
        state.pending.insert(e.id);
        state.rejected.emplace(e.id, std::string(kNotLetIn));
      }
      if (state.pending.contains(e.id)) continue;
    }
    state.applied.insert(e.id);
  }
  if (named != kNone) {
    const Op& op = r.at(named).op;
    if (const auto* rename = std::get_if<RenameOp>(&op)) state.name = std::string(trim_white_space(rename->name));
    else state.name = std::get<CreateOp>(op).name;
  }
  std::vector<const Record*> records;
  for (const Record& rec : p.all.records)
    if (rec.admitted) records.push_back(&rec);
  std::sort(records.begin(), records.end(),
            [&](const Record* a, const Record* b) { return shown_before(r, a->made, b->made); });
  for (const Record* record : records) {
    const Record& rec = *record;
    const Entry& made = r.at(rec.made);
    const auto* join = std::get_if<JoinOp>(&made.op);
    std::string name =
        join ? std::string(trim_white_space(join->member_name)) : std::get<CreateOp>(made.op).member_name;
    std::optional<std::string> removed_at;
    if (rec.ended != kNone) removed_at = r.at(rec.ended).at;
    state.members.push_back(Member{made.by, std::move(name), made.at, std::move(removed_at), role_of(r, rec)});
  }
  return state;
}

// Revocations decide each other's fate, and not always once for all: one that counts voids
// another, which then voids nothing, so the first may be voided no more... Each pass consults
// what the one before it left counting. From none, the passes swing between more and fewer, and
// settle, or swing for good between two sets: then the revocations of one set and not the other
// are unsettled, and they all count, none voiding another, the others voiding as the wider set
// has them (a ring of admins removing each other in turn are all out). Either way the outcome
// depends on the entries alone. An entry that counted in no pass took part in none: without it
// every pass, and so the outcome, is the same.
TeamState replay(const Log& log) {
  Replay r{log, {}, {}, {}, {}, {}, {}, {}};
  build_order(r);
  const size_t n = r.order.size();
  Consulted before(n), consulted(n);
  Pass pass;
  std::vector<char> counted(n, 0);  // by position: counted in some pass
  auto run = [&](const Consulted& c) {
    pass = run_pass(r, c);
    for (size_t pos = 0; pos < n; ++pos) counted[pos] |= pass.verdicts[pos].counts();
  };
  for (int k = 0; k < kMaxPasses; ++k) {
    run(consulted);
    Consulted next(n);
    settle_revocations(pass, next);
    settle_joins(r, pass, next);
    if (next == consulted) break;
    if (k > 0 && next == before) {
      Consulted wider(n);
      for (size_t pos = 0; pos < n; ++pos) {
        wider.counts[pos] = next.counts[pos] | consulted.counts[pos];
        wider.unsettled[pos] = next.counts[pos] != consulted.counts[pos];
      }
      wider.barred = next.barred;
      for (const auto* side : {&next, &consulted})
        for (const auto& [member, revocations] : side->against)
          for (const Revocation& rev : revocations)
            if (side == &next || !next.counts[rev.pos]) wider.against[member].push_back(rev);
      run(wider);
      break;
    }
    before = std::move(consulted);
    consulted = std::move(next);
  }
  TeamState state = team_state(r, pass);
  for (size_t pos = 0; pos < n; ++pos)
    if (!counted[pos]) state.never_counted.insert(r.at(pos).id);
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
