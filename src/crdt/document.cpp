#include "crdt/document.hpp"

#include <algorithm>
#include <unordered_set>

#include <boost/unordered/unordered_flat_set.hpp>

#include "crdt/document_columns.hpp"

#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/text/text.hpp"

namespace qb::crdt {

namespace {

// Columns of at least this many bytes are stored compressed.
constexpr size_t kDeflateFrom = 256;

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

struct Document::Base {
  std::shared_ptr<const Lazy> saved;
  std::unique_ptr<SavedMaps> maps;  // of the document chunk the saved bytes start with
  std::vector<uint32_t> actors;     // the document's index of each of the chunk's actors
  std::vector<uint32_t> in_chunk;   // the chunk's index of each of the document's actors, or none

  OpId id_of(const DocumentChunk::Id& id) const {
    return id.counter == 0 ? OpId{0, 0} : OpId{id.counter, actors[id.actor]};
  }
  std::optional<DocumentChunk::Id> chunk_id(const OpId& id) const {
    if (id.counter == 0) return DocumentChunk::Id{};
    if (id.actor >= in_chunk.size() || in_chunk[id.actor] == UINT32_MAX) return std::nullopt;
    return DocumentChunk::Id{id.counter, in_chunk[id.actor]};
  }
  // The rows of the map `id` in the chunk, or nothing.
  std::optional<std::pair<uint32_t, uint32_t>> rows_of(const OpId& id) const {
    auto c = chunk_id(id);
    return c ? maps->rows_of(*c) : std::nullopt;
  }
  std::optional<uint32_t> made_at(const OpId& id) const {
    auto c = chunk_id(id);
    return c && id.counter != 0 ? maps->made_at(*c) : std::nullopt;
  }
};

Document::Document() {
  std::string actor(16, '\0');
  random_bytes(actor.data(), actor.size());
  self_ = intern_actor(actor);
  objects_.emplace(OpId{0, 0}, Object{});
}

Document::Document(std::vector<std::string> actors) {
  for (const auto& a : actors) intern_actor(a);
  self_ = 0;
  objects_.emplace(OpId{0, 0}, Object{});
}

Document Document::open(std::string bytes, DocumentSummary summary) {
  Document doc;
  for (const auto& a : summary.actors) doc.intern_actor(a);
  auto lazy = std::make_shared<Lazy>();
  for (uint32_t i = 0; i < summary.hashes.size(); ++i) lazy->rows.emplace(summary.hashes[i], i);
  lazy->bytes = std::move(bytes);
  lazy->summary = std::move(summary);
  doc.lazy_ = std::move(lazy);
  doc.version_ = 1;
  return doc;
}

void Document::load_all() const {
  if (!lazy_ && !base_) return;
  hold_history();
  if (base_ && take_in_all()) return;
  load_parsed();
}

bool Document::take_in_all() const {
  Document& self = const_cast<Document&>(*this);
  base_->maps->for_each_map([&](const DocumentChunk::Id& chunk_id) {
    const OpId id = base_->id_of(chunk_id);
    if (!objects_.contains(id)) take_in(id);
  });
  // The bytes of the changes the saved columns hold, from their ops now in memory: each change
  // owns its author's ops after the author's change before it, up to its own max op, numbered
  // without a gap up to it (an author's first change starts past the ops it builds on, not at 1).
  std::vector<bool> rebuilt(actors_.size(), false);  // the authors of changes without bytes
  for (const ChangeRec& rec : changes_) rebuilt[rec.actor] = rebuilt[rec.actor] || rec.bytes.empty();
  std::vector<std::vector<std::pair<uint64_t, uint32_t>>> by_actor(actors_.size());
  for (uint32_t i = 0; i < ops_.size(); ++i)
    if (rebuilt[ops_[i].id.actor]) by_actor[ops_[i].id.actor].emplace_back(ops_[i].id.counter, i);
  std::vector<uint32_t> ops;
  for (uint32_t a = 0; a < changes_by_actor_.size(); ++a) {
    if (!rebuilt[a]) continue;
    auto& mine = by_actor[a];
    std::sort(mine.begin(), mine.end());
    size_t next = 0;
    for (uint32_t row : changes_by_actor_[a]) {
      ChangeRec& rec = self.changes_[row];
      const size_t first = next;
      while (next < mine.size() && mine[next].first <= rec.max_op) ++next;
      if (!rec.bytes.empty()) continue;
      ops.clear();
      for (size_t n = first; n < next; ++n) ops.push_back(mine[n].second);
      rec.start_op = first == next ? rec.max_op + 1 : mine[first].first;
      if (first != next && rec.start_op + (next - first) - 1 != rec.max_op) return false;
      Change change = change_of(rec, ops);
      if (change.hash != rec.hash) return false;
      rec.bytes = std::move(change.bytes);
    }
  }
  self.base_.reset();
  return true;
}

void Document::load_parsed() const {
  const std::shared_ptr<const Lazy> saved = lazy_ ? lazy_ : base_->saved;
  // The same actor numbers as before, this opening's own actor first: the object ids handed out
  // stay valid.
  Document full(actors_);
  full.self_ = self_;
  full.apply_changes(parse_chunks(saved->bytes, kSavedFile));
  // The summary's change numbers are used alongside the loaded ones (a message lists changes by
  // the summary, then takes their bytes): both must be in the same order.
  bool same = full.changes_.size() == saved->summary.hashes.size() && full.queue_.empty();
  for (size_t i = 0; same && i < full.changes_.size(); ++i) same = full.changes_[i].hash == saved->summary.hashes[i];
  if (!same) fail("the saved document does not hold the history its summary names");
  full.applied_.clear();
  full.tx_from_ = 0;
  if (base_) {
    // What came since the opening, in the order it came: the changes, then the open change.
    std::string later;
    for (size_t i = saved->summary.hashes.size(); i < changes_.size(); ++i) later.append(changes_[i].bytes);
    if (!later.empty()) full.apply_changes(parse_chunks(later, kSavedFile));
    for (size_t n = tx_from_; n < applied_.size(); ++n) {
      const Op& op = ops_[applied_[n]];
      full.local_op(ObjId{op.obj.counter, op.obj.actor}, op.key, op.action, op.value);
    }
    full.queue_ = queue_;
  }
  full.version_ = version_;
  const_cast<Document&>(*this) = std::move(full);
}

void Document::hold_history() const {
  if (!lazy_) return;
  std::optional<Document> held;
  try {
    held.emplace(with_saved_columns());
  } catch (const Error&) {
    // What the columns cannot serve, the full load reads (and reports, when it is damaged).
  }
  if (!held) return load_parsed();
  const_cast<Document&>(*this) = std::move(*held);
}

Document Document::with_saved_columns() const {
  const DocumentSummary& summary = lazy_->summary;
  const std::optional<LeadingChunk> chunk = leading_document_chunk(lazy_->bytes);
  if (!chunk) fail("the saved bytes start with no document");
  auto base = std::make_shared<Base>();
  base->saved = lazy_;
  base->maps = std::make_unique<SavedMaps>(chunk->content);
  const DocumentChunk& columns = base->maps->chunk();

  Document doc(actors_);
  doc.self_ = self_;
  for (const std::string& a : columns.actors) base->actors.push_back(doc.intern_actor(a));
  base->in_chunk.assign(doc.actors_.size(), UINT32_MAX);
  for (uint32_t i = 0; i < base->actors.size(); ++i) base->in_chunk[base->actors[i]] = i;
  if (columns.changes.size() > summary.hashes.size()) fail("the saved document holds more than its summary");
  std::vector<bool> is_dep(columns.changes.size(), false);
  for (uint32_t row = 0; row < columns.changes.size(); ++row) {
    const DocumentChunk::ChangeRow& c = columns.changes[row];
    ChangeRec rec;
    rec.actor = base->actors[c.actor];
    rec.seq = c.seq;
    rec.max_op = c.max_op;
    rec.time = c.time;
    rec.message = c.message;
    rec.extra = c.extra;
    std::vector<uint32_t>& mine = doc.changes_by_actor_[rec.actor];
    if (rec.seq != mine.size() + 1 || (!mine.empty() && rec.max_op < doc.changes_[mine.back()].max_op))
      fail("the saved changes are out of order");
    if (c.deps != summary.deps[row]) fail("the saved dependencies differ from the summary's");
    for (uint32_t d : c.deps) {
      rec.deps.push_back(summary.hashes[d]);
      is_dep[d] = true;
    }
    rec.dep_rows = c.deps;
    rec.hash = summary.hashes[row];
    doc.change_index_.emplace(rec.hash, row);
    mine.push_back(row);
    doc.max_op_ = std::max(doc.max_op_, rec.max_op);
    doc.changes_.push_back(std::move(rec));
  }
  for (uint32_t row = 0; row < columns.changes.size(); ++row)
    if (!is_dep[row]) doc.heads_.push_back(doc.changes_[row].hash);
  std::sort(doc.heads_.begin(), doc.heads_.end());

  // Every map, the root included, comes out of the columns.
  doc.objects_.clear();
  doc.base_ = std::move(base);

  // The changes appended after the document chunk.
  if (chunk->size < lazy_->bytes.size())
    doc.apply_changes(parse_chunks(std::string_view(lazy_->bytes).substr(chunk->size), kSavedFile));
  bool same = doc.changes_.size() == summary.hashes.size() && doc.queue_.empty() && doc.heads_ == summary.heads;
  for (size_t i = 0; same && i < doc.changes_.size(); ++i) same = doc.changes_[i].hash == summary.hashes[i];
  if (!same) fail("the saved document does not hold the history its summary names");
  doc.applied_.clear();
  doc.tx_from_ = 0;
  doc.version_ = version_;
  return doc;
}

void Document::take_in(const OpId& id) const {
  Document& self = const_cast<Document&>(*this);
  const Base& base = *base_;
  Object& o = self.objects_[id];
  const auto rows = base.rows_of(id);
  if (!rows) return;
  const uint32_t at = static_cast<uint32_t>(ops_.size());
  std::vector<std::vector<OpId>> successors;
  successors.reserve(rows->second - rows->first);
  base.maps->read(rows->first, rows->second, [&](const SavedMaps::Row& row, const std::vector<DocumentChunk::Id>& succ) {
    Op op;
    op.id = base.id_of(row.id);
    op.obj = id;
    op.key = std::string(row.key);
    op.action = row.action;
    op.value = row.value;
    const uint32_t idx = static_cast<uint32_t>(ops_.size());
    self.op_index_.emplace(op.id, idx);
    o.at(op.key).push_back(idx);
    self.ops_.push_back(std::move(op));
    auto& mine = successors.emplace_back();
    for (const auto& s : succ) mine.push_back(base.id_of(s));
  });
  // Successors: ops of this map, or deletes that only its rows name.
  for (uint32_t n = 0; n < successors.size(); ++n) {
    const uint32_t idx = at + n;
    for (const OpId& sid : successors[n]) {
      auto later = op_index_.find(sid);
      uint32_t next;
      if (later != op_index_.end()) {
        next = later->second;
        if (!(ops_[next].obj == id) || ops_[next].key != ops_[idx].key)
          fail("the saved document does not hold the history its summary names");
      } else {
        next = static_cast<uint32_t>(ops_.size());
        Op del;
        del.id = sid;
        del.obj = id;
        del.key = ops_[idx].key;
        del.action = kDelete;
        self.op_index_.emplace(sid, next);
        self.ops_.push_back(std::move(del));
      }
      self.ops_[idx].succ.push_back(next);
      self.ops_[next].pred.push_back(ops_[idx].id);
    }
  }
  auto by_lamport = [&](const OpId& a, const OpId& b) { return lamport_less(a, b); };
  for (uint32_t i = at; i < ops_.size(); ++i)
    if (ops_[i].pred.size() > 1) std::sort(self.ops_[i].pred.begin(), self.ops_[i].pred.end(), by_lamport);
  o.for_each([&](const std::string&, KeyOps& list) {
    if (list.size() > 1)
      std::sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) { return lamport_less(ops_[a].id, ops_[b].id); });
  });
}

const DocumentSummary::Object* Document::shown(ObjId obj) const {
  for (const auto& o : lazy_->summary.objects) {
    if (o.counter != obj.counter) continue;
    if (obj.is_root() || o.actor + 1 == obj.actor) return &o;
  }
  return nullptr;
}

std::optional<DocumentSummary> Document::summarize(std::span<const std::string_view> shown) {
  if (lazy_) return lazy_->summary;
  ensure_committed();
  if (!queue_.empty()) return std::nullopt;
  DocumentSummary s;
  std::vector<uint32_t> index(actors_.size(), UINT32_MAX);
  for (uint32_t a = 0; a < actors_.size(); ++a) {
    if (changes_by_actor_[a].empty()) continue;
    index[a] = static_cast<uint32_t>(s.actors.size());
    s.actors.push_back(actors_[a]);
  }
  for (const ChangeRec& c : changes_) {
    s.hashes.push_back(c.hash);
    s.deps.push_back(c.dep_rows);
  }
  s.heads = heads_;
  s.max_op = max_op_;
  auto show = [&](ObjId obj) {
    DocumentSummary::Object o{obj.counter, obj.is_root() ? 0 : index[obj.actor], {}};
    for (std::string& key : keys(obj)) {
      Value v = *get(obj, key);
      DocumentSummary::Entry e{std::move(key), std::nullopt, std::move(v.scalar)};
      if (v.map) e.map = std::pair{v.map->counter, index[v.map->actor]};
      o.entries.push_back(std::move(e));
    }
    s.objects.push_back(std::move(o));
  };
  show(kRoot);
  for (std::string_view name : shown) {
    auto top = get(kRoot, name);
    if (!top || !top->is_map()) continue;
    show(*top->map);
    for (const std::string& key : keys(*top->map))
      if (auto inner = get(*top->map, key); inner && inner->is_map()) show(*inner->map);
  }
  return s;
}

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
  ensure_committed();
  self_ = intern_actor(actor);
}

bool Document::lamport_less(const OpId& a, const OpId& b) const {
  if (a.counter != b.counter) return a.counter < b.counter;
  return actors_[a.actor] < actors_[b.actor];
}

const Document::Object& Document::object(ObjId obj) const {
  hold_history();
  const OpId id{obj.counter, obj.actor};
  auto it = objects_.find(id);
  if (it == objects_.end() && base_ && has_object(id)) {
    take_in(id);
    it = objects_.find(id);
  }
  if (it == objects_.end()) fail("object not found");
  return it->second;
}

bool Document::has_object(const OpId& id) const {
  return id.counter == 0 || objects_.contains(id) || (base_ && base_->made_at(id));
}

std::vector<uint32_t> Document::visible(const Object& o, std::string_view key) const {
  std::vector<uint32_t> out;
  const KeyOps* list = o.find(key);
  if (!list) return out;
  for (uint32_t i : *list)
    if (ops_[i].succ.empty()) out.push_back(i);
  return out;
}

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
      auto e = std::lower_bound(o->entries.begin(), o->entries.end(), key,
                                [](const DocumentSummary::Entry& x, std::string_view k) { return x.key < k; });
      if (e == o->entries.end() || e->key != key) return std::nullopt;
      Value v;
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

std::vector<Value> Document::get_all(ObjId obj, std::string_view key) const {
  std::vector<Value> out;
  for (uint32_t i : visible(object(obj), key)) out.push_back(value_of(i));
  return out;
}

Document::KeyOps* Document::Object::find(std::string_view key) {
  return const_cast<KeyOps*>(std::as_const(*this).find(key));
}

const Document::KeyOps* Document::Object::find(std::string_view key) const {
  if (!hashed_.empty()) {
    auto it = hashed_.find(key);
    return it == hashed_.end() ? nullptr : &it->second;
  }
  for (const auto& [k, list] : listed_)
    if (k == key) return &list;
  return nullptr;
}

Document::KeyOps& Document::Object::at(std::string_view key) {
  if (KeyOps* list = find(key)) return *list;
  if (hashed_.empty() && listed_.size() < kListedKeys) return listed_.emplace_back(std::string(key), KeyOps{}).second;
  if (hashed_.empty()) {
    hashed_.reserve(kListedKeys * 2);
    for (auto& [k, list] : listed_) hashed_.emplace(std::move(k), std::move(list));
    listed_ = {};
  }
  return hashed_.try_emplace(std::string(key)).first->second;
}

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
    if (op.action == kMakeMap) objects_.emplace(op.id, Object{});
  }
  if (op.id.counter > max_op_) max_op_ = op.id.counter;
  ops_.push_back(std::move(op));
}

void Document::local_op(ObjId obj, std::string_view key, uint8_t action, Scalar value) {
  const Object& o = object(obj);
  // What the format cannot hold would make the saved document unreadable.
  if (!is_utf8(key)) fail("a key must be valid UTF-8");
  if (auto* s = std::get_if<std::string>(&value); s && !is_utf8(*s))
    fail("a string value must be valid UTF-8");
  if (auto* u = std::get_if<UnknownScalar>(&value); u && (u->code < 10 || u->code > 15))
    fail("invalid value type {}", u->code);
  auto vis = visible(o, key);
  if (action == kDelete && vis.empty()) return;
  if (max_op_ >= kMaxCounter) fail("no op counters left in this document");
  Op op;
  op.id = OpId{max_op_ + 1, self_};
  op.obj = OpId{obj.counter, obj.actor};
  op.key = std::string(key);
  op.action = action;
  op.value = std::move(value);
  for (uint32_t i : vis) op.pred.push_back(ops_[i].id);
  insert_op(std::move(op));
}

void Document::put(ObjId obj, std::string_view key, Scalar value) {
  local_op(obj, key, kSet, std::move(value));
}

ObjId Document::put_map(ObjId obj, std::string_view key) {
  local_op(obj, key, kMakeMap, {});
  return ObjId{max_op_, self_};
}

void Document::remove(ObjId obj, std::string_view key) { local_op(obj, key, kDelete, {}); }

std::optional<Hash> Document::commit(std::optional<int64_t> time, std::optional<std::string> message) {
  if (pending_ops() == 0) return std::nullopt;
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
  heads_ = {rec.hash};
  Hash h = rec.hash;
  changes_.push_back(std::move(rec));
  tx_from_ = applied_.size();
  ++version_;
  return h;
}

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
    if (std::all_of(succ.begin(), succ.end(), since)) return value_of(*i);
  }
  return std::nullopt;
}

std::optional<std::pair<ObjId, std::string>> Document::place_of(ObjId obj) const {
  if (obj.is_root()) return std::nullopt;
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
  for (const Hash& h : missing)
    if (!in_queue.count(h)) out.push_back(h);
  std::sort(out.begin(), out.end());
  return out;
}

void Document::apply_chunks(std::string_view bytes) { apply_changes(parse_chunks(bytes)); }

std::vector<bool> Document::validate(const std::vector<const Change*>& ordered,
                                     const std::vector<bool>& droppable) {
  struct NewOp {
    OpId obj;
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
        if (paction == kDelete || !(pobj == obj) || *pkey != op.key) fail("invalid predecessor");
      }
      batch.emplace(id, NewOp{obj, &op.key, op.action});
      added.push_back(id);
    }
    last = AuthorState{c.seq, c.start_op + c.ops.size() - 1};
  };

  std::vector<bool> ok(ordered.size(), false);
  boost::unordered_flat_set<Hash, HashHasher> refused;
  for (size_t n = 0; n < ordered.size(); ++n) {
    const Change& c = *ordered[n];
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

Document Document::load(std::string_view bytes) {
  Document doc;
  doc.apply_changes(parse_chunks(bytes, kSavedFile));
  doc.applied_.clear();
  doc.tx_from_ = 0;
  return doc;
}

std::string Document::save() {
  if (lazy_) return lazy_->bytes;
  load_all();
  ensure_committed();
  // Actor table: every author, sorted by bytes (ops only name authors' op ids).
  std::vector<uint32_t> used;
  for (uint32_t a = 0; a < actors_.size(); ++a)
    if (!changes_by_actor_[a].empty()) used.push_back(a);
  std::sort(used.begin(), used.end(), [&](uint32_t a, uint32_t b) { return actors_[a] < actors_[b]; });
  std::vector<uint32_t> sorted_index(actors_.size(), 0);
  for (uint32_t i = 0; i < used.size(); ++i) sorted_index[used[i]] = i;

  std::string content;
  put_uleb(content, used.size());
  for (uint32_t a : used) put_bytes(content, actors_[a]);
  put_uleb(content, heads_.size());
  for (const Hash& h : heads_) content.append(reinterpret_cast<const char*>(h.data()), 32);

  std::vector<std::pair<uint32_t, std::string>> ccols;
  {
    RleEncoder<uint64_t> actor, dgroup, emeta;
    DeltaEncoder seq, maxop, time, dindex;
    RleEncoder<std::string> message;
    std::string eraw;
    for (const ChangeRec& c : changes_) {
      actor.append(sorted_index[c.actor]);
      seq.append(static_cast<int64_t>(c.seq));
      maxop.append(static_cast<int64_t>(c.max_op));
      time.append(c.time);
      if (c.message.empty()) {
        message.append_null();
      } else {
        message.append(c.message);
      }
      dgroup.append(c.dep_rows.size());
      for (uint32_t d : c.dep_rows) dindex.append(d);
      emeta.append((uint64_t{c.extra.size()} << 4) | 7);
      eraw.append(c.extra);
    }
    ccols.emplace_back(detail::kChActor, actor.finish());
    ccols.emplace_back(detail::kChSeq, seq.finish());
    ccols.emplace_back(detail::kChMaxOp, maxop.finish());
    ccols.emplace_back(detail::kChTime, time.finish());
    ccols.emplace_back(detail::kChMessage, message.finish());
    ccols.emplace_back(detail::kChDepsGroup, dgroup.finish());
    ccols.emplace_back(detail::kChDepsIndex, dindex.finish());
    ccols.emplace_back(detail::kChExtraMeta, emeta.finish());
    ccols.emplace_back(detail::kChExtraRaw, std::move(eraw));
  }

  std::vector<std::pair<uint32_t, std::string>> ocols;
  {
    std::vector<std::pair<OpId, const Object*>> objs;
    objs.reserve(objects_.size());
    for (const auto& [id, o] : objects_)
      if (id.counter != 0) objs.emplace_back(id, &o);
    std::sort(objs.begin(), objs.end(), [&](const auto& a, const auto& b) { return lamport_less(a.first, b.first); });
    objs.insert(objs.begin(), {OpId{0, 0}, &objects_.at(OpId{0, 0})});

    RleEncoder<uint64_t> obj_actor, obj_ctr, id_actor, action, meta, sgroup, sactor;
    RleEncoder<std::string> key;
    DeltaEncoder id_ctr, sctr;
    BoolEncoder insert;
    std::string raw;
    std::vector<OpId> succ;
    for (const auto& [oid, obj] : objs) {
      const Object& o = *obj;
      for (const auto& [name, list] : o.in_order()) {
        const std::string& k = *name;
        for (uint32_t i : *list) {
          const Op& op = ops_[i];
          if (oid.counter == 0) {
            obj_actor.append_null();
            obj_ctr.append_null();
          } else {
            obj_actor.append(sorted_index[oid.actor]);
            obj_ctr.append(oid.counter);
          }
          key.append(k);
          id_actor.append(sorted_index[op.id.actor]);
          id_ctr.append(static_cast<int64_t>(op.id.counter));
          insert.append(false);
          action.append(op.action);
          meta.append(encode_scalar(op.value, raw));
          succ.clear();
          for (uint32_t s : op.succ) succ.push_back(ops_[s].id);
          std::sort(succ.begin(), succ.end(), [&](const OpId& a, const OpId& b) { return lamport_less(a, b); });
          sgroup.append(succ.size());
          for (const OpId& s : succ) {
            sactor.append(sorted_index[s.actor]);
            sctr.append(static_cast<int64_t>(s.counter));
          }
        }
      }
    }
    ocols.emplace_back(detail::kObjActor, obj_actor.finish());
    ocols.emplace_back(detail::kObjCtr, obj_ctr.finish());
    ocols.emplace_back(detail::kKeyStr, key.finish());
    ocols.emplace_back(detail::kIdActor, id_actor.finish());
    ocols.emplace_back(detail::kIdCtr, id_ctr.finish());
    ocols.emplace_back(detail::kInsert, insert.finish());
    ocols.emplace_back(detail::kAction, action.finish());
    ocols.emplace_back(detail::kValMeta, meta.finish());
    ocols.emplace_back(detail::kValRaw, std::move(raw));
    ocols.emplace_back(detail::kSuccGroup, sgroup.finish());
    ocols.emplace_back(detail::kSuccActor, sactor.finish());
    ocols.emplace_back(detail::kSuccCtr, sctr.finish());
  }
  std::string cmeta, cdata, ometa, odata;
  detail::write_columns(cmeta, cdata, ccols, kDeflateFrom);
  detail::write_columns(ometa, odata, ocols, kDeflateFrom);
  content.append(cmeta);
  content.append(ometa);
  content.append(cdata);
  content.append(odata);
  for (const Hash& h : heads_) put_uleb(content, change_index_.at(h));

  std::string out = make_chunk(kChunkDocument, content);
  for (const Change& c : queue_) out.append(c.bytes);
  return out;
}

}  // namespace qb::crdt
