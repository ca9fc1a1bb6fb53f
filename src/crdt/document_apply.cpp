#include "crdt/document.hpp"

#include <algorithm>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "crdt/document_base.hpp"
#include "platform/error.hpp"

namespace qb::crdt {

namespace {

// Room for `more` elements and half as many again: a batch that filled a container exactly would
// have the next single insertion (a map taken in, a local edit) move every element. Room never
// used costs no memory pages. Nothing when there is room already (a hash map's reserve could
// also shrink it).
template <typename Container>
void reserve_more(Container& c, size_t more) {
  const size_t needed = c.size() + more;
  size_t room;
  if constexpr (requires { c.max_load(); }) room = c.max_load();
  else room = c.capacity();
  if (needed > room) c.reserve(needed + needed / 2);
}

}  // namespace

void Document::apply_chunks(std::string_view bytes) { apply_changes(parse_chunks(bytes)); }

void Document::apply_one(Change c) {
  uint32_t author = intern_actor(c.actors[0]);
  std::vector<uint32_t> g;
  for (const auto& a : c.actors) g.push_back(intern_actor(a));
  ChangeRec rec;
  rec.actor = author;
  rec.seq = c.seq;
  rec.start_op = c.start_op;
  rec.max_op = c.start_op + c.ops.size() - 1;
  rec.time = c.time;
  rec.message = std::move(c.message);
  rec.extra = std::move(c.extra);
  for (size_t k = 0; k < c.ops.size(); ++k) {
    ChangeOp& co = c.ops[k];
    Op op;
    op.id = OpId{c.start_op + k, author};
    if (co.obj.counter != 0) op.obj = OpId{co.obj.counter, g[co.obj.actor]};
    op.key = std::move(co.key);
    op.action = co.action;
    op.value = std::move(co.value);
    op.pred.reserve(co.pred.size());
    for (const OpRef& p : co.pred) op.pred.push_back(OpId{p.counter, g[p.actor]});
    insert_op(std::move(op));
  }
  // A change without ops still claims its counters: later local ops must come after them.
  max_op_ = std::max(max_op_, rec.max_op);
  for (const Hash& d : c.deps) rec.dep_rows.push_back(change_index_.at(d));
  rec.deps = std::move(c.deps);
  rec.bytes = std::move(c.bytes);
  rec.hash = c.hash;
  uint32_t row = static_cast<uint32_t>(changes_.size());
  change_index_.emplace(rec.hash, row);
  changes_by_actor_[author].push_back(row);
  changes_.push_back(std::move(rec));
}

void Document::apply_changes(std::vector<Change> incoming) {
  if (incoming.empty() && lazy_) return;
  hold_history();
  ensure_committed();
  // The pool: queued changes first, then the new ones; known and repeated changes dropped.
  std::vector<Change> pool;
  boost::unordered_flat_map<Hash, size_t, HashHasher> in_pool;
  auto add = [&](Change&& c) {
    if (change_index_.count(c.hash) || in_pool.count(c.hash)) return;
    in_pool.emplace(c.hash, pool.size());
    pool.push_back(std::move(c));
  };
  for (const Change& c : queue_) add(Change(c));
  const size_t queued = pool.size();
  for (Change& c : incoming) add(std::move(c));

  // Application order: input order, each change as soon as all its dependencies are in.
  std::vector<size_t> waiting(pool.size(), 0);
  boost::unordered_flat_map<Hash, std::vector<size_t>, HashHasher> waiters;
  for (size_t i = 0; i < pool.size(); ++i) {
    for (const Hash& d : pool[i].deps) {
      if (change_index_.count(d)) continue;
      ++waiting[i];
      waiters[d].push_back(i);
    }
  }
  std::vector<size_t> order;
  std::vector<bool> placed(pool.size(), false);
  for (size_t i = 0; i < pool.size(); ++i) {
    if (waiting[i] != 0 || placed[i]) continue;
    std::vector<size_t> stack{i};
    placed[i] = true;
    while (!stack.empty()) {
      size_t j = stack.back();
      stack.pop_back();
      order.push_back(j);
      auto it = waiters.find(pool[j].hash);
      if (it == waiters.end()) continue;
      for (size_t w : it->second) {
        // Later changes wait for their turn in the loop, so ordered input keeps its order.
        if (--waiting[w] == 0 && !placed[w] && w < i) {
          placed[w] = true;
          stack.push_back(w);
        }
      }
    }
  }
  std::vector<const Change*> ordered;
  std::vector<bool> droppable;
  ordered.reserve(order.size());
  for (size_t i : order) {
    ordered.push_back(&pool[i]);
    // A queued change was taken in before it could be checked: if it turns out invalid now,
    // it goes, and does not block the changes that arrived with this call.
    droppable.push_back(i < queued);
  }
  std::vector<bool> ok;
  if (base_) {
    // Checked against the maps taken in so far, which is all a change that fits needs; one that
    // does not pass (whatever the reason) is checked again against the whole document, which
    // gives its real error and drops only what deserves it.
    try {
      ok = validate(ordered, std::vector<bool>(ordered.size(), false));
    } catch (const Error&) {
      std::vector<Change> again(std::make_move_iterator(pool.begin() + static_cast<ptrdiff_t>(queued)),
                                std::make_move_iterator(pool.end()));
      load_all();
      return apply_changes(std::move(again));
    }
  } else {
    ok = validate(ordered, droppable);
  }

  size_t new_ops = 0, new_maps = 0;
  for (size_t n = 0; n < order.size(); ++n) {
    if (!ok[n]) continue;
    new_ops += pool[order[n]].ops.size();
    for (const ChangeOp& op : pool[order[n]].ops) new_maps += op.action == kMakeMap;
  }
  reserve_more(op_index_, new_ops);
  reserve_more(ops_, new_ops);
  reserve_more(objects_, new_maps);

  // New heads: the old ones and the applied changes, less everything an applied change
  // depends on. Once for the batch, as a message may carry many concurrent changes.
  boost::unordered_flat_set<Hash, HashHasher> covered;
  std::vector<Hash> heads = heads_;
  for (size_t n = 0; n < order.size(); ++n) {
    if (!ok[n]) continue;
    const Change& c = pool[order[n]];
    covered.insert(c.deps.begin(), c.deps.end());
    heads.push_back(c.hash);
  }
  std::erase_if(heads, [&](const Hash& h) { return covered.count(h) > 0; });
  std::sort(heads.begin(), heads.end());

  for (size_t n = 0; n < order.size(); ++n)
    if (ok[n]) apply_one(std::move(pool[order[n]]));
  heads_ = std::move(heads);
  // The lists are found now that no insertion moves them.
  std::vector<KeyOps*> lists;
  for (uint32_t i : unsorted_) lists.push_back(objects_.at(ops_[i].obj).find(ops_[i].key));
  std::sort(lists.begin(), lists.end());
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  for (auto* list : lists)
    std::sort(list->begin(), list->end(), [&](uint32_t a, uint32_t b) { return lamport_less(ops_[a].id, ops_[b].id); });
  unsorted_.clear();
  std::vector<Change> rest;
  for (size_t i = 0; i < pool.size(); ++i)
    if (!placed[i]) rest.push_back(std::move(pool[i]));
  if (pool.size() > queued || rest.size() != queue_.size() || std::find(ok.begin(), ok.end(), true) != ok.end())
    ++version_;
  queue_ = std::move(rest);
  tx_from_ = applied_.size();
}

}  // namespace qb::crdt
