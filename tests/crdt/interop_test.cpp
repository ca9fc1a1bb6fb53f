// Our documents against the npm reference library: each reads the other's saved documents
// with the same contents and heads, and the two converge through sync messages.
#include <gtest/gtest.h>

#include <random>

#include "crdt/document.hpp"
#include "crdt/node_peer.hpp"
#include "crdt/replica.hpp"
#include "crdt/sync.hpp"
#include "testing/testing.hpp"

namespace qb::crdt {
namespace {

using nlohmann::json;
using testing::hex;
using testing::NodePeer;
using testing::unhex;

// Random edits over a small key space, so that histories collide: root scalars, nested maps
// replaced and edited, deletes. Each op is in the peer.js form ["put"|"map"|"del", path, value].
json random_ops(std::mt19937& rng, const json& state) {
  // All choices come from the caller's generator, so the seed shown by SCOPED_TRACE tells which
  // history failed.
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  auto scalar = [&]() -> json {
    switch (pick(8)) {
      // Integers and timestamps travel as decimal strings, which to_scalar() parses back, so no
      // 64-bit value passes through a JSON number.
      case 0: return json::array({"int", std::to_string(pick(2000) - 1000)});
      // The added 0.25 is exact in binary and keeps the value from ever being whole, so it cannot
      // be mistaken for an integer in a dump.
      case 1: return json::array({"f64", pick(100) + 0.25});
      case 2: return json::array({"str", std::string(1 + pick(3), static_cast<char>('a' + pick(26)))});
      case 3: return json::array({"bool", pick(2) == 1});
      case 4: return json::array({"null"});
      case 5: return json::array({"bytes", hex(std::string(1 + pick(3), static_cast<char>(pick(256))))});
      case 6: return json::array({"ts", std::to_string(1700000000000LL + pick(100000))});
      default: return json::array({"uint", std::to_string(pick(1000))});
    }
  };
  const char* roots[] = {"a", "b", "c", "d"};
  const char* maps[] = {"m1", "m2"};
  const char* inner[] = {"x", "y", "z"};
  json ops = json::array();
  // Maps created by this batch. `state` was dumped before the batch and does not show them, so
  // both have to be asked.
  std::set<std::string> made;
  int n = 1 + pick(4);
  for (int i = 0; i < n; ++i) {
    int kind = pick(6);
    std::string m = maps[pick(2)];
    // A put into a map needs the map to exist when the op runs: either it was there before, or an
    // earlier op of this batch made it.
    bool is_map = made.count(m) || (state.contains(m) && state[m].is_object());
    if (kind == 0) {
      ops.push_back(json::array({"map", json::array({m})}));
      // From here on `state` is out of date for m: the new map replaces the old one and starts
      // empty, so its former keys must not be deleted by a later op.
      made.insert(m);
    } else if (kind == 1 && is_map) {
      ops.push_back(json::array({"put", json::array({m, inner[pick(3)]}), scalar()}));
    } else if (kind == 2) {
      std::string k = roots[pick(4)];
      // A delete is only emitted for a key the dump shows. Otherwise this draw adds nothing, so a
      // batch can hold fewer than n ops or none.
      if (state.contains(k) && !made.count(k)) ops.push_back(json::array({"del", json::array({k})}));
    } else if (kind == 3 && is_map && !made.count(m)) {
      std::string k = inner[pick(3)];
      if (state[m].contains(k)) ops.push_back(json::array({"del", json::array({m, k})}));
    } else {
      // Also taken by a nested put or delete that found no usable map. Root scalars and maps use
      // separate names, so this never overwrites a map.
      ops.push_back(json::array({"put", json::array({roots[pick(4)]}), scalar()}));
    }
  }
  return ops;
}

Scalar to_scalar(const json& t) {
  std::string tag = t[0];
  if (tag == "null") return std::monostate{};
  if (tag == "bool") return t[1].get<bool>();
  if (tag == "int") return int64_t{std::stoll(t[1].get<std::string>())};
  if (tag == "uint") return Uint{std::stoull(t[1].get<std::string>())};
  if (tag == "f64") return t[1].get<double>();
  if (tag == "str") return t[1].get<std::string>();
  if (tag == "bytes") return Bytes{unhex(t[1].get<std::string>())};
  // Whatever is left is taken as "ts"; a new tag in random_ops() needs its own line above this
  // one.
  return Timestamp{std::stoll(t[1].get<std::string>())};
}

// Applies peer.js-form ops to our document.
void apply_ops(Document& d, const json& ops) {
  for (const auto& op : ops) {
    const json& path = op[1];
    ObjId obj = kRoot;
    // Walks all but the last path element: for ["m1", "x"] obj becomes the map m1 and the key is
    // x. The lookup is repeated for each op because an earlier "map" op in the batch may have
    // replaced the map. Each step must exist and be a map, which random_ops() sees to.
    for (size_t i = 0; i + 1 < path.size(); ++i) obj = *d.get(obj, path[i].get<std::string>())->map;
    std::string key = path.back();
    if (op[0] == "put") d.put(obj, key, to_scalar(op[2]));
    if (op[0] == "map") d.put_map(obj, key);
    if (op[0] == "del") d.remove(obj, key);
  }
}

// For i from 1 to 9 this gives eight equal digits, such as "11111111" for 1: a four-byte actor in
// hex.
std::string actor_hex(int i) { return std::string(8, static_cast<char>('0' + i)); }

TEST(CrdtInterop, NpmHistoriesLoadWithTheSameContentsHeadsAndBytes) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<NodePeer>> peers;
    for (int i = 0; i < 3; ++i) {
      peers.push_back(std::make_unique<NodePeer>());
      peers[i]->call({"init", actor_hex(i + 1)});
    }
    // About one step in four merges another peer's history and the others make a change, so the
    // three histories keep branching and joining. A peer may also draw itself, which adds nothing
    // new.
    for (int step = 0; step < 24; ++step) {
      auto& p = *peers[rng() % 3];
      if (rng() % 4 == 0) {
        p.call({"load_incremental", peers[rng() % 3]->call({"save"})});
      } else {
        // A braced list whose elements are all pairs starting with a string becomes a JSON object,
        // here {"time": n}. The op lists are arrays because their elements are not such pairs.
        json opts = {{"time", static_cast<int>(rng() % 1000)}};
        if (rng() % 3 == 0) opts["message"] = "step " + std::to_string(step);
        // The ops are drawn from this peer's own current state, since the others may hold
        // different keys.
        p.call({"change", opts, random_ops(rng, p.call({"dump"}))});
      }
    }
    // Peer 0 takes in the other two, so its save holds the whole history, conflicts included.
    for (int i = 1; i < 3; ++i) peers[0]->call({"load_incremental", peers[i]->call({"save"})});
    NodePeer& npm = *peers[0];
    std::string saved = unhex(npm.call({"save"}).get<std::string>());

    Document ours = Document::load(saved);
    EXPECT_EQ(testing::dump(ours), npm.call({"dump"}));
    EXPECT_EQ(json(testing::heads_hex(ours)), npm.call({"heads"}));
    // Byte equality is stricter than equal contents: our encoder has to order and compress the
    // history exactly as npm does.
    EXPECT_EQ(hex(ours.save()), hex(saved));
    // The change chunks too: same bytes as npm's, in a topological order.
    std::set<std::string> npm_changes, our_changes;
    // Compared as sets, because concurrent changes may be listed in either order.
    for (const auto& c : npm.call({"changes"})) npm_changes.insert(c.get<std::string>());
    for (size_t i = 0; i < ours.change_count(); ++i) our_changes.insert(hex(ours.change_bytes(i)));
    EXPECT_EQ(our_changes, npm_changes);
  }
}

// The mirror of the test above: the same kind of history is made with our documents and then read
// by npm.
TEST(CrdtInterop, OurHistoriesLoadInNpmWithTheSameContentsHeadsAndBytes) {
  for (unsigned seed = 11; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Document> docs(3);
    for (int i = 0; i < 3; ++i) docs[i].set_actor(unhex(actor_hex(i + 1)));
    for (int step = 0; step < 24; ++step) {
      Document& d = docs[rng() % 3];
      if (rng() % 4 == 0) {
        d.apply_chunks(docs[rng() % 3].save());
      } else {
        std::optional<std::string> message;
        int64_t time = rng() % 1000;
        if (rng() % 3 == 0) message = "step " + std::to_string(step);
        // The dump has the same form as npm's, so the one generator serves both sides.
        apply_ops(d, random_ops(rng, testing::dump(d)));
        d.commit(time, message);
      }
    }
    // The first document collects the others' changes before the save, so npm gets all three
    // histories at once.
    for (int i = 1; i < 3; ++i) docs[0].apply_chunks(docs[i].save());
    std::string saved = docs[0].save();

    NodePeer npm;
    npm.call({"load", hex(saved)});
    EXPECT_EQ(npm.call({"dump"}), testing::dump(docs[0]));
    EXPECT_EQ(npm.call({"heads"}), json(testing::heads_hex(docs[0])));
    EXPECT_EQ(npm.call({"save"}).get<std::string>(), hex(saved));
  }
}

TEST(CrdtInterop, ReplicaFilesWithAppendedChangesLoadInNpm) {
  // The replica file as saves leave it: one document chunk, then each later save's changes
  // appended as change chunks (a history of several actors, some concurrent).
  qb::testing::TempDir dir;
  const auto path = dir / "replica.automerge";
  std::mt19937 rng(21);
  Replica r = open_replica(path);
  // 400 entries make the first document chunk large beside the few edits that follow. The check of
  // base_bytes below relies on the later saves appending to it.
  for (int i = 0; i < 400; ++i) r.doc.put(map_at(r.doc, kRoot, "tasks"), "t" + std::to_string(i), int64_t{i});
  r.doc.commit(1);
  save_replica(r);
  // Measured while the file holds only the document chunk; all that later saves add lies beyond
  // this offset.
  const size_t base = qb::testing::read_file(path).size();
  // A second writer that starts from the saved tasks and goes on under its own actor, without
  // seeing the edits made through the file.
  Document other = Document::load(r.doc.save());
  other.set_actor(unhex(actor_hex(7)));
  for (int step = 0; step < 6; ++step) {
    // Opened anew from the file at each step, so each save continues from what the previous one
    // left on disk.
    Replica opened = open_replica(path);
    apply_ops(opened.doc, random_ops(rng, testing::dump(opened.doc)));
    opened.doc.commit(step);
    apply_ops(other, random_ops(rng, testing::dump(other)));
    other.commit(100 + step);
    // Steps 1, 3 and 5 merge the other writer. Its changes then reach the file together with ours,
    // and since the last step is one of these, nothing of it is left out.
    if (step % 2 == 1) opened.doc.apply_chunks(other.save());
    save_replica(opened);
  }
  const std::string file = qb::testing::read_file(path);
  Replica ours = open_replica(path);
  // Equal sizes show that no later save rewrote the document chunk; without this the test could
  // pass on a file that has no appended changes.
  ASSERT_EQ(ours.base_bytes, base);  // the document chunk of the first save, then appended chunks
  ASSERT_GT(file.size(), base);

  NodePeer npm;
  // npm gets the file as it is, the document chunk and the change chunks in one buffer.
  npm.call({"load", hex(file)});
  EXPECT_EQ(npm.call({"dump"}), testing::dump(ours.doc));
  EXPECT_EQ(npm.call({"heads"}), json(testing::heads_hex(ours.doc)));
  // And what npm saves of it is the same document as ours.
  EXPECT_EQ(testing::dump(Document::load(unhex(npm.call({"save"}).get<std::string>()))), testing::dump(ours.doc));
}

TEST(CrdtInterop, LargeDocumentsWithCompressedColumnsReadBothWays) {
  NodePeer npm;
  npm.call({"init", "0a0b0c0d"});
  // 900 ops in a single change, three for each of 300 rows, make columns long enough for
  // compression to matter.
  json ops = json::array();
  for (int i = 0; i < 300; ++i) {
    ops.push_back({"map", {"row" + std::to_string(i)}});
    ops.push_back({"put", {"row" + std::to_string(i), "title"}, {"str", "task number " + std::to_string(i)}});
    ops.push_back({"put", {"row" + std::to_string(i), "n"}, {"int", std::to_string(i * 7)}});
  }
  npm.call({"change", {{"time", 5}}, ops});
  std::string npm_saved = unhex(npm.call({"save"}).get<std::string>());
  Document ours = Document::load(npm_saved);
  EXPECT_EQ(testing::dump(ours), npm.call({"dump"}));

  // Edits on top of npm's history: one inside a map that npm created, and one that deletes a whole
  // row with its contents.
  ours.put(*ours.get(kRoot, "row7")->map, "title", std::string("edited"));
  ours.remove(kRoot, "row8");
  ours.commit(6);
  // A fresh peer, so that what it reports can only come from our save.
  NodePeer back;
  back.call({"load", hex(ours.save())});
  EXPECT_EQ(back.call({"dump"}), testing::dump(ours));
  EXPECT_EQ(back.call({"heads"}), json(testing::heads_hex(ours)));
}

TEST(CrdtInterop, DenseNpmHistoriesLoadWithinTheDecodeLimits) {
  // The densest histories npm writes: one key toggled 20,000 times in one change, and 1,500
  // changes of one toggle each. Run-length and compressed columns hold some 160 and 50 entries
  // per byte of the saved document; as a file, a sync message or change chunks they still load.
  for (int shape = 0; shape < 2; ++shape) {
    SCOPED_TRACE(shape);
    NodePeer npm;
    npm.call({"init", "0d0d"});
    if (shape == 0) {
      json ops = json::array();
      // Each put replaces the one before, so the document shows one value while its history holds
      // 20,000 ops.
      for (int i = 0; i < 20000; ++i) ops.push_back({"put", {"k"}, {"bool", i % 2 == 0}});
      npm.call({"change", {{"time", 5}}, ops});
    } else {
      for (int i = 0; i < 1500; ++i) npm.call({"change", {{"time", 5}}, {{"put", {"k"}, {"bool", i % 2 == 0}}}});
    }
    std::string saved = unhex(npm.call({"save"}).get<std::string>());
    Document file = Document::load(saved);
    EXPECT_EQ(testing::dump(file), npm.call({"dump"}));
    EXPECT_EQ(json(testing::heads_hex(file)), npm.call({"heads"}));

    SyncMessage m;
    // With this type `changes` can carry a whole saved document, while messages of type 0x42 carry
    // change chunks only.
    m.type = 0x43;
    m.changes.push_back(saved);
    Document synced;
    SyncState state;
    receive_sync_message(synced, state, m);
    EXPECT_EQ(synced.heads(), file.heads());

    Document chunks;
    std::string all;
    for (const auto& c : npm.call({"changes"})) all += unhex(c.get<std::string>());
    // All the chunks go in with one call, so limits that count over the whole input are met by the
    // full history.
    chunks.apply_chunks(all);
    EXPECT_EQ(chunks.heads(), file.heads());

    NodePeer back;
    back.call({"load", hex(file.save())});
    EXPECT_EQ(back.call({"heads"}), npm.call({"heads"}));
  }
}

// Runs the exchange until both sides fall silent; returns the number of messages.
int exchange(Document& ours, SyncState& state, NodePeer& npm, bool ours_first) {
  int messages = 0;
  // A bound on the rounds, so an exchange that never settles fails the test instead of hanging it.
  for (int round = 0; round < 40; ++round) {
    bool quiet = true;
    for (int side = 0; side < 2; ++side) {
      // With ours_first our side speaks at side 0 and npm at side 1; without it the two swap.
      if ((side == 0) == ours_first) {
        if (auto m = generate_sync_message(ours, state)) {
          npm.call({"recv", hex(*m)});
          quiet = false;
          ++messages;
        }
      } else {
        json m = npm.call({"gen"});
        // null is npm's way of saying it has no message to send.
        if (!m.is_null()) {
          receive_sync_message(ours, state, decode_sync_message(unhex(m.get<std::string>())));
          quiet = false;
          ++messages;
        }
      }
    }
    // Both have to be silent in the same round. One silent side is not the end, since the other's
    // message may give it something to answer.
    if (quiet) return messages;
  }
  ADD_FAILURE() << "no convergence";
  return messages;
}

TEST(CrdtInterop, SyncConvergesWithNpmFromEveryStartingPoint) {
  struct Case {
    const char* name;
    int ours_changes;      // changes made on our side after the shared part
    int npm_changes;
    int shared;            // changes both have before syncing
    bool ours_first;
  };
  const Case cases[] = {
      {"ours full, npm empty", 5, 0, 0, true},   {"ours full, npm empty, npm starts", 5, 0, 0, false},
      {"npm full, ours empty", 0, 5, 0, true},   {"npm full, ours empty, npm starts", 0, 5, 0, false},
      {"both empty", 0, 0, 0, true},             {"diverged", 3, 4, 3, true},
      {"diverged, npm starts", 4, 2, 3, false},  {"identical", 0, 0, 4, true},
      // Each side lacks under a third of the history: changes picked through the Bloom filters.
      {"long diverged", 60, 60, 150, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    Document ours;
    ours.set_actor(unhex("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
    NodePeer npm;
    npm.call({"init", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"});
    // npm writes the shared part and ours loads it, so both start from identical changes.
    for (int i = 0; i < c.shared; ++i) {
      npm.call({"change", {{"time", i}}, random_ops(rng, npm.call({"dump"}))});
    }
    if (c.shared > 0) ours.apply_chunks(unhex(npm.call({"save"}).get<std::string>()));
    for (int i = 0; i < c.ours_changes; ++i) {
      apply_ops(ours, random_ops(rng, testing::dump(ours)));
      ours.commit(100 + i);
    }
    for (int i = 0; i < c.npm_changes; ++i)
      npm.call({"change", {{"time", 200 + i}}, random_ops(rng, npm.call({"dump"}))});
    // Both write the same key concurrently when diverged: the same winner on both sides.
    if (c.ours_changes > 0 && c.npm_changes > 0) {
      // random_ops() never uses this key, so exactly two writes of it exist, one from each side
      // and neither aware of the other.
      ours.put(kRoot, "same", std::string("ours"));
      ours.commit(300);
      npm.call({"change", {{"time", 300}}, {{"put", {"same"}, {"str", "npm"}}}});
    }

    SyncState state;
    exchange(ours, state, npm, c.ours_first);
    // Equal heads mean that both sides hold the same history; equal dumps also check that they
    // resolve its conflicts alike.
    EXPECT_EQ(npm.call({"heads"}), json(testing::heads_hex(ours)));
    EXPECT_EQ(npm.call({"dump"}), testing::dump(ours));
    if (c.ours_changes > 0 && c.npm_changes > 0) {
      EXPECT_EQ(ours.get_all(kRoot, "same").size(), 2u);
      // The empty array is the path of the root. A bare {} in this list would become null instead.
      EXPECT_EQ(npm.call({"conflicts", json::array(), "same"}).size(), 2u);
    }
    // Nothing more to say once converged; a later edit flows through again.
    EXPECT_EQ(exchange(ours, state, npm, true), 0);
    ours.put(kRoot, "later", int64_t{1});
    ours.commit(400);
    exchange(ours, state, npm, true);
    EXPECT_EQ(npm.call({"dump"}), testing::dump(ours));
  }
}

TEST(CrdtInterop, AChangeWithoutItsDependencyWaitsAndIsAskedFor) {
  NodePeer npm;
  npm.call({"init", "cccc"});
  // The second change is made on top of the first and so depends on it.
  npm.call({"change", {{"time", 1}}, {{"put", {"a"}, {"int", "1"}}}});
  npm.call({"change", {{"time", 2}}, {{"put", {"b"}, {"int", "2"}}}});
  json changes = npm.call({"changes"});
  json heads = npm.call({"heads"});
  // Only the second change arrives first.
  SyncMessage partial;
  // Adds a zeroed hash and then fills it from the decoded hex; the history is linear, so npm has a
  // single head.
  partial.heads.push_back({});
  std::string h = unhex(heads[0].get<std::string>());
  std::copy(h.begin(), h.end(), partial.heads[0].begin());
  partial.changes.push_back(unhex(changes[1].get<std::string>()));
  Document ours;
  SyncState state;
  receive_sync_message(ours, state, partial);
  // The change is kept aside and not refused: receiving does not throw, yet the document shows
  // nothing of it until its dependency arrives.
  EXPECT_EQ(ours.change_count(), 0u);
  SyncMessage asked = decode_sync_message(*generate_sync_message(ours, state));
  ASSERT_EQ(asked.need.size(), 1u);
  // The hash asked for is that of the first change, which ours has never received and knows only
  // as a dependency of the second.
  EXPECT_EQ(asked.need[0], parse_chunks(unhex(changes[0].get<std::string>()))[0].hash);
  EXPECT_TRUE(asked.have.empty());  // nothing to offer until the gap is closed
  npm.call({"recv", hex(encode_sync_message(asked))});
  // npm goes first, since our request has just been delivered and the next word is its answer.
  exchange(ours, state, npm, false);
  EXPECT_EQ(npm.call({"heads"}), json(testing::heads_hex(ours)));
  EXPECT_EQ(npm.call({"dump"}), testing::dump(ours));
}

TEST(CrdtInterop, SyncWithAPeerThatSendsNoTrailerUsesChangeChunksOnly) {
  // An older peer: npm's messages with the trailer cut off. We must answer with 0x42 messages.
  NodePeer npm;
  npm.call({"init", "bbbb"});
  npm.call({"change", {{"time", 1}}, {{"put", {"k"}, {"int", "1"}}}});
  Document ours;
  ours.put(kRoot, "mine", true);
  ours.commit(2);
  SyncState state;
  for (int round = 0; round < 10; ++round) {
    bool quiet = true;
    if (auto m = generate_sync_message(ours, state)) {
      // This holds for each of our messages, also the first, which is sent before anything was
      // heard from the peer.
      EXPECT_EQ(static_cast<uint8_t>((*m)[0]), 0x42);
      SyncMessage decoded = decode_sync_message(*m);
      // The trailer is cut in this direction too, so npm is not told of our abilities and also
      // keeps to the older form.
      decoded.flags.reset();
      npm.call({"recv", hex(encode_sync_message(decoded))});
      quiet = false;
    }
    json n = npm.call({"gen"});
    if (!n.is_null()) {
      SyncMessage decoded = decode_sync_message(unhex(n.get<std::string>()));
      // Dropped before our side sees the message, so ours has to take the peer for one that never
      // sends a trailer.
      decoded.flags.reset();
      receive_sync_message(ours, state, decoded);
      quiet = false;
    }
    // Ends early once neither side spoke. If ten rounds were not enough, the comparisons below
    // would show it.
    if (quiet) break;
  }
  EXPECT_EQ(npm.call({"dump"}), testing::dump(ours));
  EXPECT_EQ(npm.call({"heads"}), json(testing::heads_hex(ours)));
}

}  // namespace
}  // namespace qb::crdt
