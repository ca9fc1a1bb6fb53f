// A replicated document of nested maps: the in-memory history (changes and their ops), the
// current map state derived from it, local editing in an open change, and load and save in
// the binary document format. Not thread-safe; one owner at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
  // shows are answered from the summary, and the bytes are loaded as load() does only when
  // something needs more (an edit, a change's bytes, a map it does not show). Errors of that
  // later load are thrown where it happens.
  static Document open(std::string bytes, DocumentSummary summary);
  // The summary of this document for opening its saved bytes later: the history, the root map
  // and, for each of `shown`, the map at that root key and the maps directly in it. Nothing for
  // a document with queued changes. Commits any open change first.
  std::optional<DocumentSummary> summarize(std::span<const std::string_view> shown);
  // Whether the ops are loaded (an opened document loads them on demand).
  bool loaded() const { return !lazy_; }
  // How many changes wait for their dependencies.
  size_t queued() const { return queue_.size(); }
  // The whole document in the binary document format. Commits any open change first.
  std::string save();

  const std::string& actor() const { return actors_[self_]; }
  // Later changes are made by `actor` (any non-empty byte string). Commits any open change.
  void set_actor(std::string_view actor);

  // Edits, collected in the open change. Errors: the object does not exist; a key or string
  // that is not valid UTF-8.
  void put(ObjId obj, std::string_view key, Scalar value);
  ObjId put_map(ObjId obj, std::string_view key);
  // Deleting an absent key does nothing.
  void remove(ObjId obj, std::string_view key);

  // The winning value at a key, or nothing when the key is absent.
  std::optional<Value> get(ObjId obj, std::string_view key) const;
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
  size_t pending_ops() const { return ops_.size() - tx_first_; }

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
  // are valid until the document changes).
  std::vector<std::pair<ObjId, std::string_view>> ops_after(Position p) const;
  // The map and key of the op that created the map `obj`; nothing for the root or a map it
  // does not hold.
  std::optional<std::pair<ObjId, std::string>> place_of(ObjId obj) const;

  // ---- history access (sync) ----
  size_t change_count() const { return lazy_ ? lazy_->summary.hashes.size() : changes_.size(); }
  const Hash& change_hash(size_t i) const { return lazy_ ? lazy_->summary.hashes[i] : changes_[i].hash; }
  const std::string& change_bytes(size_t i) const {
    load_ops();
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
    std::vector<OpId> pred;
    std::vector<uint32_t> succ;  // indexes into ops_
  };
  // The non-delete ops at one key, in Lamport order: mostly one.
  using KeyOps = boost::container::small_vector<uint32_t, 1>;
  struct Object {
    boost::unordered_flat_map<std::string, KeyOps, BytesHasher, std::equal_to<>> keys;
    // The keys' entries in byte order of the keys.
    std::vector<const std::pair<const std::string, KeyOps>*> in_order() const;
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
    uint32_t first_op = 0;  // ops_[first_op, first_op + op_count) in counter order
    uint32_t op_count = 0;
    std::string bytes;
    Hash hash{};
  };

  uint32_t intern_actor(std::string_view actor);
  bool lamport_less(const OpId& a, const OpId& b) const;
  const Object& object(ObjId obj) const;
  std::vector<uint32_t> visible(const Object& o, std::string_view key) const;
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

  std::vector<ChangeRec> changes_;
  boost::unordered_flat_map<Hash, uint32_t, HashHasher> change_index_;
  std::vector<std::vector<uint32_t>> changes_by_actor_;  // per actor, in seq order
  std::vector<Hash> heads_;                               // sorted
  std::vector<Change> queue_;                             // waiting for dependencies
  std::vector<uint32_t> unsorted_;                        // ops whose key lists to sort after a batch

  // The open change: ops_[tx_first_, end).
  uint32_t tx_first_ = 0;
  uint64_t version_ = 0;

  // An opened document not loaded yet: its bytes and summary, and where each change's hash is.
  struct Lazy {
    std::string bytes;
    DocumentSummary summary;
    boost::unordered_flat_map<Hash, uint32_t, HashHasher> rows;
  };
  std::shared_ptr<const Lazy> lazy_;
  // The ops the saved bytes held once loaded: an opened document's position points after them.
  size_t saved_ops_ = 0;
  static constexpr size_t kSavedOps = SIZE_MAX;
  explicit Document(std::vector<std::string> actors);
  // Loads an opened document's bytes (const: what it holds does not change, only its form).
  void load_ops() const;
  const DocumentSummary::Object* shown(ObjId obj) const;
};

}  // namespace qb::crdt
