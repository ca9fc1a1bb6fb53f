/*
 * Holds the document's ops in one growing vector, ops_, and refers to them elsewhere by index: key
 * lists, succ links and applied_ all store these indexes. An edit passes through local_op, which
 * checks it and gives it an id, to insert_op, which links it to the ops it replaces; commit then
 * encodes the ops applied since tx_from_ as one change. Reads walk a key's list from the greatest
 * op down and take the first with an empty succ. Where a summary is still held in lazy_, several
 * queries answer from it, and those that need ops go through hold_history and object, which brings
 * a map into memory on first use.
 */
#include "crdt/document.hpp"

#include <algorithm>

#include <boost/unordered/unordered_flat_set.hpp>

#include "crdt/document_base.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/text/text.hpp"

namespace qb::crdt {

Document::Document() {
  std::string actor(16, '\0');
  random_bytes(actor.data(), actor.size());
  self_ = intern_actor(actor);
  objects_.emplace(OpId{0, 0}, Object{});
}

// Needs at least one actor, because the first becomes self_ and actor() reads that entry. A
// repeated name keeps its first index, so table indexes match the given positions only when the
// names are distinct.
Document::Document(std::vector<std::string> actors) {
  for (const auto& a : actors) intern_actor(a);
  self_ = 0;
  objects_.emplace(OpId{0, 0}, Object{});
}

// Returns the existing index for a known actor. For a new one it grows actors_, actor_index_ and
// changes_by_actor_ together: the same index addresses all of them, so they must stay in step.
uint32_t Document::intern_actor(std::string_view actor) {
  auto it = actor_index_.find(std::string(actor));
  if (it != actor_index_.end()) return it->second;
  uint32_t i = static_cast<uint32_t>(actors_.size());
  actors_.emplace_back(actor);
  actor_index_.emplace(std::string(actor), i);
  changes_by_actor_.emplace_back();
  return i;
}

void Document::set_actor(std::string_view actor) {
  if (actor.empty()) fail("an actor must not be empty");
  // commit credits every pending op to self_, and those ops already carry the old actor in their
  // ids, so the open change has to be closed before self_ moves.
  ensure_committed();
  self_ = intern_actor(actor);
}

// Equal counters are decided by the actor's bytes, not its index: indexes depend on the order in
// which this document met the actors, while the bytes compare alike in every replica. So 5 by "a"
// comes before 5 by "b", even if "b" has the lower index.
bool Document::lamport_less(const OpId& a, const OpId& b) const {
  if (a.counter != b.counter) return a.counter < b.counter;
  return actors_[a.actor] < actors_[b.actor];
}

const Document::Object& Document::object(ObjId obj) const {
  hold_history();
  const OpId id{obj.counter, obj.actor};
  auto it = objects_.find(id);
  if (it == objects_.end() && base_ && has_object(id)) {
    // take_in adds the map to objects_, so the earlier iterator is no use and the lookup is
    // repeated.
    take_in(id);
    it = objects_.find(id);
  }
  if (it == objects_.end()) fail("object not found");
  return it->second;
}

bool Document::has_object(const OpId& id) const {
  return id.counter == 0 || objects_.contains(id) || (base_ && base_->made_at(id));
}

// Returns the ops at the key that nothing has replaced, in the order of the key list. More than
// one means concurrent writes; a missing key gives an empty result.
std::vector<uint32_t> Document::visible(const Object& o, std::string_view key) const {
  std::vector<uint32_t> out;
  const KeyOps* list = o.find(key);
  if (!list) return out;
  for (uint32_t i : *list)
    if (ops_[i].succ.empty()) out.push_back(i);
  return out;
}

// Expects a set or map op, which is what key lists hold. A map is identified by the id of the op
// that made it.
Value Document::value_of(uint32_t i) const {
  const Op& op = ops_[i];
  Value v;
  if (op.action == kMakeMap) {
    v.map = ObjId{op.id.counter, op.id.actor};
  } else {
    v.scalar = op.value;
  }
  return v;
}

std::optional<Value> Document::get(ObjId obj, std::string_view key) const {
  if (lazy_) {
    if (const auto* o = shown(obj)) {
      // The summary keeps its entries in byte order of the keys, which this binary search relies
      // on.
      auto e = std::lower_bound(o->entries.begin(), o->entries.end(), key,
                                [](const DocumentSummary::Entry& x, std::string_view k) { return x.key < k; });
      if (e == o->entries.end() || e->key != key) return std::nullopt;
      Value v;
      // Actor indexes in the summary are one lower than in this document's table, so the summary's
      // actor 0 is index 1 here.
      if (e->map) v.map = ObjId{e->map->first, e->map->second + 1};
      else v.scalar = e->scalar;
      return v;
    }
  }
  // The winner is the greatest live op; live ops are usually the latest, so look from the end.
  const KeyOps* list = object(obj).find(key);
  if (!list) return std::nullopt;
  for (auto i = list->rbegin(); i != list->rend(); ++i)
    if (ops_[*i].succ.empty()) return value_of(*i);
  return std::nullopt;
}

// The values follow the key list's ascending Lamport order, so with several the last one is what
// get returns.
std::vector<Value> Document::get_all(ObjId obj, std::string_view key) const {
  std::vector<Value> out;
  for (uint32_t i : visible(object(obj), key)) out.push_back(value_of(i));
  return out;
}

Document::KeyOps* Document::Object::find(std::string_view key) {
  return const_cast<KeyOps*>(std::as_const(*this).find(key));
}

const Document::KeyOps* Document::Object::find(std::string_view key) const {
  // A map's keys are in one container at a time: once hashed_ has entries, listed_ is empty and
  // need not be searched.
  if (!hashed_.empty()) {
    auto it = hashed_.find(key);
    return it == hashed_.end() ? nullptr : &it->second;
  }
  for (const auto& [k, list] : listed_)
    if (k == key) return &list;
  return nullptr;
}

// The returned reference holds until another key is added, since either container may then move
// its elements.
Document::KeyOps& Document::Object::at(std::string_view key) {
  if (KeyOps* list = find(key)) return *list;
  if (hashed_.empty() && listed_.size() < kListedKeys) return listed_.emplace_back(std::string(key), KeyOps{}).second;
  // The seventeenth distinct key gets here: the 16 listed ones move to hashed_ and listed_ is
  // emptied, which keeps find's choice of container right.
  if (hashed_.empty()) {
    hashed_.reserve(kListedKeys * 2);
    for (auto& [k, list] : listed_) hashed_.emplace(std::move(k), std::move(list));
    listed_ = {};
  }
  return hashed_.try_emplace(std::string(key)).first->second;
}

// The pointers lead into this object, so they are good only until a key is added.
std::vector<std::pair<const std::string*, const Document::KeyOps*>> Document::Object::in_order() const {
  std::vector<std::pair<const std::string*, const KeyOps*>> out;
  out.reserve(listed_.size() + hashed_.size());
  for_each([&](const std::string& key, const KeyOps& list) { out.emplace_back(&key, &list); });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return out;
}

std::vector<std::string> Document::keys(ObjId obj) const {
  std::vector<std::string> out;
  if (lazy_) {
    if (const auto* o = shown(obj)) {
      for (const auto& e : o->entries) out.push_back(e.key);
      return out;
    }
  }
  object(obj).for_each([&](const std::string& key, const KeyOps& list) {
    // Live ops are usually the latest, so look from the end.
    if (std::any_of(list.rbegin(), list.rend(), [&](uint32_t i) { return ops_[i].succ.empty(); }))
      out.push_back(key);
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::string Document::obj_text(ObjId obj) const {
  if (obj.is_root()) return "_root";
  return std::to_string(obj.counter) + "@" + to_hex(actors_.at(obj.actor));
}

// Expects every op in pred, and the map op.obj, to be in memory already. A delete joins no key
// list: it takes effect through the succ entries it adds to the ops it replaces.
void Document::insert_op(Op op) {
  uint32_t idx = static_cast<uint32_t>(ops_.size());
  for (const OpId& p : op.pred) ops_[op_index_.at(p)].succ.push_back(idx);
  op_index_.emplace(op.id, idx);
  applied_.push_back(idx);
  if (op.action != kDelete) {
    auto& list = objects_.at(op.obj).at(op.key);
    // An op usually comes after those at its key. Otherwise apply_changes sorts the list once
    // the batch is in: sorting at each insertion makes many concurrent ops at one key cost
    // quadratic time. (Local ops have the greatest counter.)
    if (!list.empty() && lamport_less(op.id, ops_[list.back()].id)) unsorted_.push_back(idx);
    list.push_back(idx);
    // Adding to objects_ may move its elements and leave `list` dangling, so the op is put in its
    // key list first.
    if (op.action == kMakeMap) objects_.emplace(op.id, Object{});
  }
  if (op.id.counter > max_op_) max_op_ = op.id.counter;
  ops_.push_back(std::move(op));
}

// All checks come before insert_op, so a refused edit adds no op.
void Document::local_op(ObjId obj, std::string_view key, uint8_t action, Scalar value) {
  const Object& o = object(obj);
  // What the format cannot hold would make the saved document unreadable.
  if (!is_utf8(key)) fail("a key must be valid UTF-8");
  if (auto* s = std::get_if<std::string>(&value); s && !is_utf8(*s))
    fail("a string value must be valid UTF-8");
  if (auto* u = std::get_if<UnknownScalar>(&value); u && (u->code < 10 || u->code > 15))
    fail("invalid value type {}", u->code);
  auto vis = visible(o, key);
  // Deleting what is not there records no op, so it leaves nothing to commit.
  if (action == kDelete && vis.empty()) return;
  // The new op counts above both the history and the raised clock: with max_op_ 7 and clock_ 20 it
  // gets 21, and the next one 22.
  const uint64_t last = std::max(max_op_, clock_);
  if (last >= kMaxCounter) fail("no op counters left in this document");
  Op op;
  op.id = OpId{last + 1, self_};
  op.obj = OpId{obj.counter, obj.actor};
  op.key = std::string(key);
  op.action = action;
  op.value = std::move(value);
  // The new op replaces every live op at the key, not just the winner, so a local write also
  // settles concurrent values.
  for (uint32_t i : vis) op.pred.push_back(ops_[i].id);
  insert_op(std::move(op));
}

void Document::put(ObjId obj, std::string_view key, Scalar value) {
  local_op(obj, key, kSet, std::move(value));
}

ObjId Document::put_map(ObjId obj, std::string_view key) {
  local_op(obj, key, kMakeMap, {});
  // insert_op has just raised max_op_ to the new op's counter, so this is the id of the map
  // created.
  return ObjId{max_op_, self_};
}

void Document::remove(ObjId obj, std::string_view key) { local_op(obj, key, kDelete, {}); }

uint64_t Document::max_op() const { return lazy_ ? lazy_->summary.max_op : max_op_; }

void Document::raise_clock(uint64_t counter) {
  // A change records its first counter and its ops in order, so their counters must run without a
  // gap. Raising the clock inside an open change would make one.
  ensure_committed();
  clock_ = std::max(clock_, counter);
}

std::optional<uint32_t> Document::shown_op(ObjId obj, std::string_view key) const {
  hold_history();
  // Asked first because object() throws for an unknown map, whereas here that means no value.
  if (!has_object(OpId{obj.counter, obj.actor})) return std::nullopt;
  const KeyOps* list = object(obj).find(key);
  if (!list) return std::nullopt;
  for (auto i = list->rbegin(); i != list->rend(); ++i)
    if (ops_[*i].succ.empty()) return *i;
  return std::nullopt;
}

std::optional<Hash> Document::change_shown(ObjId obj, std::string_view key) const {
  const std::optional<uint32_t> shown = shown_op(obj, key);
  if (!shown) return std::nullopt;
  const OpId id = ops_[*shown].id;
  // An author's changes hold ascending ranges of its counters: the first that reaches this one.
  const std::vector<uint32_t>& mine = changes_by_actor_[id.actor];
  // With changes of this author ending at counters 3, 8 and 12, an op with counter 5 belongs to
  // the second, the first whose max_op is not below 5.
  auto at = std::lower_bound(mine.begin(), mine.end(), id.counter,
                             [&](uint32_t row, uint64_t counter) { return changes_[row].max_op < counter; });
  if (at == mine.end()) return std::nullopt;
  return changes_[*at].hash;
}

void Document::put_over(ObjId obj, std::string_view key, Scalar value, std::string_view actor) {
  ensure_committed();
  const std::optional<uint32_t> shown = shown_op(obj, key);
  if (!shown) fail("nothing to put over at {}", key);
  if (actor_index_.contains(std::string(actor))) fail("the actor of a change put over a value must be new");
  const OpId over = ops_[*shown].id;
  Change c;
  c.actors.push_back(std::string(actor));
  // Turns an index into actors_ into a place in c.actors, adding the name if needed. Place 0 is
  // the author, which is new to the document and cannot match, so the search starts after it.
  auto local = [&](uint32_t a) -> uint32_t {
    const std::string& name = actors_[a];
    auto it = std::find(c.actors.begin() + 1, c.actors.end(), name);
    if (it != c.actors.end()) return static_cast<uint32_t>(it - c.actors.begin());
    c.actors.push_back(name);
    return static_cast<uint32_t>(c.actors.size() - 1);
  };
  ChangeOp op;
  op.key = std::string(key);
  op.action = kSet;
  op.value = std::move(value);
  // The author first, then the others sorted: two at most here, put in order before use.
  std::vector<uint32_t> others;
  if (obj.counter != 0) others.push_back(obj.actor);
  others.push_back(over.actor);
  std::sort(others.begin(), others.end(), [&](uint32_t a, uint32_t b) { return actors_[a] < actors_[b]; });
  // Fills the actor table in sorted order before any reference is made. When the map and the shown
  // op have the same actor, local finds the name the second time and adds it once.
  for (uint32_t a : others) local(a);
  if (obj.counter != 0) op.obj = OpRef{obj.counter, local(obj.actor)};
  op.pred.push_back(OpRef{over.counter, local(over.actor)});
  c.seq = 1;
  // Over a shown op with counter 7 the new op gets 8, even if the history already reaches 20. A
  // concurrent op at 20 therefore still wins.
  c.start_op = over.counter + 1;
  c.deps = heads();
  c.ops.push_back(std::move(op));
  encode_change(c);
  std::vector<Change> one;
  one.push_back(std::move(c));
  apply_changes(std::move(one));
}

std::optional<Hash> Document::commit(std::optional<int64_t> time, std::optional<std::string> message) {
  if (pending_ops() == 0) return std::nullopt;
  // Checked before anything is modified, so a bad message leaves the open change as it was.
  if (message && !is_utf8(*message)) fail("a change message must be valid UTF-8");
  ChangeRec rec;
  rec.actor = self_;
  rec.seq = changes_by_actor_[self_].size() + 1;
  rec.start_op = ops_[applied_[tx_from_]].id.counter;
  rec.max_op = ops_[applied_.back()].id.counter;
  rec.time = time.value_or(0);
  rec.message = message.value_or("");
  rec.deps = heads_;
  for (const Hash& h : rec.deps) rec.dep_rows.push_back(change_index_.at(h));
  Change c = change_of(rec, std::span(applied_).subspan(tx_from_));
  rec.bytes = std::move(c.bytes);
  rec.hash = c.hash;

  uint32_t row = static_cast<uint32_t>(changes_.size());
  change_index_.emplace(rec.hash, row);
  changes_by_actor_[self_].push_back(row);
  // The new change depends on every former head, so it alone remains as head.
  heads_ = {rec.hash};
  Hash h = rec.hash;
  changes_.push_back(std::move(rec));
  // The open change now starts at the end of applied_, which makes it empty.
  tx_from_ = applied_.size();
  ++version_;
  return h;
}

// Rewrites ops from this document's actor indexes to the change's own table: the author at 0, then
// the others that are named, sorted by bytes. Op ids are not copied, so `ops` must be in counter
// order, starting at rec.start_op. encode_change then fills in the bytes and hash that commit
// takes.
Change Document::change_of(const ChangeRec& rec, std::span<const uint32_t> ops) const {
  Change c;
  c.seq = rec.seq;
  c.start_op = rec.start_op;
  c.time = rec.time;
  c.message = rec.message;
  c.deps = rec.deps;
  c.extra = rec.extra;
  const uint32_t author = rec.actor;
  std::vector<uint32_t> others;
  for (uint32_t i : ops) {
    const Op& op = ops_[i];
    if (op.obj.counter != 0 && op.obj.actor != author) others.push_back(op.obj.actor);
    for (const OpId& p : op.pred)
      if (p.actor != author) others.push_back(p.actor);
  }
  std::sort(others.begin(), others.end(),
            [&](uint32_t a, uint32_t b) { return actors_[a] < actors_[b]; });
  // Each name has one index, so after the sort by name equal indexes are neighbours and unique
  // removes every repeat.
  others.erase(std::unique(others.begin(), others.end()), others.end());
  c.actors.push_back(actors_[author]);
  for (uint32_t a : others) c.actors.push_back(actors_[a]);
  auto local = [&](uint32_t a) -> uint32_t {
    if (a == author) return 0;
    return static_cast<uint32_t>(std::find(others.begin(), others.end(), a) - others.begin()) + 1;
  };
  c.ops.reserve(ops.size());
  for (uint32_t i : ops) {
    const Op& op = ops_[i];
    ChangeOp co;
    if (op.obj.counter != 0) co.obj = OpRef{op.obj.counter, local(op.obj.actor)};
    co.key = op.key;
    co.action = op.action;
    co.value = op.value;
    for (const OpId& p : op.pred) co.pred.push_back(OpRef{p.counter, local(p.actor)});
    c.ops.push_back(std::move(co));
  }
  encode_change(c);
  return c;
}

std::vector<Hash> Document::heads() const { return lazy_ ? lazy_->summary.heads : heads_; }

// Counts the ops of the open change too, so a position may fall inside it.
Document::Position Document::position() const { return Position{applied_.size()}; }

std::vector<std::pair<ObjId, std::string_view>> Document::ops_after(Position p) const {
  std::vector<std::pair<ObjId, std::string_view>> out;
  for (size_t n = p.ops; n < applied_.size(); ++n) {
    const Op& op = ops_[applied_[n]];
    out.emplace_back(ObjId{op.obj.counter, op.obj.actor}, op.key);
  }
  return out;
}

std::optional<Value> Document::get_before(ObjId obj, std::string_view key, Position p) const {
  if (p.ops >= applied_.size()) return get(obj, key);
  // Each op applied or committed takes the next index of ops_ (the maps of saved bytes are taken
  // in beside them, never into applied_): applied_ ascends, and an op came after `p` when it is
  // in its tail.
  const auto tail = std::span(applied_).subspan(p.ops);
  auto since = [&](uint32_t i) { return std::binary_search(tail.begin(), tail.end(), i); };
  if (!has_object(OpId{obj.counter, obj.actor})) return std::nullopt;
  const KeyOps* list = object(obj).find(key);
  if (!list) return std::nullopt;
  // The winner then: the greatest op of that time that nothing of that time had replaced.
  for (auto i = list->rbegin(); i != list->rend(); ++i) {
    if (since(*i)) continue;
    const auto& succ = ops_[*i].succ;
    // With applied_ {10, 11, 12} and p.ops 1, the tail is {11, 12}. Op 10 replaced by 12 still
    // stood at `p` and is returned; had its succ held an op outside the tail, it was already
    // replaced then. An empty succ passes as well.
    if (std::all_of(succ.begin(), succ.end(), since)) return value_of(*i);
  }
  return std::nullopt;
}

bool Document::ever_held(ObjId obj, std::string_view key, std::optional<Position> at) const {
  if (!has_object(OpId{obj.counter, obj.actor})) return false;
  const KeyOps* list = object(obj).find(key);
  // Replaced ops stay in the key list and deletes are not put there, so a non-empty list proves
  // that a value was once set.
  if (!list || list->empty()) return false;
  if (!at || at->ops >= applied_.size()) return true;
  // As get_before: an op came after `at` when it is in the tail of applied_.
  const auto tail = std::span(applied_).subspan(at->ops);
  return std::any_of(list->begin(), list->end(), [&](uint32_t i) { return !std::binary_search(tail.begin(), tail.end(), i); });
}

std::optional<std::pair<ObjId, std::string>> Document::place_of(ObjId obj) const {
  if (obj.is_root()) return std::nullopt;
  // op_index_ and base_ are read directly below, without object() to bring the history in first.
  hold_history();
  const OpId id{obj.counter, obj.actor};
  if (auto it = op_index_.find(id); it != op_index_.end()) {
    const Op& op = ops_[it->second];
    if (op.action != kMakeMap) return std::nullopt;
    return std::pair{ObjId{op.obj.counter, op.obj.actor}, op.key};
  }
  // A map of the saved columns whose parent is not in memory: the columns name the place.
  if (!base_) return std::nullopt;
  const auto made = base_->made_at(id);
  if (!made) return std::nullopt;
  std::optional<std::pair<ObjId, std::string>> place;
  // Reads the single row of this map; the parent and key are copied out because the row is handed
  // over only inside the callback.
  base_->maps->read(*made, *made + 1, [&](const SavedMaps::Row& row, const std::vector<DocumentChunk::Id>&) {
    const OpId parent = base_->id_of(row.obj);
    place.emplace(ObjId{parent.counter, parent.actor}, std::string(row.key));
  });
  return place;
}

std::optional<size_t> Document::change_index(const Hash& h) const {
  if (lazy_) {
    auto row = lazy_->rows.find(h);
    if (row == lazy_->rows.end()) return std::nullopt;
    return row->second;
  }
  auto it = change_index_.find(h);
  if (it == change_index_.end()) return std::nullopt;
  return it->second;
}

// Walks the dependencies with its own stack, so a long history does not deepen the call stack. A
// change is marked when pushed, so it is pushed once however many changes depend on it.
std::vector<bool> Document::ancestors(const std::vector<Hash>& hashes) const {
  std::vector<bool> mark(change_count(), false);
  std::vector<uint32_t> stack;
  for (const Hash& h : hashes) {
    auto i = change_index(h);
    if (i && !mark[*i]) {
      mark[*i] = true;
      stack.push_back(static_cast<uint32_t>(*i));
    }
  }
  while (!stack.empty()) {
    uint32_t i = stack.back();
    stack.pop_back();
    for (uint32_t d : change_deps(i)) {
      if (!mark[d]) {
        mark[d] = true;
        stack.push_back(d);
      }
    }
  }
  return mark;
}

std::vector<Hash> Document::missing_deps(const std::vector<Hash>& heads) const {
  if (lazy_) {
    // An opened document has no queue.
    std::vector<Hash> out;
    for (const Hash& h : heads)
      if (!lazy_->rows.count(h)) out.push_back(h);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  boost::unordered_flat_set<Hash, HashHasher> in_queue, missing;
  for (const Change& c : queue_) in_queue.insert(c.hash);
  for (const Change& c : queue_)
    for (const Hash& d : c.deps)
      if (!change_index_.count(d)) missing.insert(d);
  for (const Hash& h : heads)
    if (!change_index_.count(h)) missing.insert(h);
  std::vector<Hash> out;
  // A dependency that itself waits in the queue is not missing. With B (needing A) and C (needing
  // B) queued and A unknown, `missing` holds A and B, and only A is reported.
  for (const Hash& h : missing)
    if (!in_queue.count(h)) out.push_back(h);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qb::crdt
