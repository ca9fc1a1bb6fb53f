// Opening saved bytes: the summary first, the maps taken in from the saved chunk as they are
// read, the whole history only when something needs it.
#include "crdt/document.hpp"

#include <algorithm>

#include "crdt/document_base.hpp"
#include "platform/error.hpp"

namespace qb::crdt {

// None of the bytes are read here, so bytes that disagree with the summary go unnoticed until
// with_saved_columns or load_parsed compares the hashes. The summary is moved into the Lazy last,
// since its actors and hashes are read first.
Document Document::open(std::string bytes, DocumentSummary summary) {
  Document doc;
  // Interned in the summary's order behind the document's own actor, so summary actor i becomes
  // document actor i + 1; shown() counts on that offset.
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

// Returns false when a rebuilt change does not match its record; load_all then parses the saved
// bytes instead, so records half filled in here do no harm.
bool Document::take_in_all() const {
  Document& self = const_cast<Document&>(*this);
  base_->maps->for_each_map([&](const DocumentChunk::Id& chunk_id) {
    const OpId id = base_->id_of(chunk_id);
    // A map already in objects_ must be skipped: take_in appends rows without looking for earlier
    // copies, so a second call would double every op.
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
    // A change that has its bytes still moves `next` past its ops; otherwise they would be counted
    // into the author's next change.
    for (uint32_t row : changes_by_actor_[a]) {
      ChangeRec& rec = self.changes_[row];
      const size_t first = next;
      while (next < mine.size() && mine[next].first <= rec.max_op) ++next;
      if (!rec.bytes.empty()) continue;
      ops.clear();
      for (size_t n = first; n < next; ++n) ops.push_back(mine[n].second);
      rec.start_op = first == next ? rec.max_op + 1 : mine[first].first;
      // With ops 7, 8 and 9 and a max op of 9, start_op is 7 and 7 + 3 - 1 = 9 passes; were 8
      // absent, 7 + 2 - 1 = 8 gives the gap away. A change without ops starts at max_op + 1.
      if (first != next && rec.start_op + (next - first) - 1 != rec.max_op) return false;
      Change change = change_of(rec, ops);
      // An equal hash shows that the rebuilt bytes are the ones the author's change was hashed
      // from.
      if (change.hash != rec.hash) return false;
      rec.bytes = std::move(change.bytes);
    }
  }
  // Dropped only on success, because load_parsed finds the saved bytes through base_ when this
  // returns false.
  self.base_.reset();
  return true;
}

// Builds a second document from the saved bytes and replaces this one at the very end, so a throw
// on the way leaves this document as it was.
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
  // Saved ops do not count as applied since the opening. This must come before the replay below,
  // whose ops do count.
  full.applied_.clear();
  full.tx_from_ = 0;
  if (base_) {
    // What came since the opening, in the order it came: the changes, then the open change.
    std::string later;
    for (size_t i = saved->summary.hashes.size(); i < changes_.size(); ++i) later.append(changes_[i].bytes);
    if (!later.empty()) full.apply_changes(parse_chunks(later, kSavedFile));
    // applied_ from tx_from_ on lists the ops of the open change, which has no bytes yet, so they
    // are made again one by one.
    for (size_t n = tx_from_; n < applied_.size(); ++n) {
      const Op& op = ops_[applied_[n]];
      full.local_op(ObjId{op.obj.counter, op.obj.actor}, op.key, op.action, op.value);
    }
    full.queue_ = queue_;
  }
  full.version_ = version_;
  const_cast<Document&>(*this) = std::move(full);
}

// Afterwards lazy_ is empty: either the change records are in memory with base_ serving the maps,
// or everything was parsed. The new document is built aside, so a failure halfway leaves lazy_
// intact for load_parsed.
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

// Gives a document with every change record but no ops from the document chunk; take_in adds those
// map by map. Records from the columns have no bytes, which is how take_in_all knows which to
// rebuild.
Document Document::with_saved_columns() const {
  const DocumentSummary& summary = lazy_->summary;
  const std::optional<LeadingChunk> chunk = leading_document_chunk(lazy_->bytes);
  if (!chunk) fail("the saved bytes start with no document");
  auto base = std::make_shared<Base>();
  // SavedMaps needs its content to outlive it, so the base holds on to the opened bytes as well.
  base->saved = lazy_;
  base->maps = std::make_unique<SavedMaps>(chunk->content);
  const DocumentChunk& columns = base->maps->chunk();

  Document doc(actors_);
  doc.self_ = self_;
  for (const std::string& a : columns.actors) base->actors.push_back(doc.intern_actor(a));
  // Sized after interning, so every number in base->actors fits. If the chunk's two actors are
  // document actors 1 and 2, in_chunk is {UINT32_MAX, 0, 1}, the maximum marking an actor the
  // chunk does not name.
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
    // Each author's changes must run 1, 2, 3 in seq with max_op never falling, since take_in_all
    // splits an author's ops among the changes by those bounds.
    if (rec.seq != mine.size() + 1 || (!mine.empty() && rec.max_op < doc.changes_[mine.back()].max_op))
      fail("the saved changes are out of order");
    if (c.deps != summary.deps[row]) fail("the saved dependencies differ from the summary's");
    for (uint32_t d : c.deps) {
      rec.deps.push_back(summary.hashes[d]);
      is_dep[d] = true;
    }
    rec.dep_rows = c.deps;
    // Taken from the summary, as there are no ops yet to compute it from; take_in_all compares it
    // once the change is rebuilt.
    rec.hash = summary.hashes[row];
    doc.change_index_.emplace(rec.hash, row);
    mine.push_back(row);
    doc.max_op_ = std::max(doc.max_op_, rec.max_op);
    doc.changes_.push_back(std::move(rec));
  }
  // The heads are the changes no other change depends on. They are sorted because the check below
  // compares them with the summary's list in order.
  for (uint32_t row = 0; row < columns.changes.size(); ++row)
    if (!is_dep[row]) doc.heads_.push_back(doc.changes_[row].hash);
  std::sort(doc.heads_.begin(), doc.heads_.end());

  // Every map, the root included, comes out of the columns.
  doc.objects_.clear();
  doc.base_ = std::move(base);

  // The changes appended after the document chunk.
  if (chunk->size < lazy_->bytes.size())
    doc.apply_changes(parse_chunks(std::string_view(lazy_->bytes).substr(chunk->size), kSavedFile));
  // The summary covers the chunk and what was appended: 10 changes in the chunk and 2 after it
  // need 12 hashes, in the same order, because change rows are used as indexes into both.
  bool same = doc.changes_.size() == summary.hashes.size() && doc.queue_.empty() && doc.heads_ == summary.heads;
  for (size_t i = 0; same && i < doc.changes_.size(); ++i) same = doc.changes_[i].hash == summary.hashes[i];
  if (!same) fail("the saved document does not hold the history its summary names");
  doc.applied_.clear();
  doc.tx_from_ = 0;
  doc.version_ = version_;
  return doc;
}

// Reads one map's rows into ops_ and links them in a second pass. It must run once per map and
// needs base_. The objects_ entry is made before the rows are looked up, so a map without rows
// counts as taken in and empty.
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
        // A delete gets an op but no place in the key's list. If two rows name the same delete,
        // the first creates it and the second finds it, so its pred ends up with both.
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
  // SavedMaps does not check rows as loading does, so Lamport order is established here instead of
  // assumed.
  auto by_lamport = [&](const OpId& a, const OpId& b) { return lamport_less(a, b); };
  for (uint32_t i = at; i < ops_.size(); ++i)
    if (ops_[i].pred.size() > 1) std::sort(self.ops_[i].pred.begin(), self.ops_[i].pred.end(), by_lamport);
  o.for_each([&](const std::string&, KeyOps& list) {
    if (list.size() > 1)
      std::sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) { return lamport_less(ops_[a].id, ops_[b].id); });
  });
}

// Needs lazy_ to be set. Summary actor 2 is document actor 3, hence the + 1; for the root only the
// counter 0 matters. Null means the summary does not hold this map.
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
  // A queued change has no row in changes_, so the hashes could not name it, and opening by such a
  // summary would fail the check for an empty queue.
  if (!queue_.empty()) return std::nullopt;
  DocumentSummary s;
  // Summary numbers skip actors without changes: if only actors 1 and 2 wrote any, index is
  // {UINT32_MAX, 0, 1}.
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
  // Goes two levels below the root: each named map, then the maps directly inside it. A name that
  // is absent or holds a plain value is passed over.
  for (std::string_view name : shown) {
    auto top = get(kRoot, name);
    if (!top || !top->is_map()) continue;
    show(*top->map);
    for (const std::string& key : keys(*top->map))
      if (auto inner = get(*top->map, key); inner && inner->is_map()) show(*inner->map);
  }
  return s;
}

Document Document::load(std::string_view bytes) {
  Document doc;
  doc.apply_changes(parse_chunks(bytes, kSavedFile));
  // tx_from_ is a position in applied_, so both are reset together; otherwise loaded ops could
  // pass for an open change.
  doc.applied_.clear();
  doc.tx_from_ = 0;
  return doc;
}

}  // namespace qb::crdt
