// Changes from peers: a change is applied only if a saved document can hold it, so that what a
// device accepted never makes its replica file unloadable. Hand-built changes of each kind a
// document could not hold, then the save and load round trip over many mutated changes.
#include <gtest/gtest.h>

#include <random>

#include "crdt/replica.hpp"
#include "node_peer.hpp"
#include "platform/error.hpp"

namespace qb::crdt {
namespace {

using testing::hex;
using testing::unhex;

// Save then load gives the same document: contents, heads and the saved bytes themselves
// (which hold every op, conflicts and queued changes included).
void expect_round_trip(Document& d) {
  std::string saved = d.save();
  Document back;
  try {
    back = Document::load(saved);
  } catch (const Error& e) {
    ADD_FAILURE() << "accepted, then its save does not load: " << e.chain_text();
    return;
  }
  EXPECT_EQ(testing::dump(back), testing::dump(d));
  EXPECT_EQ(back.heads(), d.heads());
  EXPECT_EQ(hex(back.save()), hex(saved));
}

// The message and causes of an error, outermost first.
std::vector<std::string> chain(const Error& e) {
  std::vector<std::string> out{e.message()};
  out.insert(out.end(), e.causes().begin(), e.causes().end());
  return out;
}

// A document whose actor 01010101 made one change with ops 1, 2 and 3 (x, y, z), and actor
// 03030303 concurrently another with op 1 (x): two values at x. Its actor is 01010101.
Document base_document() {
  Document other;
  other.set_actor(unhex("03030303"));
  other.put(kRoot, "x", int64_t{3});
  other.commit(1);
  Document d;
  d.set_actor(unhex("01010101"));
  d.put(kRoot, "x", int64_t{1});
  d.put(kRoot, "y", int64_t{1});
  d.put(kRoot, "z", int64_t{1});
  d.commit(1);
  d.apply_chunks(other.save());
  return d;
}

// A change by `actors[0]` whose ops are puts of int 1 at `keys` with the given predecessors.
Change make_change(std::vector<std::string> actors, uint64_t seq, uint64_t start_op,
                   std::vector<std::pair<std::string, std::vector<OpRef>>> ops,
                   std::vector<Hash> deps = {}) {
  Change c;
  c.actors = std::move(actors);
  c.seq = seq;
  c.start_op = start_op;
  c.deps = std::move(deps);
  for (auto& [key, pred] : ops) c.ops.push_back(ChangeOp{{}, key, kSet, int64_t{1}, pred});
  encode_change(c);
  return c;
}

// Change chunk bytes by actor 02020202, seq 1, start op `start_op` (uLEB hex), no deps, with the
// given op column metadata and data: the well-formed columns hold one op, y = 1.
std::string raw_change(const char* start_op, const char* columns) {
  return make_chunk(kChunkChange, unhex(std::string("00" "0402020202" "01") + start_op + "00" "00" "00") +
                                      unhex(columns));
}

TEST(CrdtReceivedChange, ChangesADocumentCouldNotHoldAreRefusedAndChangeNothing) {
  const std::string a1 = unhex("01010101"), a2 = unhex("02020202"), a3 = unhex("03030303"),
                    a9 = unhex("09090909");
  const Hash head = base_document().change_hash(0);  // the change by 01010101
  struct Case {
    const char* name;
    std::string chunk;
    std::string error;
    bool decoding;  // refused while decoding the message (else the document's own error)
  };
  const Case cases[] = {
      // Encodings another writer might produce for the same ops: a document rebuilds the
      // canonical one, whose hash differs, and then fails to load with "mismatching heads".
      {"empty column listed",
       raw_change("01", "07" "0100" "1503" "3401" "4202" "5602" "5701" "7002" "7f0179" "01" "7f01" "7f14" "01" "7f00"),
       "change not in canonical form", true},
      {"run of one where a literal belongs",
       raw_change("01", "06" "1503" "3401" "4202" "5602" "5701" "7002" "010179" "01" "7f01" "7f14" "01" "7f00"),
       "change not in canonical form", true},
      {"empty null run",
       raw_change("01", "06" "1503" "3401" "4204" "5602" "5701" "7002" "7f0179" "01" "7f010000" "7f14" "01" "7f00"),
       "change not in canonical form", true},
      {"column of nulls that is left out",
       raw_change("01", "07" "1102" "1503" "3401" "4202" "5602" "5701" "7002" "0001" "7f0179" "01" "7f01" "7f14" "01" "7f00"),
       "change not in canonical form", true},
      {"other actor no op uses", make_change({a2, a3}, 1, 1, {{"y", {}}}).bytes, "unused actor in a change", true},
      {"other actors out of order", make_change({a2, a3, a1}, 1, 4, {{"x", {{1, 2}, {1, 1}}}}).bytes,
       "other actors not sorted", true},
      {"author among the other actors", make_change({a1, a1}, 2, 4, {{"y", {{2, 1}}}}, {head}).bytes,
       "other actors not sorted", true},
      {"predecessors out of order", make_change({a2, a1, a3}, 1, 4, {{"x", {{1, 2}, {1, 1}}}}).bytes,
       "predecessors not in order", true},
      // Op counters a document stores as signed 64-bit numbers ("invalid op id" on load).
      {"op counter 2^63", make_change({a2}, 1, uint64_t{1} << 63, {{"y", {}}}).bytes, "invalid start op", true},
      {"op counter 2^64 - 1", make_change({a2}, 1, UINT64_MAX, {{"y", {}}}).bytes, "invalid start op", true},
      {"change without ops after counter 2^63", make_change({a2}, 1, (uint64_t{1} << 63) + 1, {}).bytes,
       "invalid start op", true},
      // Counters at or below the author's last change ("invalid max op" on load).
      {"change without ops below the author's counters", make_change({a1}, 2, 2, {}, {head}).bytes,
       "invalid start op", false},
      {"ops inside the author's last change", make_change({a1}, 2, 3, {{"w", {}}}, {head}).bytes,
       "invalid start op", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = base_document();
    std::string before = d.save();
    try {
      d.apply_chunks(c.chunk);
      ADD_FAILURE() << "accepted";
      continue;
    } catch (const Error& e) {
      EXPECT_EQ(chain(e), std::vector<std::string>{c.error});
    }
    EXPECT_EQ(hex(d.save()), hex(before));

    Replica r{base_document(), {}};
    SyncState state;
    SyncMessage m;
    m.changes.push_back(c.chunk);
    try {
      receive_sync_message(r, state, encode_sync_message(m));
      ADD_FAILURE() << "accepted in a sync message";
    } catch (const Error& e) {
      auto want = c.decoding ? std::vector<std::string>{"decoding sync message", c.error}
                             : std::vector<std::string>{c.error};
      EXPECT_EQ(chain(e), want);
    }
    EXPECT_EQ(hex(r.doc.save()), hex(before));
  }

  // The same kinds of change, well formed, are taken and survive a save and load.
  Document d = base_document();
  d.apply_chunks(raw_change("01", "06" "1503" "3401" "4202" "5602" "5701" "7002" "7f0179" "01" "7f01" "7f14" "01" "7f00"));
  d.apply_chunks(make_change({a1, a2, a3}, 2, 4, {{"x", {{1, 0}, {1, 2}}}, {"y", {{1, 1}, {2, 0}}}}, d.heads()).bytes);
  d.apply_chunks(make_change({a1}, 3, 6, {}, d.heads()).bytes);
  d.apply_chunks(make_change({a9}, 1, kMaxCounter, {{"big", {}}}).bytes);
  EXPECT_EQ(d.change_count(), 6u);
  EXPECT_EQ(d.get_all(kRoot, "x").size(), 1u);
  EXPECT_EQ(d.get_all(kRoot, "y").size(), 1u);
  expect_round_trip(d);
}

TEST(CrdtReceivedChange, LocalEditsNeverCountPastWhatADocumentStores) {
  // A peer's change (even one claiming our own actor) takes the counters up to the limit.
  Document d = base_document();
  d.apply_chunks(make_change({d.actor()}, 2, kMaxCounter + 1, {}, d.heads()).bytes);
  EXPECT_THROW(d.put(kRoot, "k", int64_t{1}), Error);
  expect_round_trip(d);

  // Below it, our next change follows the counters that change claimed without ops.
  Document e = base_document();
  e.apply_chunks(make_change({e.actor()}, 2, 1000, {}, e.heads()).bytes);
  e.put(kRoot, "k", int64_t{1});
  e.commit();
  expect_round_trip(e);
}

TEST(CrdtReceivedChange, DenseHistoriesSurviveSaveAndLoad) {
  // 10,000 small alike changes (set, delete, set again) are runs in every column: 162 bytes
  // saved. Made here or taken from a peer change by change, the saved document loads.
  Document made;
  for (int i = 0; i < 5000; ++i) {
    made.put(kRoot, "x", true);
    made.commit();
    made.remove(kRoot, "x");
    made.commit();
  }
  expect_round_trip(made);
  Document taken;
  for (size_t i = 0; i < made.change_count(); ++i) taken.apply_chunks(made.change_bytes(i));
  EXPECT_EQ(taken.heads(), made.heads());
  expect_round_trip(taken);
}

TEST(CrdtReceivedChange, AWaitingChangeThatTurnsOutInvalidIsDroppedNotInTheWay) {
  // A peer sends a change built on one we lack, whose seq does not follow its author's: it
  // waits. When the change it waits for arrives, that one applies; the bad one is dropped.
  Document d = base_document();
  Document next = Document::load(d.save());
  next.put(kRoot, "w", int64_t{2});
  Hash h = *next.commit(2);
  std::string bad = make_change({unhex("05050505")}, 2, 10, {{"v", {}}}, {h}).bytes;
  d.apply_chunks(bad);
  EXPECT_EQ(d.missing_deps({}), std::vector<Hash>{h});
  Document reloaded = Document::load(d.save());  // the waiting change is saved with the file

  for (Document* doc : {&d, &reloaded}) {
    doc->apply_chunks(next.change_bytes(next.change_count() - 1));
    EXPECT_EQ(doc->heads(), next.heads());
    EXPECT_TRUE(doc->missing_deps({}).empty());
    EXPECT_EQ(hex(doc->save()), hex(next.save()));
  }
  // An invalid change in the call itself still refuses the whole call.
  Document e = base_document();
  e.apply_chunks(bad);
  std::string before = e.save();
  EXPECT_THROW(e.apply_chunks(next.change_bytes(next.change_count() - 1) +
                              make_change({unhex("06060606")}, 2, 1, {{"u", {}}}).bytes),
               Error);
  EXPECT_EQ(hex(e.save()), hex(before));
}

// The content of the change chunk `chunk`.
std::string content_of(const std::string& chunk) {
  Reader r(std::string_view(chunk).substr(9));
  uint64_t length = r.uleb();
  return std::string(r.take(length));
}

// One seeded random change to a valid change: either to its bytes (then framed again with a
// correct checksum) or to its fields (then encoded canonically, so that the document's own
// checks are reached).
std::string mutate(const Change& valid, std::mt19937_64& rng) {
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  if (pick(2) == 0) {
    std::string content = content_of(valid.bytes);
    int edits = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < edits; ++i) {
      size_t at = pick(content.size());
      const char special[] = {'\x00', '\x01', '\x7f', '\x80', '\xff'};
      switch (pick(5)) {
        case 0: content[at] = static_cast<char>(content[at] ^ (1 << pick(8))); break;
        case 1: content[at] = special[pick(5)]; break;
        case 2: content.insert(at, 1, special[pick(5)]); break;
        case 3: content.erase(at, 1); break;
        default: content.insert(at, content.substr(at, 1 + pick(4))); break;
      }
    }
    return make_chunk(kChunkChange, content);
  }
  Change c = valid;
  const uint64_t counters[] = {0, 1, 2, 3, 5, 8, kMaxCounter - 1, kMaxCounter, kMaxCounter + 1, UINT64_MAX - 1};
  ChangeOp* op = c.ops.empty() ? nullptr : &c.ops[pick(c.ops.size())];
  switch (pick(10)) {
    case 0: c.start_op = counters[pick(std::size(counters))]; break;
    case 1: c.start_op += pick(2) ? 1 : -1; break;
    case 2: c.seq += pick(2) ? 1 : -1; break;
    case 3: c.actors.push_back(std::string(4, static_cast<char>(pick(256)))); break;
    case 4:
      if (c.actors.size() > 1) std::swap(c.actors[0], c.actors[1 + pick(c.actors.size() - 1)]);
      break;
    case 5:
      if (op && !op->pred.empty()) {
        OpRef& p = op->pred[pick(op->pred.size())];
        p.counter = pick(2) ? counters[pick(std::size(counters))] : p.counter + 1;
      }
      break;
    case 6:
      if (op) op->pred.push_back(OpRef{1 + pick(6), static_cast<uint32_t>(pick(c.actors.size()))});
      break;
    case 7:
      if (op) op->obj = OpRef{pick(6), static_cast<uint32_t>(pick(c.actors.size()))};
      break;
    case 8:
      if (op) {
        op->action = pick(2) ? kDelete : kMakeMap;
        op->value = {};
      }
      break;
    default:
      if (!c.ops.empty()) c.ops.erase(c.ops.begin() + static_cast<long>(pick(c.ops.size())));
      break;
  }
  encode_change(c);
  return c.bytes;
}

TEST(CrdtReceivedChange, EverythingAcceptedSurvivesSaveAndLoad) {
  // A history with two actors, nested maps, overwrites and a delete; then the next few changes
  // of a third actor, to be mutated and applied after a valid prefix of them.
  Document a;
  a.set_actor(unhex("0a0a"));
  ObjId m = a.put_map(kRoot, "m");
  a.put(m, "k", int64_t{1});
  a.put(kRoot, "s", std::string("text"));
  a.commit(1, "first");
  Document b = Document::load(a.save());
  b.set_actor(unhex("0b0b"));
  b.put(*b.get(kRoot, "m")->map, "k", 2.5);
  b.commit(2);
  a.put(kRoot, "s", Bytes{"\x00\x01"});
  a.commit(3);
  a.apply_chunks(b.save());
  const std::string base = a.save();

  Document c = Document::load(base);
  c.set_actor(unhex("0c0c0c"));
  c.put(kRoot, "s", int64_t{-5});          // over a conflict: two predecessors
  c.remove(*c.get(kRoot, "m")->map, "k");  // a delete of two values
  c.commit(4, "third");
  ObjId n = c.put_map(*c.get(kRoot, "m")->map, "n");
  c.put(n, "deep", true);
  c.commit(5);
  c.remove(kRoot, "s");
  c.put(kRoot, "t", Uint{7});
  c.commit(6);
  std::vector<Change> next;
  for (size_t i = a.change_count(); i < c.change_count(); ++i)
    next.push_back(parse_chunks(c.change_bytes(i))[0]);

  int accepted = 0, refused = 0;
  for (uint64_t seed = 1; seed <= 3000; ++seed) {
    std::mt19937_64 rng(seed);
    size_t k = rng() % next.size();
    std::string stream;
    for (size_t i = 0; i < k; ++i) stream += next[i].bytes;
    // Sometimes the mutant comes without the changes before it: it waits in the queue.
    if (rng() % 4 == 0) stream.clear();
    stream += mutate(next[k], rng);

    Document d = Document::load(base);
    std::string before = d.save();
    try {
      d.apply_chunks(stream);
    } catch (const Error&) {
      ++refused;
      ASSERT_EQ(hex(d.save()), hex(before)) << "seed " << seed;
      continue;
    }
    ++accepted;
    SCOPED_TRACE(seed);
    expect_round_trip(d);
    if (::testing::Test::HasFailure()) return;
  }
  // Both paths taken often enough to mean something.
  EXPECT_GT(accepted, 300);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace qb::crdt
