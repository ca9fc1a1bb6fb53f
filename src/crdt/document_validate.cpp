/*
 * Decides which changes of a batch fit the document and each other, without adding any of their
 * ops to it. The changes are taken in the order given, and the ops of one that passes go into a
 * scratch map where later changes can find them. A change that fails ends the whole call with its
 * error, unless it is marked droppable: then its ops are taken out again and the changes listed
 * after it that depend on it are refused too. The result holds one flag per change, in the order
 * of the input.
 */
#include "crdt/document.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "crdt/document_base.hpp"
#include "platform/error.hpp"

namespace qb::crdt {

std::vector<bool> Document::validate(const std::vector<const Change*>& ordered,
                                     const std::vector<bool>& droppable) {
  struct NewOp {
    OpId obj;
    // Points into the change's own op, so the changes must stay in place until the call returns.
    const std::string* key;
    uint8_t action;
  };
  boost::unordered_flat_map<OpId, NewOp, OpIdHash> batch;
  size_t total = 0;
  for (const Change* c : ordered) total += c->ops.size();
  batch.reserve(total);
  // Actors new to the document get provisional indexes after the known ones, so that a refused
  // batch leaves no trace.
  std::unordered_map<std::string_view, uint32_t> fresh_actors;
  auto index_of = [&](const std::string& a) {
    if (auto it = actor_index_.find(a); it != actor_index_.end()) return it->second;
    // With three known actors the first new one gets 3 and the next 4; for a name already seen,
    // emplace keeps the index it has.
    return fresh_actors.emplace(a, actors_.size() + fresh_actors.size()).first->second;
  };
  struct AuthorState {
    uint64_t seq;
    uint64_t max_op;
  };
  std::unordered_map<uint32_t, AuthorState> authors;
  std::vector<OpId> added;  // ops of the change being checked, taken out again if it fails
  // Checks one change against the document and the changes before it that passed.
  auto check = [&](const Change& c) {
    std::vector<uint32_t> g;
    g.reserve(c.actors.size());
    for (const auto& a : c.actors) {
      if (a.empty()) fail("invalid actor");
      g.push_back(index_of(a));
    }
    uint32_t author = g[0];
    auto [sit, fresh] = authors.emplace(author, AuthorState{0, 0});
    // Provisional indexes lie past the end of changes_by_actor_, so the bound has to be tested
    // before the lookup.
    if (fresh && author < actors_.size() && !changes_by_actor_[author].empty())
      sit->second = AuthorState{changes_by_actor_[author].size(), changes_[changes_by_actor_[author].back()].max_op};
    AuthorState& last = sit->second;
    if (c.seq != last.seq + 1) fail("invalid seq: change {} of an actor after {}", c.seq, last.seq);
    // An author's changes hold increasing op counters: a document hands ops out to changes by
    // these ranges.
    if (c.start_op <= last.max_op || c.start_op > kMaxCounter + 1 - c.ops.size())
      fail("invalid start op");
    for (size_t k = 0; k < c.ops.size(); ++k) {
      const ChangeOp& op = c.ops[k];
      OpId id{c.start_op + k, author};
      if (op_index_.count(id) || batch.count(id)) fail("duplicate op id");
      OpId obj{0, 0};
      if (op.obj.counter != 0) {
        if (op.obj.actor >= g.size()) fail("actor index out of range");
        obj = OpId{op.obj.counter, g[op.obj.actor]};
        // Stays 0xff when the object is found nowhere, so one test refuses both an unknown object
        // and an op that did not create a map.
        uint8_t action = 0xff;
        if (has_object(obj)) {
          action = kMakeMap;
        } else if (auto bt = batch.find(obj); bt != batch.end()) {
          action = bt->second.action;
        }
        if (action != kMakeMap) fail("object not found");
      }
      // The ops it overwrites are those of its map: taken in before they are looked for.
      if (base_ && has_object(obj)) object(ObjId{obj.counter, obj.actor});
      if (op.action == kDelete && op.pred.empty()) fail("delete without predecessor");
      for (const OpRef& p : op.pred) {
        if (p.actor >= g.size()) fail("actor index out of range");
        OpId pid{p.counter, g[p.actor]};
        OpId pobj;
        const std::string* pkey;
        uint8_t paction;
        if (auto it = op_index_.find(pid); it != op_index_.end()) {
          const Op& po = ops_[it->second];
          pobj = po.obj;
          pkey = &po.key;
          paction = po.action;
        } else if (auto bt = batch.find(pid); bt != batch.end()) {
          pobj = bt->second.obj;
          pkey = bt->second.key;
          paction = bt->second.action;
        } else {
          fail("missing ops: predecessor {}", p.counter);
        }
        // An op may overwrite only a value at its own key of its own map, and a delete leaves
        // nothing to overwrite.
        if (paction == kDelete || !(pobj == obj) || *pkey != op.key) fail("invalid predecessor");
      }
      // Entered after its own checks, so an op can build on earlier ops of its change but not on
      // itself.
      batch.emplace(id, NewOp{obj, &op.key, op.action});
      added.push_back(id);
    }
    // Reached only when all ops passed: a dropped change does not move its author's seq or
    // counter.
    last = AuthorState{c.seq, c.start_op + c.ops.size() - 1};
  };

  std::vector<bool> ok(ordered.size(), false);
  boost::unordered_flat_set<Hash, HashHasher> refused;
  for (size_t n = 0; n < ordered.size(); ++n) {
    const Change& c = *ordered[n];
    // Skipped without a throw, even when this change is not droppable itself.
    if (std::any_of(c.deps.begin(), c.deps.end(), [&](const Hash& d) { return refused.count(d) > 0; })) {
      refused.insert(c.hash);
      continue;
    }
    added.clear();
    try {
      check(c);
      ok[n] = true;
    } catch (const Error&) {
      if (!droppable[n]) throw;
      for (const OpId& id : added) batch.erase(id);
      refused.insert(c.hash);
    }
  }
  return ok;
}

}  // namespace qb::crdt
