// A replicated document of nested maps: the in-memory history (changes and their ops), the
// current map state derived from it, local editing in an open change, and load and save in
// the binary document format. A document opened from its saved bytes holds its ops in them until
// something needs them, and then takes in the maps it is asked about one by one: an edit or a
// received change costs what it touches, not the whole history. Not thread-safe; one owner at a
// time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <vector>

#include "crdt/change.hpp"
#include "crdt/codec.hpp"

namespace qb::crdt {

// A map object of one document. The root map has counter 0; any other map is named by the
// op that created it (actor is an index into that document's actor table).
struct ObjId {
  uint64_t counter = 0;
  uint32_t actor = 0;
  bool is_root() const { return counter == 0; }
  bool operator==(const ObjId&) const = default;
};
inline constexpr ObjId kRoot{};

// What a key holds: a nested map, or a scalar.
struct Value {
  std::optional<ObjId> map;
  Scalar scalar;
  bool is_map() const { return map.has_value(); }
};

// What a saved document amounts to without its ops: the hashes and dependencies of its changes,
// and what a few of its maps show. Opening a document from its saved bytes and this summary
// costs no decoding of the ops until something asks for more than it holds.
struct DocumentSummary {
  // A map shown in full: the root (counter 0) or the map made by op counter@actors[actor]; its
  // keys in byte order with the value each shows.
  struct Entry {
    std::string key;
    std::optional<std::pair<uint64_t, uint32_t>> map;  // counter, index into actors
    Scalar scalar;
  };
  struct Object {
    uint64_t counter = 0;
    uint32_t actor = 0;
    std::vector<Entry> entries;
  };
  std::vector<std::string> actors;          // every author of a change
  std::vector<Hash> hashes;                 // every change, each after its dependencies
  std::vector<std::vector<uint32_t>> deps;  // of each change, as indexes into hashes
  std::vector<Hash> heads;                  // sorted
  uint64_t max_op = 0;
  std::vector<Object> objects;
};

class Document {
 public:
  // An empty document with a random 16-byte actor.
  Document();

  // A document from saved bytes (a document chunk, change chunks, or both) under the limits
  // of a saved file (kSavedFile). Throws qb::Error; nothing is kept of a document that fails
  // to load.
  static Document load(std::string_view bytes);
  // A document of saved `bytes` whose summary is `summary` (the caller vouches that they belong
  // together, as summarize() made it for these bytes): its history and the maps the summary
  // shows are answered from the summary. Once something needs more (an edit, a received change,
  // a map it does not show), the document chunk the bytes start with is read into columns and
  // the changes after it applied, and each map is then taken out of the columns when it is first
  // needed. The bytes are loaded in full as load() does only for what needs every op: the bytes of
  // a change they hold, a save, a received change that does not fit the maps taken in so far (it
  // is checked again against the whole document). Errors of a load are thrown where it happens.
  static Document open(std::string bytes, DocumentSummary summary);
  // The summary of this document for opening its saved bytes later: the history, the root map
  // and, for each of `shown`, the map at that root key and the maps directly in it. Nothing for
  // a document with queued changes. Commits any open change first.
  std::optional<DocumentSummary> summarize(std::span<const std::string_view> shown);
  // Whether every op is in memory (an opened document takes them in on demand).
  bool loaded() const { return !lazy_ && !base_; }
  // How many changes wait for their dependencies.
  size_t queued() const { return queue_.size(); }
  // The whole document in the binary document format. Commits any open change first.
  std::string save();

  const std::string& actor() const { return actors_[self_]; }
  // Later changes are made by `actor` (any non-empty byte string). Commits any open change.
  void set_actor(std::string_view actor);
  // The greatest op counter of the history (0 for none).
  uint64_t max_op() const;
  // Local ops from here on count above `counter` as well as above every op of the history: a
  // clock kept beside the document (what its owner saw of a history it no longer holds, say).
  // Never lowers it. Commits any open change.
  void raise_clock(uint64_t counter);

  // Edits, collected in the open change. Errors: the object does not exist; a key or string
  // that is not valid UTF-8.
  void put(ObjId obj, std::string_view key, Scalar value);
  ObjId put_map(ObjId obj, std::string_view key);
  // Deleting an absent key does nothing.
  void remove(ObjId obj, std::string_view key);
  // Puts `value` at `key`, which shows a value now, as a change of its own by `actor` (one that no
  // change of this document has) over the value shown alone, with the least weight that overrides
  // it: its op counts one above the shown op. An op made elsewhere after the shown one wins over
  // it, and so does one beside it that counts higher. Commits any open change first.
  void put_over(ObjId obj, std::string_view key, Scalar value, std::string_view actor);

  // The winning value at a key, or nothing when the key is absent.
  std::optional<Value> get(ObjId obj, std::string_view key) const;
  // The change whose op the key shows (the winner's), or nothing when the key is absent.
  std::optional<Hash> change_shown(ObjId obj, std::string_view key) const;
  // Every value currently at a key: more than one after concurrent writes.
  std::vector<Value> get_all(ObjId obj, std::string_view key) const;
  // The keys that currently hold a value, in byte order.
  std::vector<std::string> keys(ObjId obj) const;
  // The text form of an object id, "counter@actorhex" ("_root" for the root).
  std::string obj_text(ObjId obj) const;

  // Closes the open change (time 0 and no message unless given); nothing when it holds no
  // ops. Returns its hash. Errors: a message
  // that is not valid UTF-8 (the change stays open).
  std::optional<Hash> commit(std::optional<int64_t> time = {}, std::optional<std::string> message = {});
  size_t pending_ops() const { return applied_.size() - tx_from_; }

  // Sorted hashes of the changes nothing depends on.
  std::vector<Hash> heads() const;
  // A number that grows with every change to the history (a commit, changes applied, queued or
  // dropped from the queue): the same number means the same history, and save() the same bytes.
  uint64_t version() const { return version_; }

  // Applies a stream of chunks from a peer (an incremental save) under the limits of peer
  // input (kPeerInput). Changes with missing dependencies wait in a queue; one that turns out
  // invalid once they are in is dropped (with the changes built on it). Either everything
  // given is applied or queued, or, on an error, nothing is. Commits any open change first.
  void apply_chunks(std::string_view bytes);
  // The same for changes as parse_chunks returns them.
  void apply_changes(std::vector<Change> changes);

  // ---- what the history added (import) ----
  // A point of the history: ops_after names what was applied or committed since.
  struct Position {
    size_t ops = 0;
  };
  Position position() const;
  // The object and key of each op after `p`, in application order, deletes included (the keys
  // are valid until the next call other than place_of).
  std::vector<std::pair<ObjId, std::string_view>> ops_after(Position p) const;
  // The map and key of the op that created the map `obj`; nothing for the root or a map it
  // does not hold.
  std::optional<std::pair<ObjId, std::string>> place_of(ObjId obj) const;
  // The winning value at a key as it stood at `p`, before the ops applied or committed since:
  // what an edit since then replaced, or nothing when the key was absent then (or `obj` is a map
  // made since).
  std::optional<Value> get_before(ObjId obj, std::string_view key, Position p) const;
  // Whether the history ever put a value at the key (one deleted since included); with `at`, the
  // history as it stood there.
  bool ever_held(ObjId obj, std::string_view key, std::optional<Position> at = std::nullopt) const;


  // ---- history access (sync) ----
  size_t change_count() const { return lazy_ ? lazy_->summary.hashes.size() : changes_.size(); }
  const Hash& change_hash(size_t i) const { return lazy_ ? lazy_->summary.hashes[i] : changes_[i].hash; }
  const std::string& change_bytes(size_t i) const {
    // Only a change of the saved bytes has none kept.
    if (lazy_ || changes_[i].bytes.empty()) load_all();
    return changes_[i].bytes;
  }
  const std::vector<uint32_t>& change_deps(size_t i) const {
    return lazy_ ? lazy_->summary.deps[i] : changes_[i].dep_rows;
  }
  std::optional<size_t> change_index(const Hash& h) const;
  // Marks the changes that are ancestors of, or among, `hashes` (unknown hashes are skipped).
  std::vector<bool> ancestors(const std::vector<Hash>& hashes) const;
  // Hashes named in `heads` or as dependencies of queued changes that are neither applied nor
  // queued, sorted.
  std::vector<Hash> missing_deps(const std::vector<Hash>& heads) const;

 private:
  struct OpId {
    uint64_t counter = 0;
    uint32_t actor = 0;
    bool operator==(const OpId&) const = default;
  };
  struct OpIdHash {
    using is_avalanching = void;
    size_t operator()(const OpId& k) const noexcept {
      return mix64(k.counter ^ mix64(k.actor));
    }
  };
  struct Op {
    OpId id;
    OpId obj;
    std::string key;
    uint8_t action = kSet;
    Scalar value;
    std::vector<OpId> pred;      // in Lamport order
    std::vector<uint32_t> succ;  // indexes into ops_
  };
  // The non-delete ops at one key, in Lamport order: mostly one.
  using KeyOps = boost::container::small_vector<uint32_t, 1>;
  // The keys of one map with the ops at each. Most maps are rows of a few columns, and a hash
  // table holds 29 slots at least: a map keeps a short list until it outgrows kListedKeys.
  class Object {
   public:
    static constexpr size_t kListedKeys = 16;
    // The ops at `key`; nothing when the map never had it.
    KeyOps* find(std::string_view key);
    const KeyOps* find(std::string_view key) const;
    // The same, added empty when absent.
    KeyOps& at(std::string_view key);
    // f(key, ops) for every key, in no particular order.
    template <typename F>
    void for_each(F&& f) {
      for (auto& [key, list] : listed_) f(std::as_const(key), list);
      for (auto& [key, list] : hashed_) f(key, list);
    }
    template <typename F>
    void for_each(F&& f) const {
      for (const auto& [key, list] : listed_) f(key, list);
      for (const auto& [key, list] : hashed_) f(key, list);
    }
    // The keys with their ops, in byte order of the keys.
    std::vector<std::pair<const std::string*, const KeyOps*>> in_order() const;

   private:
    std::vector<std::pair<std::string, KeyOps>> listed_;  // while the map is small
    boost::unordered_flat_map<std::string, KeyOps, BytesHasher, std::equal_to<>> hashed_;  // once it is not
  };
  struct ChangeRec {
    uint32_t actor = 0;
    uint64_t seq = 0;
    uint64_t start_op = 0;
    uint64_t max_op = 0;
    int64_t time = 0;
    std::string message;
    std::vector<Hash> deps;
    std::vector<uint32_t> dep_rows;
    std::string extra;
    std::string bytes;  // empty for a change of saved bytes whose ops are not all loaded
    Hash hash{};
  };

  uint32_t intern_actor(std::string_view actor);
  bool lamport_less(const OpId& a, const OpId& b) const;
  // The object, taken out of the saved columns first when it is there and not yet in memory.
  // Errors: "object not found".
  const Object& object(ObjId obj) const;
  // Whether the document holds the map `id` (in memory or in its saved columns).
  bool has_object(const OpId& id) const;
  std::vector<uint32_t> visible(const Object& o, std::string_view key) const;
  // The op the key shows (an index into ops_), or nothing when the key is absent.
  std::optional<uint32_t> shown_op(ObjId obj, std::string_view key) const;
  Value value_of(uint32_t op) const;
  void local_op(ObjId obj, std::string_view key, uint8_t action, Scalar value);
  void insert_op(Op op);
  void ensure_committed() { commit(); }
  // Which changes of `ordered` (in application order) can be applied. A change built on one
  // that cannot is refused with it; a refused change that is not `droppable` throws its error.
  // Changes nothing.
  std::vector<bool> validate(const std::vector<const Change*>& ordered, const std::vector<bool>& droppable);
  void apply_one(Change change);

  std::vector<std::string> actors_;
  std::unordered_map<std::string, uint32_t> actor_index_;
  uint32_t self_ = 0;

  std::vector<Op> ops_;
  boost::unordered_flat_map<OpId, uint32_t, OpIdHash> op_index_;
  boost::unordered_flat_map<OpId, Object, OpIdHash> objects_;
  uint64_t max_op_ = 0;
  uint64_t clock_ = 0;  // local ops count above it too (raise_clock)

  std::vector<ChangeRec> changes_;
  boost::unordered_flat_map<Hash, uint32_t, HashHasher> change_index_;
  std::vector<std::vector<uint32_t>> changes_by_actor_;  // per actor, in seq order
  std::vector<Hash> heads_;                               // sorted
  std::vector<Change> queue_;                             // waiting for dependencies
  std::vector<uint32_t> unsorted_;                        // ops whose key lists to sort after a batch

  // The ops applied or committed, in that order (not those of saved bytes): positions count them.
  std::vector<uint32_t> applied_;
  // The open change: the ops of applied_[tx_from_, end).
  size_t tx_from_ = 0;
  uint64_t version_ = 0;

  // An opened document: its saved bytes and summary, and where each change's hash is.
  struct Lazy {
    std::string bytes;
    DocumentSummary summary;
    boost::unordered_flat_map<Hash, uint32_t, HashHasher> rows;
  };
  // What an opened document answers from until it needs ops (its summary); none after.
  std::shared_ptr<const Lazy> lazy_;
  // The saved bytes of an opened document once it holds its history: the columns of the document
  // chunk they start with, from which each map is taken when first needed. None once every op is
  // in memory.
  struct Base;
  std::shared_ptr<const Base> base_;

  explicit Document(std::vector<std::string> actors);
  // The forms of an opened document (const: what it holds does not change, only its form). Its
  // history in memory and its ops in the saved columns; a document chunk that cannot be read so
  // is loaded in full instead.
  void hold_history() const;
  // Every op in memory, the edits since the opening kept.
  void load_all() const;
  // Every map of the saved columns taken in, and the bytes of their changes rebuilt from the ops
  // (none then left to the columns). False, with the maps taken in so far kept, when a change does
  // not come out as its hash names it.
  bool take_in_all() const;
  // Every op in memory by a load of the saved bytes, the edits since the opening applied again.
  void load_parsed() const;
  // The change of `rec` holding the ops `ops` (indexes into ops_, in counter order), encoded.
  Change change_of(const ChangeRec& rec, std::span<const uint32_t> ops) const;
  // The document of the saved bytes with its history and no ops in memory. Throws what keeps the
  // saved columns from serving.
  Document with_saved_columns() const;
  // Takes the map `id` of the saved columns into memory: its ops, the deletes their successors
  // name, its keys.
  void take_in(const OpId& id) const;
  const DocumentSummary::Object* shown(ObjId obj) const;
};

}  // namespace qb::crdt
