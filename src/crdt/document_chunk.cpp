// Reading a document chunk: the whole history in columnar form. The changes are rebuilt
// exactly (their hashes must come out as the stored heads), so that they can be synced and
// saved again.
#include <algorithm>
#include <map>

#include <boost/unordered/unordered_flat_map.hpp>

#include "crdt/change.hpp"
#include "platform/error.hpp"
#include "platform/text/text.hpp"

namespace qb::crdt {

namespace {

enum : uint32_t {
  // change columns
  kChActor = 1,
  kChSeq = 3,
  kChMaxOp = 19,
  kChTime = 35,
  kChMessage = 53,
  kChDepsGroup = 64,
  kChDepsIndex = 67,
  kChExtraMeta = 86,
  kChExtraRaw = 87,
  // op columns
  kObjActor = 1,
  kObjCtr = 2,
  kKeyActor = 17,
  kKeyCtr = 19,
  kKeyStr = 21,
  kIdActor = 33,
  kIdCtr = 35,
  kInsert = 52,
  kAction = 66,
  kValMeta = 86,
  kValRaw = 87,
  kSuccGroup = 128,
  kSuccActor = 129,
  kSuccCtr = 131,
  kExpand = 148,
  kMarkName = 165,
};

struct OpKey {
  uint64_t counter;
  uint32_t actor;
  bool operator==(const OpKey&) const = default;
};
struct OpKeyHash {
  using is_avalanching = void;
  size_t operator()(const OpKey& k) const noexcept { return mix64(k.counter ^ mix64(k.actor)); }
};

// An op as stored in the document, with actors as indexes into the document's actor list.
struct DocOp {
  OpKey id;
  OpKey obj;  // counter 0 = root
  std::string key;
  uint8_t action;
  Scalar value;
  std::vector<OpKey> pred;
};

bool lamport_less(const OpKey& a, const OpKey& b) {
  // The document's actor list is sorted by bytes, so index order is byte order.
  return a.counter != b.counter ? a.counter < b.counter : a.actor < b.actor;
}

uint32_t checked_index(const std::optional<uint64_t>& v, size_t size) {
  if (!v || *v >= size) fail("actor index out of range");
  return static_cast<uint32_t>(*v);
}

}  // namespace

std::vector<Change> decode_document_chunk(std::string_view content, DecodeBudget& budget) {
  Reader r(content);
  std::vector<std::string> actors;
  uint64_t nactors = r.count(1);
  budget.draw_entries(nactors);
  for (uint64_t i = 0; i < nactors; ++i) {
    actors.emplace_back(r.bytes());
    if (i > 0 && !(actors[i - 1] < actors[i])) fail("actors not sorted");
  }
  std::vector<Hash> heads;
  uint64_t nheads = r.count(32);
  for (uint64_t i = 0; i < nheads; ++i) heads.push_back(r.hash());

  detail::Columns ccols, ocols;
  ccols.read_metadata(r, true);
  ocols.read_metadata(r, true);
  ccols.read_data(r, budget);
  ocols.read_data(r, budget);
  std::vector<uint64_t> head_rows;
  if (!r.done()) {
    for (uint64_t i = 0; i < nheads; ++i) head_rows.push_back(r.uleb());
    if (!r.done()) fail("trailing bytes after the document");
  }
  ccols.only({kChActor, kChSeq, kChMaxOp, kChTime, kChMessage, kChDepsGroup, kChDepsIndex,
              kChExtraMeta, kChExtraRaw});
  ocols.only({kObjActor, kObjCtr, kKeyActor, kKeyCtr, kKeyStr, kIdActor, kIdCtr, kInsert,
              kAction, kValMeta, kValRaw, kSuccGroup, kSuccActor, kSuccCtr, kExpand,
              kMarkName});

  // Every entry is counted against the chunk's claims before its columns are decoded.
  detail::Claims claims(ccols.present() + ocols.present(), budget);
  const char* too_many = "too many entries for the size of the document";
  size_t nchanges = claims.rows(ccols.get(kChActor), too_many);
  auto ch_dgroup = decode_uleb_column(ccols.get(kChDepsGroup), nchanges);
  size_t ndeps = claims.grouped(ch_dgroup, too_many);
  size_t nops = claims.rows(ocols.get(kIdActor), too_many);
  auto succ_group = decode_uleb_column(ocols.get(kSuccGroup), nops);
  size_t nsucc = claims.grouped(succ_group, too_many);
  auto ch_msg = claims.strings(ccols.get(kChMessage), nchanges);
  auto keys = claims.strings(ocols.get(kKeyStr), nops);
  auto mark = claims.strings(ocols.get(kMarkName), nops);

  // ---- change rows ----
  auto ch_actor = decode_uleb_column(ccols.get(kChActor), nchanges);
  auto ch_seq = decode_delta_column(ccols.get(kChSeq), nchanges);
  auto ch_max = decode_delta_column(ccols.get(kChMaxOp), nchanges);
  auto ch_time = decode_delta_column(ccols.get(kChTime), nchanges);
  auto ch_extra = detail::decode_values(ccols.get(kChExtraMeta), ccols.get(kChExtraRaw), nchanges);
  auto ch_deps = decode_delta_column(ccols.get(kChDepsIndex), ndeps);

  // ---- op rows ----
  auto obj_actor = decode_uleb_column(ocols.get(kObjActor), nops);
  auto obj_ctr = decode_uleb_column(ocols.get(kObjCtr), nops);
  auto key_actor = decode_uleb_column(ocols.get(kKeyActor), nops);
  auto key_ctr = decode_delta_column(ocols.get(kKeyCtr), nops);
  auto id_actor = decode_uleb_column(ocols.get(kIdActor), nops);
  auto id_ctr = decode_delta_column(ocols.get(kIdCtr), nops);
  auto insert = decode_bool_column(ocols.get(kInsert), nops);
  auto actions = decode_uleb_column(ocols.get(kAction), nops);
  auto values = detail::decode_values(ocols.get(kValMeta), ocols.get(kValRaw), nops);
  auto expand = decode_bool_column(ocols.get(kExpand), nops);
  auto succ_actor = decode_uleb_column(ocols.get(kSuccActor), nsucc);
  auto succ_ctr = decode_delta_column(ocols.get(kSuccCtr), nsucc);

  std::vector<DocOp> ops;
  ops.reserve(nops);
  boost::unordered_flat_map<OpKey, size_t, OpKeyHash> by_id;
  by_id.reserve(nops);
  for (size_t i = 0; i < nops; ++i) {
    DocOp op;
    if (!id_ctr[i] || *id_ctr[i] <= 0) fail("invalid op id");
    op.id = OpKey{static_cast<uint64_t>(*id_ctr[i]), checked_index(id_actor[i], actors.size())};
    if (obj_actor[i].has_value() != obj_ctr[i].has_value()) fail("invalid object id");
    op.obj = OpKey{0, 0};
    if (obj_ctr[i]) {
      if (*obj_ctr[i] == 0) fail("invalid object id");
      op.obj = OpKey{*obj_ctr[i], checked_index(obj_actor[i], actors.size())};
    }
    if (key_actor[i] || key_ctr[i] || insert[i] || expand[i] || mark[i] || !keys[i])
      fail("unsupported operation: only map operations are supported");
    op.key = std::move(*keys[i]);
    uint64_t a = actions[i].value_or(99);
    if (a != kMakeMap && a != kSet) fail("unsupported operation: only map operations are supported");
    op.action = static_cast<uint8_t>(a);
    op.value = std::move(values[i]);
    if (a == kMakeMap && op.value.index() != 0) fail("invalid value");
    if (!by_id.emplace(op.id, i).second) fail("duplicate op id");
    ops.push_back(std::move(op));
  }

  // Successors become predecessors; successors that are not rows are deletes.
  boost::unordered_flat_map<OpKey, size_t, OpKeyHash> deletes;
  size_t s = 0;
  const size_t nrows = ops.size();
  for (size_t i = 0; i < nrows; ++i) {
    uint64_t k = succ_group[i].value_or(0);
    for (uint64_t j = 0; j < k; ++j, ++s) {
      if (!succ_ctr[s] || *succ_ctr[s] <= 0) fail("invalid successor");
      OpKey sid{static_cast<uint64_t>(*succ_ctr[s]), checked_index(succ_actor[s], actors.size())};
      OpKey xid = ops[i].id;
      auto row = by_id.find(sid);
      if (row != by_id.end()) {
        ops[row->second].pred.push_back(xid);
        continue;
      }
      auto [it, fresh] = deletes.emplace(sid, ops.size());
      if (fresh) {
        DocOp d;
        d.id = sid;
        d.obj = ops[i].obj;
        d.key = ops[i].key;
        d.action = kDelete;
        ops.push_back(std::move(d));
      } else if (!(ops[it->second].obj == ops[i].obj) || ops[it->second].key != ops[i].key) {
        fail("delete of ops in different places");
      }
      ops[it->second].pred.push_back(xid);
    }
  }

  // Ops of each actor in counter order, to be handed out to that actor's changes.
  // Rows are stored by object and key, so this is a real sort: on (counter, row) pairs, which
  // compare without a look into the rows.
  std::vector<std::vector<size_t>> by_actor(actors.size());
  {
    std::vector<std::vector<std::pair<uint64_t, size_t>>> keyed(actors.size());
    for (size_t i = 0; i < ops.size(); ++i) keyed[ops[i].id.actor].emplace_back(ops[i].id.counter, i);
    for (size_t a = 0; a < actors.size(); ++a) {
      auto& v = keyed[a];
      by_actor[a].reserve(v.size());
      if (std::is_sorted(v.begin(), v.end())) {
        for (const auto& [counter, i] : v) by_actor[a].push_back(i);
        continue;
      }
      // An actor's counters are unique and mostly dense: each op goes straight to its place
      // (op ids are unique, so no two share one) when the range is not much wider than the count.
      auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      const uint64_t span = hi->first - lo->first;
      if (span < 4 * uint64_t{v.size()}) {
        std::vector<size_t> slot(span + 1, SIZE_MAX);
        for (const auto& [counter, i] : v) slot[counter - lo->first] = i;
        for (size_t i : slot)
          if (i != SIZE_MAX) by_actor[a].push_back(i);
        continue;
      }
      std::sort(v.begin(), v.end());
      for (const auto& [counter, i] : v) by_actor[a].push_back(i);
    }
  }
  std::vector<size_t> next_op(actors.size(), 0);
  std::vector<uint64_t> last_seq(actors.size(), 0), last_max(actors.size(), 0);

  std::vector<Change> changes;
  changes.reserve(nchanges);
  std::vector<bool> is_dep(nchanges, false);
  size_t d = 0;
  for (size_t row = 0; row < nchanges; ++row) {
    uint32_t author = checked_index(ch_actor[row], actors.size());
    if (!ch_seq[row] || static_cast<uint64_t>(*ch_seq[row]) != last_seq[author] + 1)
      fail("invalid seq");
    if (!ch_max[row] || *ch_max[row] < 0 || static_cast<uint64_t>(*ch_max[row]) < last_max[author])
      fail("invalid max op");
    uint64_t max_op = static_cast<uint64_t>(*ch_max[row]);
    last_seq[author] += 1;
    uint64_t prev_max = last_max[author];
    last_max[author] = max_op;

    Change c;
    c.seq = last_seq[author];
    c.time = ch_time[row].value_or(0);
    c.message = ch_msg[row].value_or("");
    if (auto* b = std::get_if<Bytes>(&ch_extra[row])) {
      c.extra = b->value;
    } else if (ch_extra[row].index() != 0) {
      fail("invalid extra bytes");
    }
    uint64_t k = ch_dgroup[row].value_or(0);
    for (uint64_t j = 0; j < k; ++j, ++d) {
      if (!ch_deps[d] || *ch_deps[d] < 0 || static_cast<uint64_t>(*ch_deps[d]) >= row)
        fail("invalid dependency");
      size_t dep = static_cast<size_t>(*ch_deps[d]);
      c.deps.push_back(changes[dep].hash);
      is_dep[dep] = true;
    }

    // This change owns the author's ops with counters in (prev_max, max_op].
    auto& mine = by_actor[author];
    size_t first = next_op[author];
    size_t end = first;
    while (end < mine.size() && ops[mine[end]].id.counter <= max_op) ++end;
    if (first < end && ops[mine[first]].id.counter <= prev_max) fail("op outside its change");
    next_op[author] = end;
    size_t count = end - first;
    c.start_op = count == 0 ? max_op + 1 : ops[mine[first]].id.counter;
    if (c.start_op == 0 || (count > 0 && c.start_op + count - 1 != max_op))
      fail("missing ops");

    // Actors used by the ops: the author first, then the others sorted (index order is byte order).
    std::vector<uint32_t> used;
    for (size_t i = first; i < end; ++i) {
      auto& op = ops[mine[i]];
      if (op.obj.counter != 0 && op.obj.actor != author) used.push_back(op.obj.actor);
      for (auto& p : op.pred)
        if (p.actor != author) used.push_back(p.actor);
    }
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    c.actors.push_back(actors[author]);
    for (uint32_t a : used) c.actors.push_back(actors[a]);
    auto local = [&](uint32_t a) -> uint32_t {
      if (a == author) return 0;
      return static_cast<uint32_t>(std::lower_bound(used.begin(), used.end(), a) - used.begin()) + 1;
    };
    c.ops.reserve(count);
    for (size_t i = first; i < end; ++i) {
      auto& op = ops[mine[i]];
      ChangeOp co;
      if (op.obj.counter != 0) co.obj = OpRef{op.obj.counter, local(op.obj.actor)};
      co.key = std::move(op.key);
      co.action = op.action;
      co.value = std::move(op.value);
      std::sort(op.pred.begin(), op.pred.end(), lamport_less);
      for (auto& p : op.pred) co.pred.push_back(OpRef{p.counter, local(p.actor)});
      c.ops.push_back(std::move(co));
    }
    encode_change(c);
    changes.push_back(std::move(c));
  }
  for (size_t a = 0; a < actors.size(); ++a)
    if (next_op[a] != by_actor[a].size()) fail("op outside its change");

  std::vector<Hash> computed;
  for (size_t row = 0; row < nchanges; ++row)
    if (!is_dep[row]) computed.push_back(changes[row].hash);
  std::sort(computed.begin(), computed.end());
  if (computed != heads) fail("mismatching heads");
  for (size_t i = 0; i < head_rows.size(); ++i)
    if (head_rows[i] >= nchanges || changes[head_rows[i]].hash != heads[i])
      fail("mismatching heads");
  return changes;
}

}  // namespace qb::crdt
