// Damaged input that still passes the checksum: random byte changes inside valid documents,
// changes and sync messages must fail cleanly (qb::Error) or load, never crash or hang; what
// loads must survive a save and load.
#include <gtest/gtest.h>

#include <random>

#include "crdt/document.hpp"
#include "crdt/sync.hpp"
#include "node_peer.hpp"
#include "platform/error.hpp"

namespace qb::crdt {
namespace {

// A document with nested maps, several actors, overwrites and deletes.
Document sample() {
  Document a, b;
  a.set_actor(std::string("\x01\x01", 2));
  b.set_actor(std::string("\x02\x02", 2));
  ObjId m = a.put_map(kRoot, "m");
  for (int i = 0; i < 20; ++i) a.put(m, "k" + std::to_string(i), int64_t{i});
  a.put(kRoot, "s", std::string("text"));
  a.commit(1, "first");
  b.apply_chunks(a.save());
  b.put(*b.get(kRoot, "m")->map, "k3", 2.5);
  b.remove(kRoot, "s");
  b.commit(2);
  a.put(kRoot, "s", Bytes{"\x00\x01"});
  a.commit(3);
  a.apply_chunks(b.save());
  return a;
}

// Rewrites the checksum of the chunk at the start of `bytes` after its content changed.
std::string rechecksum(const std::string& bytes) {
  Reader r(std::string_view(bytes).substr(8));
  uint8_t type = r.byte();
  uint64_t length = r.uleb();
  size_t header = 8 + r.pos();
  if (length > bytes.size() - header) return bytes;
  return make_chunk(type, bytes.substr(header, length)) + bytes.substr(header + length);
}

TEST(CrdtFuzz, MutatedChunksFailCleanly) {
  Document doc = sample();
  const std::string inputs[] = {doc.save(), doc.change_bytes(0), doc.change_bytes(doc.change_count() - 1)};
  std::mt19937 rng(42);
  int loaded = 0;
  for (const std::string& input : inputs) {
    for (int i = 0; i < 1500; ++i) {
      std::string bad = input;
      int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) {
        size_t at = 9 + rng() % (bad.size() - 9);
        bad[at] = static_cast<char>(rng() % 4 == 0 ? 0xff : (bad[at] ^ (1 << (rng() % 8))));
      }
      Document d;
      try {
        d = Document::load(rechecksum(bad));
      } catch (const Error&) {
        continue;
      }
      ++loaded;
      // What loads saves to a document that loads the same.
      std::string saved = d.save();
      Document back = Document::load(saved);
      ASSERT_EQ(back.heads(), d.heads()) << "input " << &input - inputs << ", mutation " << i;
      ASSERT_EQ(testing::dump(back), testing::dump(d));
      ASSERT_TRUE(back.save() == saved);
    }
  }
  SUCCEED() << loaded << " mutations still loaded";
}

TEST(CrdtFuzz, MutatedSyncMessagesFailCleanly) {
  Document full = sample();
  Document empty;
  SyncState s1, s2;
  std::vector<std::string> messages;
  for (int round = 0; round < 5; ++round) {
    if (auto m = generate_sync_message(full, s1)) {
      messages.push_back(*m);
      receive_sync_message(empty, s2, decode_sync_message(*m));
    }
    if (auto m = generate_sync_message(empty, s2)) {
      messages.push_back(*m);
      receive_sync_message(full, s1, decode_sync_message(*m));
    }
  }
  ASSERT_GE(messages.size(), 2u);
  // Each mutated message goes to a copy of the full document and to an empty one, which takes
  // in whatever changes it carries.
  const std::string starts[] = {full.save(), Document().save()};
  std::mt19937 rng(7);
  int refused = 0, applied = 0;
  for (size_t n = 0; n < messages.size(); ++n) {
    const std::string& m = messages[n];
    for (int i = 0; i < 1000; ++i) {
      std::string bad = m;
      size_t at = rng() % bad.size();
      bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8)));
      const std::string& before = starts[i % 2];
      const Document original = Document::load(before);
      Document target = Document::load(before);
      SyncState state;
      try {
        receive_sync_message(target, state, decode_sync_message(bad));
      } catch (const Error&) {
        // Refused: the document is as it was, change for change.
        ++refused;
        ASSERT_EQ(target.heads(), original.heads()) << "message " << n << ", mutation " << i;
        ASSERT_EQ(testing::dump(target), testing::dump(original)) << "message " << n << ", mutation " << i;
        continue;
      }
      // Taken: the exchange goes on, and what the document now holds saves and loads back
      // the same.
      ++applied;
      (void)generate_sync_message(target, state);
      const std::string saved = target.save();
      const Document back = Document::load(saved);
      ASSERT_EQ(back.heads(), target.heads()) << "message " << n << ", mutation " << i;
      ASSERT_EQ(testing::dump(back), testing::dump(target)) << "message " << n << ", mutation " << i;
    }
  }
  // Both outcomes occur: a run where every mutation was refused would prove nothing of the
  // second check, and one where none was would mean the mutations never reached the reader.
  EXPECT_GT(refused, 0);
  EXPECT_GT(applied, 0);
}

}  // namespace
}  // namespace qb::crdt
