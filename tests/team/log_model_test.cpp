// A model of the team log on several devices: random teams grow by invites and joins (some on
// invites past their expiry, some racing for one invite), members are removed, change roles,
// rename and leave, each device signing on its own copy of the log with a clock of its own, and
// hostile devices sign entries that claim an older past and any time. Copies travel between
// devices in random orders and are merged as a device merges them (refused entries dropped,
// joins let in by admins while their invite is valid by the model's clock). Once every copy has
// reached every device, each must fold into the same team; the fold of all entries must not
// change when any entry's `at` changes (its signer signing it again) or the entries come in
// another order; and no join made after its invite expired makes a member. Seeded: a failure
// names its seed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "p2p/signature_text.hpp"
#include "platform/time.hpp"
#include "team/append.hpp"
#include "team/merge.hpp"
#include "team/replay.hpp"
#include "team/signatures.hpp"

namespace qb::team {
namespace {

constexpr const char* kModelTeam = "00000000-0000-4000-8000-00000000e0de";
constexpr size_t kModelDevices = 6;
constexpr int kModelSteps = 90;
constexpr int kModelSeeds = 40;

struct ModelDevice {
  p2p::SecretKey key;
  std::string id;
  bool hostile = false;  // signs entries with an older past, relays what it holds unjudged
  std::optional<Log> log;
};

// What decides rights in a fold: who is in with which role and name, and which entries count,
// wait or are refused. Times are left out.
struct ModelRights {
  std::string name;
  std::vector<std::tuple<std::string, std::string, Role, bool>> members;  // id, name, role, active
  std::set<std::string> applied, pending;
  std::map<std::string, std::string> rejected;
  bool operator==(const ModelRights&) const = default;
};

ModelRights model_rights(const TeamState& s) {
  ModelRights r{s.name, {}, s.applied, s.pending, s.rejected};
  for (const Member& m : s.members) r.members.emplace_back(m.id, m.name, m.role, !m.removed_at);
  return r;
}

// The team as a device shows it: rights without the entries' fates (a device keeps only what
// counts and what that rests on), with the times it shows.
std::vector<Member> model_shown(const TeamState& s) { return s.members; }

}  // namespace
void PrintTo(const Member& m, std::ostream* out) {
  *out << m.name << " " << m.id.substr(0, 6) << " " << (m.role == Role::admin ? "admin" : "member") << " "
       << m.joined_at << " " << (m.removed_at ? *m.removed_at : "-");
}
namespace {

class LogModel {
 public:
  explicit LogModel(uint64_t seed) : rng_(seed) {
    for (size_t k = 0; k < kModelDevices; ++k) {
      std::array<uint8_t, 32> bytes{};
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng_());
      ModelDevice d{p2p::SecretKey::from_bytes(bytes), {}, k >= kModelDevices - 2 && pick(2) == 0, std::nullopt};
      d.id = member_id(d.key);
      devices_.push_back(std::move(d));
    }
    // The first device founds the team.
    ModelDevice& founder = devices_[0];
    Entry create{kModelTeam, kModelTeam, time_at(clock_), founder.id, {}, CreateOp{"Crew", "Founder"}, {}};
    sign_entry(create, founder.key);
    founder.log = Log{kModelTeam, {create}};
  }

  void run() {
    for (int k = 0; k < kModelSteps; ++k) {
      clock_ += static_cast<int64_t>(pick(900));
      const size_t roll = pick(100);
      if (roll < 35) sync(any_holder(), any_holder());
      else if (roll < 55) join();
      else if (roll < 85) member_op();
      else if (roll < 95) hostile_op();
      else reuse_grant();
    }
  }

  // Every device takes in what every other holds until nothing changes any more.
  void settle() {
    for (int round = 0; round < 40; ++round) {
      std::vector<Log> before;
      for (const ModelDevice& d : devices_) before.push_back(d.log.value_or(Log{}));
      for (size_t from = 0; from < devices_.size(); ++from)
        for (size_t to = 0; to < devices_.size(); ++to)
          if (from != to && devices_[from].log && devices_[to].log) sync(from, to);
      bool changed = false;
      for (size_t k = 0; k < devices_.size(); ++k) changed |= !(before[k] == devices_[k].log.value_or(Log{}));
      if (!changed) return;
    }
    ADD_FAILURE() << "the devices never stopped exchanging entries";
  }

  const std::vector<ModelDevice>& devices() const { return devices_; }
  const std::set<std::string>& late_joins() const { return late_joins_; }

  // Every entry any device holds, each once.
  Log all_entries() const {
    Log all{kModelTeam, {}};
    std::set<std::string> seen;
    for (const ModelDevice& d : devices_)
      if (d.log)
        for (const Entry& e : d.log->entries)
          if (seen.insert(e.id).second) all.entries.push_back(e);
    return all;
  }

  // `log` with every entry's `at` set anew at random and signed again by its signer.
  Log retimed(Log log) {
    for (Entry& e : log.entries) {
      e.at = time_at(static_cast<int64_t>(pick(400'000)) - 200'000);
      for (const ModelDevice& d : devices_)
        if (d.id == e.by) sign_entry(e, d.key);
    }
    return log;
  }

  std::vector<Entry> shuffled(std::vector<Entry> entries) {
    std::shuffle(entries.begin(), entries.end(), rng_);
    return entries;
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::string model_id() {
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", rng_() & 0xffffffff, rng_() & 0xffff, rng_() & 0xfff,
                       rng_() & 0xfff, rng_() & 0xffffffffffff);
  }
  static std::string time_at(int64_t seconds) {
    return rfc3339_z(*parse_time("2030-01-01T00:00:00Z") + std::chrono::seconds(seconds));
  }
  // Each device's clock is off the model's by up to an hour, either way.
  std::string own_time() { return time_at(clock_ + static_cast<int64_t>(pick(7200)) - 3600); }

  size_t any_holder() {
    std::vector<size_t> holders;
    for (size_t k = 0; k < devices_.size(); ++k)
      if (devices_[k].log) holders.push_back(k);
    return holders[pick(holders.size())];
  }

  Entry signed_entry(const ModelDevice& d, std::vector<std::string> after, Op op, std::string at) {
    Entry e{kModelTeam, model_id(), std::move(at), d.id, std::move(after), std::move(op), {}};
    sign_entry(e, d.key);
    return e;
  }

  // As append_entry: kept when the fold applies it (or leaves a join waiting).
  bool append(ModelDevice& d, Op op, const std::set<std::string>& not_after = {}) {
    std::vector<std::string> after = current_heads(*d.log);
    std::erase_if(after, [&](const std::string& id) { return not_after.contains(id); });
    const Entry e = signed_entry(d, std::move(after), std::move(op), own_time());
    d.log->entries.push_back(e);
    const TeamState state = apply_log(*d.log);
    if (state.applied.contains(e.id) || state.pending.contains(e.id)) return true;
    d.log->entries.pop_back();
    return false;
  }

  // As merge_entries takes a teammate's entries in, with this device's admissions.
  void take_in(ModelDevice& d, std::vector<Entry> entries) {
    Log& log = *d.log;
    const size_t known = log.entries.size();
    check_member_log(log, std::move(entries), kNewEntriesPerMessage);
    TeamState state = apply_log(log);
    drop_refused_entries(log, known, state, true);
    const Member* me = find_member(state, d.id);
    if (me && me->role == Role::admin && !d.hostile) {
      const size_t end = log.entries.size();
      for (size_t k = known; k < end; ++k) {
        const auto* join = std::get_if<JoinOp>(&log.entries[k].op);
        if (!join || !state.pending.contains(log.entries[k].id) || join->grant.expires_at < time_at(clock_)) continue;
        std::set<std::string> waiting = state.pending;
        waiting.erase(log.entries[k].id);
        if (append(d, SetRoleOp{log.entries[k].by, join->grant.role}, waiting)) state = apply_log(log);
      }
    }
    drop_refused_entries(log, known, state);
  }

  void sync(size_t from, size_t to) {
    if (from == to) return;
    const ModelDevice& sender = devices_[from];
    std::vector<Entry> entries =
        sender.hostile ? sender.log->entries : entries_to_send(*sender.log, apply_log(*sender.log));
    take_in(devices_[to], shuffled(std::move(entries)));
  }

  // An admin (in its own view) invites a device that is not in it, which joins on a copy of the
  // admin's log; most often its first sync with the admin follows at once.
  void join() {
    const size_t inviter = any_holder();
    ModelDevice& admin = devices_[inviter];
    const TeamState state = apply_log(*admin.log);
    const Member* me = find_member(state, admin.id);
    if (!me || me->role != Role::admin) return;
    const size_t joiner = pick(devices_.size());
    if (joiner == inviter || find_member(state, devices_[joiner].id)) return;
    // Some invites have expired already: their joins must never make a member.
    last_grant_ = Grant{kModelTeam, model_id(), pick(3) == 0 ? Role::admin : Role::member,
                        time_at(clock_ + static_cast<int64_t>(pick(4000)) - 1000), admin.id, {}};
    last_grant_->sig = p2p::signature_text(admin.key, grant_signing_bytes(*last_grant_, kGrantTag));
    last_inviter_ = inviter;
    join_with(joiner, inviter, *last_grant_);
  }

  // Another device joins on the last invite, as a link passed on would let it: one of the two
  // joins loses the race.
  void reuse_grant() {
    if (!last_grant_) return;
    const size_t joiner = pick(devices_.size());
    if (joiner != last_inviter_) join_with(joiner, last_inviter_, *last_grant_);
  }

  void join_with(size_t joiner, size_t inviter, const Grant& grant) {
    ModelDevice& j = devices_[joiner];
    if (j.log && find_member(apply_log(*j.log), j.id)) return;
    if (!j.log) j.log = Log{kModelTeam, {}};
    check_member_log(*j.log, devices_[inviter].log->entries);
    if (!append(j, JoinOp{grant, fmt::format("Dev{}", joiner)})) return;
    if (grant.expires_at < time_at(clock_)) late_joins_.insert(j.log->entries.back().id);
    if (pick(10) < 7) {
      sync(joiner, inviter);
      sync(inviter, joiner);
    }
  }

  // A device that holds the log does what its own view lets it: a removal, a role setting, a
  // rename or its leave.
  void member_op() {
    ModelDevice& d = devices_[any_holder()];
    const TeamState state = apply_log(*d.log);
    std::vector<std::string> others;
    for (const Member& m : state.members)
      if (!m.removed_at && m.id != d.id) others.push_back(m.id);
    const size_t roll = pick(10);
    if (roll < 4 && !others.empty()) append(d, RemoveOp{others[pick(others.size())]});
    else if (roll < 7 && !others.empty()) append(d, SetRoleOp{others[pick(others.size())], pick(2) ? Role::admin : Role::member});
    else if (roll < 9) append(d, RenameOp{fmt::format("Crew {}", pick(100))});
    else append(d, LeaveOp{});
  }

  // A hostile device signs a removal, a demotion or a join as if it had seen only the past of some
  // entry it holds, at any time, and keeps it whatever its own fold says.
  void hostile_op() {
    std::vector<size_t> hostile;
    for (size_t k = 0; k < devices_.size(); ++k)
      if (devices_[k].hostile && devices_[k].log && !devices_[k].log->entries.empty()) hostile.push_back(k);
    if (hostile.empty()) return;
    ModelDevice& d = devices_[hostile[pick(hostile.size())]];
    const std::vector<Entry>& entries = d.log->entries;
    const std::string past = entries[pick(entries.size())].id;
    std::vector<std::string> ids;
    for (const ModelDevice& other : devices_) ids.push_back(other.id);
    const std::string target = ids[pick(ids.size())];
    Op op = RemoveOp{target};
    if (pick(3) == 0) op = SetRoleOp{target, Role::member};
    if (pick(4) == 0 && last_grant_) op = JoinOp{*last_grant_, "Sly"};
    d.log->entries.push_back(signed_entry(d, {past}, std::move(op), time_at(static_cast<int64_t>(pick(100'000)) - 50'000)));
  }

  std::mt19937_64 rng_;
  int64_t clock_ = 0;
  std::vector<ModelDevice> devices_;
  std::optional<Grant> last_grant_;
  size_t last_inviter_ = 0;
  std::set<std::string> late_joins_;  // joins made after their invite expired
};

// The seeds run: 1 to kModelSeeds, or from QB_TEST_LOG_MODEL_SEED (one seed, to replay a failure)
// and QB_TEST_LOG_MODEL_SEEDS (how many from there, for a longer search).
std::pair<uint64_t, uint64_t> model_seeds() {
  const char* first = std::getenv("QB_TEST_LOG_MODEL_SEED");
  const char* count = std::getenv("QB_TEST_LOG_MODEL_SEEDS");
  const uint64_t from = first ? std::stoull(first) : 1;
  return {from, from + (count ? std::stoull(count) : first ? 1 : kModelSeeds)};
}

TEST(TeamLogModel, EveryDeviceReachesTheSameTeamAndNoTimeDecidesARight) {
  size_t members_seen = 0, removals_seen = 0, waiting_seen = 0;
  const auto [first_seed, end_seed] = model_seeds();
  for (uint64_t seed = first_seed; seed < end_seed; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    LogModel model(seed);
    model.run();
    model.settle();
    const Log all = model.all_entries();
    const TeamState whole = apply_log(all);
    for (const ModelDevice& d : model.devices()) {
      if (!d.log) continue;
      const TeamState mine = apply_log(*d.log);
      EXPECT_EQ(model_shown(mine), model_shown(whole)) << "device " << d.id;
      EXPECT_EQ(mine.name, whole.name) << "device " << d.id;
    }
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(model_rights(apply_log(model.retimed(all))), model_rights(whole)) << "retimed " << k;
      const TeamState reordered = apply_log(Log{all.team, model.shuffled(all.entries)});
      EXPECT_EQ(model_rights(reordered), model_rights(whole)) << "shuffled " << k;
      EXPECT_EQ(model_shown(reordered), model_shown(whole)) << "shuffled " << k;
    }
    for (const std::string& late : model.late_joins()) EXPECT_FALSE(whole.applied.contains(late)) << late;
    members_seen += whole.members.size();
    for (const Member& m : whole.members) removals_seen += m.removed_at.has_value();
    waiting_seen += whole.pending.size();
    if (HasFailure()) break;
  }
  // The model exercises what it claims to: members, removals and joins left waiting.
  EXPECT_GT(members_seen, (end_seed - first_seed) * 2);
  EXPECT_GT(removals_seen, 0u);
  EXPECT_GT(waiting_seen, 0u);
}

}  // namespace
}  // namespace qb::team
