// The replica file and the sync message layer: the fixed first change, open and save,
// damaged files, and what bad sync messages leave behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "crdt/node_peer.hpp"
#include "crdt/replica.hpp"
#include "platform/error.hpp"
#include "testing/testing.hpp"

namespace qb::crdt {
namespace {

using nlohmann::json;
using testing::hex;
using testing::unhex;

TEST(CrdtReplica, FreshDocumentsStartWithTheSameFirstChangeAsNpmMakesIt) {
  Document a = fresh_document();
  Document b = fresh_document();
  ASSERT_EQ(a.change_count(), 1u);
  EXPECT_EQ(a.change_bytes(0), b.change_bytes(0));
  EXPECT_EQ(a.heads(), b.heads());
  EXPECT_NE(a.actor(), b.actor());
  EXPECT_NE(a.actor(), kRootActor);
  EXPECT_EQ(a.keys(kRoot), (std::vector<std::string>{"attempts", "criteria", "devices", "episodes",
                                                      "goal_patterns", "goals", "patterns",
                                                      "task_deps", "tasks", "test_runs"}));
  // The same change made by the reference library: same bytes, so the same hash.
  testing::NodePeer npm;
  npm.call({"init", hex(kRootActor)});
  json ops = json::array();
  for (auto name : kRootMaps) ops.push_back({"map", {std::string(name)}});
  npm.call({"change", {{"time", 0}}, ops});
  EXPECT_EQ(npm.call({"changes"})[0].get<std::string>(), hex(a.change_bytes(0)));

  // Same root maps on every device: a later edit by b lands in a's map after merging.
  ObjId goals = map_at(b, kRoot, "goals");
  ObjId row = map_at(b, goals, "g1");
  b.put(row, "title", std::string("ship"));
  b.commit();
  a.apply_chunks(b.save());
  EXPECT_EQ(text_at(a, map_at(a, map_at(a, kRoot, "goals"), "g1"), "title"), "ship");
  EXPECT_EQ(a.pending_ops(), 0u);  // map_at found existing maps
}

TEST(CrdtReplica, OpensMissingFilesFreshAndSavesThroughATemporaryFile) {
  qb::testing::TempDir dir;
  auto path = dir / "sync" / "replica.automerge";
  Replica r = open_replica(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(r.doc.change_count(), 1u);
  ObjId row = map_at(r.doc, map_at(r.doc, kRoot, "tasks"), "t1");
  r.doc.put(row, "title", std::string("write tests"));
  r.doc.put(row, "priority", int64_t{2});
  save_replica(r);
  EXPECT_TRUE(std::filesystem::exists(path));
  std::vector<std::string> left;  // the temporary file renamed over the file, none beside it
  for (const auto& entry : std::filesystem::directory_iterator(dir / "sync")) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"replica.automerge", "replica.index"}));

  Replica again = open_replica(path);
  EXPECT_EQ(again.doc.heads(), r.doc.heads());
  EXPECT_EQ(testing::dump(again.doc), testing::dump(r.doc));
  EXPECT_NE(again.doc.actor(), r.doc.actor());
  EXPECT_NE(again.doc.actor(), kRootActor);

  Replica nowhere{fresh_document(), {}};
  save_replica(nowhere);  // an empty path writes nothing
}

TEST(CrdtReplica, DamagedFilesFailWithLoadingAndStayAsTheyWere) {
  qb::testing::TempDir dir;
  auto path = dir / "replica.automerge";
  Replica good{fresh_document(), path};
  save_replica(good);
  // Without an index naming a part of it, nothing of a damaged file is taken.
  std::filesystem::remove(replica_index_path(path));
  std::string saved = qb::testing::read_file(path);
  const std::string cases[] = {"", saved.substr(0, saved.size() / 2), saved.substr(0, saved.size() - 1),
                               "not a document at all", saved + "x"};
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    qb::testing::write_file(path, bytes);
    try {
      open_replica(path);
      ADD_FAILURE() << "opened a damaged file";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "loading " + path.string());
      EXPECT_FALSE(e.causes().empty());
    }
    EXPECT_EQ(qb::testing::read_file(path), bytes);
  }
}

// A row of the tasks map with a title, committed.
void put_title(Document& doc, std::string_view task, std::string_view title) {
  doc.put(map_at(doc, map_at(doc, kRoot, "tasks"), task), "title", std::string(title));
  doc.commit();
}

// What a file that does not load still gives: its longest beginning that loads, always over the
// first change every device starts from; the file itself is copied beside it and left until the
// save of what replaces it.
TEST(CrdtReplica, ADamagedFileGivesItsReadableBeginningAndACopyBesideIt) {
  qb::testing::TempDir dir;
  auto path = dir / "replica.automerge";
  Replica r = open_replica(path);
  put_title(r.doc, "t1", "first");
  r.doc.put(map_at(r.doc, map_at(r.doc, kRoot, "devices"), "d1"), "name", std::string("laptop"));
  r.doc.commit();
  save_replica(r);  // a document chunk
  put_title(r.doc, "t1", "changed");
  save_replica(r);  // and an appended change
  put_title(r.doc, "t2", "second");
  save_replica(r);  // and another
  const std::string whole = qb::testing::read_file(path);
  const std::vector<size_t> ends = chunk_ends(whole);
  ASSERT_EQ(ends.size(), 3u);
  ASSERT_EQ(ends.back(), whole.size());
  auto flipped = [&](size_t at) {
    std::string bytes = whole;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
    return bytes;
  };
  auto titles = [](const Document& d) {
    std::string out;
    auto tasks = d.get(kRoot, "tasks");
    for (const auto& key : d.keys(*tasks->map)) out += key + "=" + *text_at(d, *d.get(*tasks->map, key)->map, "title") + " ";
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string titles;
  };
  const Case cases[] = {
      {"the last append cut off", whole.substr(0, ends[1] + 7), "t1=changed "},
      {"a byte of the last append changed", flipped(ends[1] + 12), "t1=changed "},
      {"a byte of the first append changed", flipped(ends[0] + 12), "t1=first "},
      {"a byte of the document chunk changed", flipped(ends[0] / 2), ""},
      {"not a document at all", "not a document at all", ""},
  };
  const Document fresh = fresh_document();
  for (bool with_index : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_index ? ", with the index of the whole file" : ""));
      const std::string index = qb::testing::read_file(replica_index_path(path));
      qb::testing::write_file(path, c.bytes);
      if (!with_index) std::filesystem::remove(replica_index_path(path));
      EXPECT_THROW(open_replica(path), DamagedReplica);
      Salvaged s = salvage_replica(path);
      EXPECT_EQ(s.kept.parent_path(), dir.path());
      EXPECT_EQ(s.kept.filename().string().rfind("replica.automerge.damaged-", 0), 0u) << s.kept;
      EXPECT_EQ(qb::testing::read_file(s.kept), c.bytes);
      EXPECT_EQ(qb::testing::read_file(path), c.bytes);
      EXPECT_EQ(titles(s.replica.doc), c.titles);
      EXPECT_TRUE(s.replica.doc.change_index(fresh.change_hash(0)));
      // What the index showed of the file it was made for: its devices, whatever the file holds now.
      ASSERT_EQ(s.shown.has_value(), with_index);
      if (with_index) {
        EXPECT_EQ(*text_at(*s.shown, *s.shown->get(*s.shown->get(kRoot, "devices")->map, "d1")->map, "name"), "laptop");
      }
      save_replica(s.replica);
      std::filesystem::remove(replica_index_path(path));
      EXPECT_EQ(testing::dump(open_replica(path).doc), testing::dump(s.replica.doc));
      std::filesystem::remove(s.kept);
      qb::testing::write_file(replica_index_path(path), index);
    }
  }
}

TEST(CrdtReplica, ASaveAppendsTheNewChangesAndAnIndexedOpeningReadsNoOps) {
  qb::testing::TempDir dir;
  auto path = dir / "replica.automerge";
  Replica r = open_replica(path);
  for (int i = 0; i < 50; ++i) put_title(r.doc, "t" + std::to_string(i), "task " + std::to_string(i));
  EXPECT_TRUE(saves_whole(r));
  save_replica(r);
  const std::string whole = qb::testing::read_file(path);
  EXPECT_EQ(whole, r.doc.save());  // the first save writes the document

  Replica opened = open_replica(path);
  EXPECT_FALSE(opened.doc.loaded());
  EXPECT_EQ(opened.doc.heads(), r.doc.heads());
  EXPECT_EQ(opened.doc.keys(kRoot), r.doc.keys(kRoot));
  EXPECT_FALSE(saves_whole(opened));
  save_replica(opened);  // nothing new: the file stays as it is
  EXPECT_FALSE(opened.doc.loaded());
  EXPECT_EQ(qb::testing::read_file(path), whole);

  put_title(opened.doc, "t1", "renamed");
  const Hash change = opened.doc.heads()[0];
  EXPECT_FALSE(saves_whole(opened));
  save_replica(opened);
  const std::string appended = qb::testing::read_file(path);
  ASSERT_GT(appended.size(), whole.size());
  EXPECT_EQ(appended.substr(0, whole.size()), whole);
  EXPECT_EQ(appended.substr(whole.size()), opened.doc.change_bytes(*opened.doc.change_index(change)));
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed);
    if (!indexed) std::filesystem::remove(replica_index_path(path));
    Replica again = open_replica(path);
    EXPECT_EQ(again.doc.loaded(), !indexed);
    EXPECT_EQ(again.doc.heads(), opened.doc.heads());
    EXPECT_EQ(text_at(again.doc, *again.doc.get(*again.doc.get(kRoot, "tasks")->map, "t1")->map, "title"), "renamed");
    EXPECT_EQ(testing::dump(again.doc), testing::dump(opened.doc));
  }

  // Appends that would outgrow the document chunk give way to one document again.
  Replica big = open_replica(path);
  for (int i = 0; i < 200; ++i) put_title(big.doc, "n" + std::to_string(i), "new " + std::to_string(i));
  EXPECT_TRUE(saves_whole(big));
  save_replica(big);
  EXPECT_EQ(qb::testing::read_file(path), big.doc.save());
}

TEST(CrdtReplica, AWholeSaveTakesBytesEncodedAheadOnlyForTheDocumentsVersionNow) {
  qb::testing::TempDir dir;
  Replica r = open_replica(dir / "replica.automerge");
  put_title(r.doc, "t1", "first");
  const EncodedDocument ahead{r.doc.version(), r.doc.save()};
  const std::string marked = ahead.bytes + "marked";  // what the save wrote shows which bytes it took
  save_replica(r, EncodedDocument{ahead.version, marked});
  EXPECT_EQ(qb::testing::read_file(r.path), marked);

  // Encoded before a change the document took since: the save encodes the document as it is.
  Replica s = open_replica(dir / "other.automerge");
  put_title(s.doc, "t1", "first");
  const EncodedDocument stale{s.doc.version(), s.doc.save()};
  put_title(s.doc, "t2", "second");
  save_replica(s, stale);
  EXPECT_EQ(qb::testing::read_file(s.path), s.doc.save());
  EXPECT_EQ(testing::dump(open_replica(s.path).doc), testing::dump(s.doc));
}

TEST(CrdtReplica, AnAppendCutOffAnywhereOpensAsTheDocumentBeforeIt) {
  qb::testing::TempDir dir;
  auto path = dir / "replica.automerge";
  Replica r = open_replica(path);
  put_title(r.doc, "t1", "first");
  put_title(r.doc, "t2", "second");
  save_replica(r);
  const std::string before = qb::testing::read_file(path);
  const std::string index = qb::testing::read_file(replica_index_path(path));
  const std::string before_dump = testing::dump(r.doc).dump();
  put_title(r.doc, "t1", "changed");  // one change: one appended chunk
  save_replica(r);
  const std::string after = qb::testing::read_file(path);
  ASSERT_GT(after.size(), before.size());

  for (size_t cut = before.size() + 1; cut < after.size(); ++cut) {
    SCOPED_TRACE(cut);
    qb::testing::write_file(path, after.substr(0, cut));
    qb::testing::write_file(replica_index_path(path), index);
    Replica torn = open_replica(path);
    EXPECT_EQ(testing::dump(torn.doc).dump(), before_dump);
    if (cut != before.size() + 1 && cut + 1 != after.size()) continue;
    // The next save cuts the rest of the failed append off and appends after the whole part.
    put_title(torn.doc, "t4", "fourth");
    save_replica(torn);
    std::filesystem::remove(replica_index_path(path));
    Replica loaded = open_replica(path);
    EXPECT_EQ(testing::dump(loaded.doc), testing::dump(torn.doc));
    EXPECT_EQ(qb::testing::read_file(path).substr(0, before.size()), before);
  }
  // No index, or one that names other bytes: the file is refused, never read in part.
  qb::testing::write_file(path, after.substr(0, after.size() - 1));
  for (bool with_index : {false, true}) {
    if (with_index) {
      std::string other = index;
      other.back() ^= 1;  // any other last byte: a fixed one would match one index in 256
      qb::testing::write_file(replica_index_path(path), other);
    }
    else std::filesystem::remove(replica_index_path(path));
    try {
      open_replica(path);
      ADD_FAILURE() << "opened a cut-off file";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "loading " + path.string());
    }
  }
}

// Runs the replica-level exchange in lockstep until both sides have nothing to send.
int sync_replicas(Replica& a, Replica& b, int* changes_sent = nullptr) {
  SyncState sa, sb;
  int rounds = 0;
  for (; rounds < 50; ++rounds) {
    auto ma = generate_sync_message(a, sa);
    if (ma) {
      if (changes_sent) *changes_sent += static_cast<int>(decode_sync_message(*ma).changes.size());
      receive_sync_message(b, sb, *ma);
    }
    auto mb = generate_sync_message(b, sb);
    if (mb) {
      if (changes_sent) *changes_sent += static_cast<int>(decode_sync_message(*mb).changes.size());
      receive_sync_message(a, sa, *mb);
    }
    if (!ma && !mb) break;
  }
  return rounds;
}

TEST(CrdtReplica, TwoFreshDevicesMergeTheirRowsIntoOneTableMap) {
  Replica a{fresh_document(), {}};
  Replica b{fresh_document(), {}};
  a.doc.put(map_at(a.doc, map_at(a.doc, kRoot, "goals"), "ga"), "title", std::string("from a"));
  a.doc.commit();
  b.doc.put(map_at(b.doc, map_at(b.doc, kRoot, "goals"), "gb"), "title", std::string("from b"));
  b.doc.commit();
  EXPECT_LT(sync_replicas(a, b), 50);
  EXPECT_EQ(a.doc.heads(), b.doc.heads());
  ObjId goals = *a.doc.get(kRoot, "goals")->map;
  EXPECT_EQ(a.doc.keys(goals), (std::vector<std::string>{"ga", "gb"}));
  EXPECT_EQ(testing::dump(a.doc), testing::dump(b.doc));

  // Identical histories settle without sending a change.
  Replica c{Document::load(a.doc.save()), {}};
  int sent = 0;
  sync_replicas(a, c, &sent);
  EXPECT_EQ(sent, 0);
}

TEST(CrdtReplica, LongHistoryReachesAFreshReplica) {
  Replica a{fresh_document(), {}};
  for (int i = 0; i < 60; ++i) {
    ObjId row = map_at(a.doc, map_at(a.doc, kRoot, "tasks"), "t" + std::to_string(i % 20));
    a.doc.put(row, "n", int64_t{i});
    a.doc.commit(i);
  }
  Replica b{fresh_document(), {}};
  sync_replicas(b, a);
  EXPECT_EQ(a.doc.heads(), b.doc.heads());
  EXPECT_EQ(testing::dump(a.doc), testing::dump(b.doc));
}

TEST(CrdtReplica, BadSyncMessagesLeaveDocumentAndStateUnchanged) {
  Replica ours{fresh_document(), {}};
  ours.doc.put(map_at(ours.doc, map_at(ours.doc, kRoot, "goals"), "g"), "title", std::string("x"));
  ours.doc.commit();
  Replica other{fresh_document(), {}};
  other.doc.put(map_at(other.doc, map_at(other.doc, kRoot, "goals"), "h"), "title", std::string("y"));
  other.doc.commit();
  SyncState other_state;
  std::string valid = *generate_sync_message(other, other_state);
  // A message that carries a change chunk, to damage inside. The first reply can hold no change
  // when our Bloom filter happens to match the other's change (about one time in a hundred); the
  // protocol asks for it by hash a round later, so exchange until a change travels.
  SyncState probe, ours_probe;
  std::string with_change;
  for (int round = 0; round < 4 && with_change.empty(); ++round) {
    if (auto to_other = generate_sync_message(ours, ours_probe)) receive_sync_message(other, probe, *to_other);
    auto to_ours = generate_sync_message(other, probe);
    if (!to_ours) continue;
    if (!decode_sync_message(*to_ours).changes.empty()) with_change = *to_ours;
    else receive_sync_message(ours, ours_probe, *to_ours);
  }
  ASSERT_FALSE(with_change.empty());
  SyncMessage decoded = decode_sync_message(with_change);
  decoded.changes[0][decoded.changes[0].size() / 2] ^= 1;
  std::string bad_change = encode_sync_message(decoded);

  std::string huge_count = std::string("\x42") + "\xff\xff\xff\xff\x0f";
  std::string bloom_probes = unhex("42" "00" "00" "01" "00" "07" "01" "0a" "ffffffff0f" "00" "00");
  const std::pair<const char*, std::string> garbage[] = {
      {"empty", ""},
      {"unknown type", "\x44" + valid.substr(1)},
      {"truncated", valid.substr(0, valid.size() - 4)},
      {"stray byte after the trailer", valid + "\xff"},
      {"random", "\x42\x13\x37\x00\x99garbage"},
      {"hash count beyond input", huge_count},
      {"Bloom filter probes", bloom_probes},
  };
  std::string before = ours.doc.save();
  SyncState state;
  for (const auto& [name, bytes] : garbage) {
    SCOPED_TRACE(name);
    try {
      receive_sync_message(ours, state, bytes);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "decoding sync message");
    }
  }
  // A damaged change fails to decode; a well-formed change that does not fit the history (its
  // author's first change numbered 2) is the document's own error, passed on as it is.
  Change gap;
  gap.actors = {std::string(16, '\x07')};
  gap.seq = 2;
  gap.start_op = 1;
  gap.ops.push_back(ChangeOp{{}, "k", kSet, int64_t{1}, {}});
  encode_change(gap);
  SyncMessage gap_message;
  gap_message.changes.push_back(gap.bytes);
  const std::pair<std::string, std::vector<std::string>> refused[] = {
      {bad_change, {"decoding sync message", "bad checksum"}},
      {encode_sync_message(gap_message), {"invalid seq: change 2 of an actor after 0"}},
  };
  for (const auto& [bytes, chain] : refused) {
    try {
      receive_sync_message(ours, state, bytes);
      ADD_FAILURE() << "accepted " << chain.back();
    } catch (const Error& e) {
      std::vector<std::string> got{e.message()};
      got.insert(got.end(), e.causes().begin(), e.causes().end());
      EXPECT_EQ(got, chain);
    }
  }
  EXPECT_EQ(ours.doc.save(), before);
  EXPECT_FALSE(state.their_heads.has_value());
  EXPECT_TRUE(state.shared_heads.empty());

  // The state still works: the real exchange goes through afterwards.
  receive_sync_message(ours, state, valid);
  EXPECT_TRUE(state.their_heads.has_value());
}

TEST(CrdtReplica, MapAtReplacesScalarsAndTextAtReadsOnlyStrings) {
  Document d = fresh_document();
  ObjId devices = map_at(d, kRoot, "devices");
  d.put(devices, "dev", int64_t{5});
  ObjId entry = map_at(d, devices, "dev");
  EXPECT_TRUE(d.get(devices, "dev")->is_map());
  d.put(entry, "name", std::string("laptop"));
  d.put(entry, "added", int64_t{3});
  EXPECT_EQ(text_at(d, entry, "name"), "laptop");
  EXPECT_EQ(text_at(d, entry, "added"), std::nullopt);
  EXPECT_EQ(text_at(d, entry, "missing"), std::nullopt);
  EXPECT_EQ(text_at(d, devices, "dev"), std::nullopt);
}

}  // namespace
}  // namespace qb::crdt
