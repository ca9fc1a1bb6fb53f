// Reading a document chunk: the whole history in columnar form. The changes are rebuilt
// exactly (their hashes must come out as the stored heads), so that they can be synced and
// saved again.
#include <algorithm>
#include <map>

#include <boost/unordered/unordered_flat_map.hpp>

#include "crdt/change.hpp"
#include "crdt/document_columns.hpp"
#include "platform/error.hpp"
#include "platform/text/text.hpp"

namespace qb::crdt {

namespace {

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

}  // namespace

std::vector<Change> decode_document_chunk(std::string_view content, DecodeBudget& budget) {
  const std::unique_ptr<DocumentColumns> columns = decode_document_columns(content, budget);
  const DocumentColumns& cols = *columns;
  const std::vector<std::string>& actors = cols.actors;
  const size_t nops = cols.ops();
  const size_t nchanges = cols.changes.size();

  std::vector<DocOp> ops;
  ops.reserve(nops);
  boost::unordered_flat_map<OpKey, size_t, OpKeyHash> by_id;
  by_id.reserve(nops);
  for (size_t i = 0; i < nops; ++i) {
    DocOp op;
    op.id = OpKey{cols.id[i].counter, cols.id[i].actor};
    op.obj = OpKey{cols.obj[i].counter, cols.obj[i].actor};
    op.key = std::string(cols.key[i]);
    op.action = cols.action[i];
    op.value = cols.value(i);
    if (!by_id.emplace(op.id, i).second) fail("duplicate op id");
    ops.push_back(std::move(op));
  }

  // Successors become predecessors; successors that are not rows are deletes.
  boost::unordered_flat_map<OpKey, size_t, OpKeyHash> deletes;
  size_t s = 0;
  const size_t nrows = ops.size();
  for (size_t i = 0; i < nrows; ++i) {
    const uint32_t k = cols.succ_count[i];
    for (uint32_t j = 0; j < k; ++j, ++s) {
      const OpKey sid{cols.succ[s].counter, cols.succ[s].actor};
      OpKey xid = ops[i].id;
      auto row = by_id.find(sid);
      if (row != by_id.end()) {
        ops[row->second].pred.push_back(xid);
        continue;
      }
      auto [it, fresh] = deletes.emplace(sid, ops.size());
      if (fresh) {
        // Each delete holds its own copy of the key: a row of one long key can name hundreds of
        // thousands of successors in a few column bytes.
        budget.draw_bytes(ops[i].key.size());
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
  for (size_t row = 0; row < nchanges; ++row) {
    const DocumentColumns::ChangeRow& rec = cols.changes[row];
    const uint32_t author = rec.actor;
    if (rec.seq != last_seq[author] + 1) fail("invalid seq");
    if (rec.max_op < last_max[author]) fail("invalid max op");
    uint64_t max_op = rec.max_op;
    last_seq[author] += 1;
    uint64_t prev_max = last_max[author];
    last_max[author] = max_op;

    Change c;
    c.seq = last_seq[author];
    c.time = rec.time;
    c.message = rec.message;
    c.extra = rec.extra;
    for (uint32_t dep : rec.deps) {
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
  if (computed != cols.heads) fail("mismatching heads");
  for (size_t i = 0; i < cols.head_rows.size(); ++i)
    if (cols.head_rows[i] >= nchanges || changes[cols.head_rows[i]].hash != cols.heads[i])
      fail("mismatching heads");
  return changes;
}

}  // namespace qb::crdt
