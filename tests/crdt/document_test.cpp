// Documents: changes and saved documents byte for byte against worked examples, the map
// state rules, and what loading does with damaged or hostile bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>

#include "crdt/document.hpp"
#include "crdt/node_peer.hpp"
#include "platform/error.hpp"

namespace qb::crdt {
namespace {

using testing::hex;
using testing::unhex;

// The constants below are spaced and split over source lines, while hex() gives one unbroken
// string, so they pass through here before being compared or decoded.
std::string clean(std::string h) {
  std::erase(h, ' ');
  std::erase(h, '\n');
  return h;
}

// The two changes of the worked example: x = 1, y = true; then x = 2, delete y.
Document example_document() {
  Document d;
  // The actor is part of each change's bytes, so it has to be fixed for the expected bytes below
  // to be reproducible.
  d.set_actor(unhex("01010101"));
  d.put(kRoot, "x", int64_t{1});
  d.put(kRoot, "y", true);
  d.commit(100, "a");
  d.put(kRoot, "x", int64_t{2});
  d.remove(kRoot, "y");
  // No message this time, so the pair covers a change with a message and one without. The commit
  // time is encoded too and must stay fixed.
  d.commit(101);
  return d;
}

const char* kChange1 =
    "85 6f 4a 83 63 39 7c b1 01 28 00 04 01 01 01 01 01 01 e4 00 01 61 00 06 15 05 34 01 42 02"
    "56 03 57 01 70 02 7e 01 78 01 79 02 02 01 7e 14 02 01 02 00";
const char* kChange2 =
    "85 6f 4a 83 a5 07 a9 31 01 50 01 63 39 7c b1 af ce b7 b8 e7 0e 08 44 75 02 08 4c 6d f1 3a"
    "32 87 d2 1b b2 ee fb 7c ae 1a ad d9 62 04 01 01 01 01 02 03 e5 00 00 00 08 15 05 34 01 42"
    "03 56 03 57 01 70 02 71 02 73 02 7e 01 78 01 79 02 7e 01 03 7e 14 00 02 02 01 02 00 02 01";
const char* kSaved =
    "85 6f 4a 83 bd 36 f0 c3 00 85 01 01 04 01 01 01 01 01 a5 07 a9 31 1b 9a 0f bd 7d 6b d9 91"
    "4a 8b 9e f0 ae ef 72 02 c2 ef d4 1c eb 6e 8d ea 52 20 03 85 08 01 02 03 02 13 02 23 04 35"
    "05 40 03 43 02 56 02 0a 15 06 21 02 23 04 34 01 42 02 56 04 57 02 80 01 04 81 01 02 83 01"
    "03 02 00 02 01 02 02 7e e4 00 01 7f 01 61 00 01 7e 00 01 7f 00 02 07 02 01 78 7f 01 79 03"
    "00 7d 01 02 7f 03 03 01 02 14 7f 02 01 02 7d 01 00 01 02 00 7e 03 01 01";

TEST(CrdtDocument, ChangesAndSaveMatchTheWorkedExampleByteForByte) {
  Document d = example_document();
  // Stops the test if the count is off, since change_bytes() is called with indexes 0 and 1 right
  // after.
  ASSERT_EQ(d.change_count(), 2u);
  EXPECT_EQ(hex(d.change_bytes(0)), clean(kChange1));
  EXPECT_EQ(hex(d.change_bytes(1)), clean(kChange2));
  EXPECT_EQ(hex(d.save()), clean(kSaved));
  // A chunk's checksum is the start of its hash, which is why the head begins with the four bytes
  // that come second in kChange2.
  EXPECT_EQ(testing::heads_hex(d)[0].substr(0, 8), "a507a931");
  EXPECT_EQ(d.keys(kRoot), std::vector<std::string>{"x"});
}

TEST(CrdtDocument, LoadRebuildsTheChangesExactly) {
  // The saved form is one chunk for the whole history, not the two change chunks, so load has to
  // rebuild each change and arrive at the same bytes.
  Document d = Document::load(unhex(clean(kSaved)));
  ASSERT_EQ(d.change_count(), 2u);
  EXPECT_EQ(hex(d.change_bytes(0)), clean(kChange1));
  EXPECT_EQ(hex(d.change_bytes(1)), clean(kChange2));
  EXPECT_EQ(std::get<int64_t>(d.get(kRoot, "x")->scalar), 2);
  EXPECT_FALSE(d.get(kRoot, "y"));
  EXPECT_EQ(hex(d.save()), clean(kSaved));

  // Change chunks alone load to the same document, in any order.
  Document c = Document::load(unhex(clean(kChange2)) + unhex(clean(kChange1)));
  // The second change came first in the buffer and depends on the one after it, so it has to wait
  // for the rest of the input before it is applied.
  EXPECT_EQ(c.heads(), d.heads());
  EXPECT_EQ(hex(c.save()), clean(kSaved));
}

TEST(CrdtDocument, EveryScalarTypeEncodesLikeTheReference) {
  Document d;
  d.set_actor(std::string(16, '\xaa'));
  d.put(kRoot, "s", std::string("hi"));
  d.put(kRoot, "i", int64_t{-3});
  d.put(kRoot, "f", 1.5);
  d.put(kRoot, "t", true);
  d.put(kRoot, "n", std::monostate{});
  d.put(kRoot, "ts", Timestamp{1700000000123});
  d.put(kRoot, "b", Bytes{"\x01\x02\x03"});
  d.put(kRoot, "u", Uint{7});
  // The id from put_map can be written to at once, before any commit, so the map and its first key
  // land in the same change.
  ObjId m = d.put_map(kRoot, "m");
  d.put(m, "k", std::string("v"));
  Hash h = *d.commit(1700000000, "init");
  // The hash covers the whole encoded change, so this one value pins the encoding of each scalar
  // above together with the actor, time, message and order of the puts. Adding or reordering a put
  // needs a new reference hash.
  EXPECT_EQ(hash_hex(h), "ea0190aad39cb3fa64fd5a9048edf187e826a9a5603bd3ebd4e4c12fe676bfcd");

  Document back = Document::load(d.save());
  EXPECT_EQ(testing::dump(back), testing::dump(d));
  EXPECT_EQ(std::get<std::string>(back.get(*back.get(kRoot, "m")->map, "k")->scalar), "v");
}

TEST(CrdtDocument, ConcurrentWritesPickTheGreatestOpIdAndDeletesOnlyHideWhatTheySaw) {
  Document a;
  a.set_actor(unhex("01010101"));
  a.put(kRoot, "x", int64_t{1});
  a.put(kRoot, "gone", int64_t{1});
  a.commit();
  // b branches off here: it shares a's first change, and what the two write from now on is
  // concurrent until they exchange saves.
  Document b = Document::load(a.save());
  b.set_actor(unhex("02020202"));
  a.put(kRoot, "x", int64_t{10});
  a.remove(kRoot, "gone");
  b.put(kRoot, "x", int64_t{20});     // same counter as a's write: the greater actor wins
  b.put(kRoot, "gone", int64_t{2});  // concurrent with the delete: stays
  a.commit();
  b.commit();
  // A whole save is applied, including the first change that a already has; changes already
  // present are not added again.
  a.apply_chunks(b.save());
  b.apply_chunks(a.save());
  for (Document* d : {&a, &b}) {
    EXPECT_EQ(std::get<int64_t>(d->get(kRoot, "x")->scalar), 20);
    // Both writes of x replaced the value 1 but neither saw the other. Both stay as conflicting
    // values, and get() shows the winner.
    EXPECT_EQ(d->get_all(kRoot, "x").size(), 2u);
    // The delete names only the write it saw, a's 1. b's 2 is another op that replaced the same
    // write, so the key survives the merge.
    EXPECT_EQ(std::get<int64_t>(d->get(kRoot, "gone")->scalar), 2);
  }
  EXPECT_EQ(a.heads(), b.heads());
  EXPECT_EQ(testing::dump(Document::load(a.save())), testing::dump(b));
  // One put resolves the conflict.
  a.put(kRoot, "x", int64_t{30});
  a.commit();
  // The new put saw both 10 and 20 and replaces both, so a single value is left.
  EXPECT_EQ(a.get_all(kRoot, "x").size(), 1u);
}

TEST(CrdtDocument, AValuePutOverWinsOverTheShownOneAloneAndARaisedClockOverEveryOpBelowIt) {
  Document a;
  a.set_actor(unhex("01010101"));
  a.put(kRoot, "x", int64_t{1});
  a.commit();
  const std::string first = a.save();

  // Over a's first write, with an actor that sorts below every other.
  Document b = Document::load(first);
  // Eight zero bytes sort before the actors used here, even 00000001. The zeros are built by count
  // because a string literal would end at the first one.
  const std::string weightless = std::string(8, '\0') + "abcdefgh";
  // put_over() needs no commit() after it: its change is already the last of the history two lines
  // down.
  b.put_over(kRoot, "x", int64_t{5}, weightless);
  EXPECT_EQ(std::get<int64_t>(b.get(kRoot, "x")->scalar), 5);
  // change_shown() gives the hash of the change that wrote the value a key now shows: b's new
  // change here, a's first one below, and nothing for an absent key.
  EXPECT_EQ(b.change_shown(kRoot, "x"), b.change_hash(b.change_count() - 1));
  EXPECT_EQ(a.change_shown(kRoot, "x"), a.change_hash(0));
  EXPECT_EQ(b.change_shown(kRoot, "absent"), std::nullopt);
  // There has to be a shown value to put over; an absent key is refused even with a fresh actor.
  EXPECT_THROW(b.put_over(kRoot, "absent", int64_t{5}, "\x01another"), Error);
  EXPECT_THROW(b.put_over(kRoot, "x", int64_t{6}, weightless), Error);  // an actor the history has

  // A write made elsewhere after the first one counts as high and its actor sorts above: it wins.
  a.put(kRoot, "x", int64_t{2});
  a.commit();
  Document c = Document::load(first);
  c.set_actor(unhex("00000001"));  // below a's actor: only its counter can make it win
  c.raise_clock(100);
  c.put(kRoot, "y", int64_t{7});
  c.commit();
  // The history stood at op 1. Raising the clock to 100 makes the next op 101, and the put of x
  // below becomes 102.
  EXPECT_EQ(c.max_op(), 101u);
  c.put(kRoot, "x", int64_t{3});
  c.commit();
  for (Document* d : {&a, &b}) {
    // Each document also gets its own save back, which changes nothing, so the loop needs no
    // special case.
    d->apply_chunks(a.save());
    d->apply_chunks(b.save());
    EXPECT_EQ(std::get<int64_t>(d->get(kRoot, "x")->scalar), 2);
    // 2 and 5 each replaced the first write without seeing the other, so the losing 5 is still
    // held.
    EXPECT_EQ(d->get_all(kRoot, "x").size(), 2u);
  }
  EXPECT_EQ(testing::dump(Document::load(a.save())), testing::dump(b));
  // c's write counts above all of theirs, whatever its actor.
  for (Document* d : {&a, &b, &c}) {
    // c's write of x has counter 102 against 2 for the others, so it wins although its actor sorts
    // below a's.
    for (Document* from : {&a, &b, &c}) d->apply_chunks(from->save());
    EXPECT_EQ(std::get<int64_t>(d->get(kRoot, "x")->scalar), 3);
    EXPECT_EQ(std::get<int64_t>(d->get(kRoot, "y")->scalar), 7);
  }
  EXPECT_EQ(testing::dump(Document::load(c.save())), testing::dump(a));
}

TEST(CrdtDocument, ConcurrentChangesInOneBatchGiveTheSameDocumentAsOneByOne) {
  // 2,000 actors each write x on the same base: one batch in shuffled order, or one change at
  // a time in another order, gives the same heads, contents and values in Lamport order.
  Document base;
  base.set_actor(unhex("00"));
  base.put(kRoot, "x", int64_t{-1});
  base.commit();
  std::vector<std::string> changes;
  for (uint32_t i = 0; i < 2000; ++i) {
    Document d = Document::load(base.save());
    // Multiplying by an odd number modulo 2^32 maps different i to different keys, so the 2,000
    // actors are distinct while their order is scattered. For i = 0 the actor is four zero bytes,
    // still different from base's single one.
    uint32_t key = i * 2654435761u;  // actors not in creation order
    d.set_actor(std::string(reinterpret_cast<const char*>(&key), 4));
    d.put(kRoot, "x", int64_t{i});
    // Seven keys shared by all the actors, y0 to y6, so each ends with 285 or 286 conflicting
    // values.
    d.put(kRoot, "y" + std::to_string(i % 7), int64_t{i});
    d.commit();
    // Change 0 is the one from base; change 1 is this actor's own.
    changes.push_back(d.change_bytes(1));
  }
  std::mt19937 rng(3);
  std::shuffle(changes.begin(), changes.end(), rng);
  Document batch = Document::load(base.save());
  std::string all;
  for (const auto& c : changes) all += c;
  batch.apply_chunks(all);
  std::shuffle(changes.begin(), changes.end(), rng);
  Document single = Document::load(base.save());
  for (const auto& c : changes) single.apply_chunks(c);

  // Each change depends on base's alone and none on another, so all 2,000 are heads and base's
  // change no longer is.
  EXPECT_EQ(batch.heads().size(), 2000u);
  EXPECT_EQ(batch.heads(), single.heads());
  // The values in the order get_all() gives them, so comparing two lists checks the order of the
  // conflicts as well as their set.
  auto values = [](const Document& d) {
    std::vector<int64_t> out;
    for (const auto& v : d.get_all(kRoot, "x")) out.push_back(std::get<int64_t>(v.scalar));
    return out;
  };
  EXPECT_EQ(values(batch), values(single));
  // 2,000 and not 2,001: base's -1 was seen and replaced by each of the writes.
  EXPECT_EQ(values(batch).size(), 2000u);
  EXPECT_EQ(testing::dump(batch), testing::dump(single));
  Document back = Document::load(batch.save());
  EXPECT_EQ(back.heads(), batch.heads());
  EXPECT_EQ(values(back), values(batch));
  // Compared as a bool so that a failure does not print two large binary strings.
  EXPECT_TRUE(back.save() == batch.save());
}

std::string text_of(const std::optional<Value>& v) {
  // Maps, other scalar types and missing values all come out as "(none)", so a wrong result fails
  // the comparison instead of throwing from std::get.
  return v && !v->is_map() && std::holds_alternative<std::string>(v->scalar) ? std::get<std::string>(v->scalar) : "(none)";
}

TEST(CrdtDocument, MapsOfAFewAndOfManyKeysAnswerAlikeThroughEditsConflictsAndALoad) {
  // Small maps keep their keys listed and large ones hashed: sizes on both sides of the switch.
  for (int size : {3, 15, 16, 17, 40}) {
    SCOPED_TRACE(size);
    Document a;
    a.set_actor(unhex("0a0a0a0a"));
    const ObjId map = a.put_map(kRoot, "m");
    std::vector<std::string> keys;
    // None of the sizes is a multiple of 7 and 7 is prime, so each key comes up exactly once: size
    // 15 starts 0, 7, 14, 6. A size of 14 would repeat keys and break the expected list below.
    for (int i = 0; i < size; ++i) keys.push_back("key " + std::to_string((i * 7) % size));  // not in order
    for (const std::string& k : keys) a.put(map, k, k);
    a.commit();
    Document b = Document::load(a.save());
    b.set_actor(unhex("0b0b0b0b"));
    // The id made in a also names the map in b, since b loaded the change that created it.
    b.put(map, keys.front(), std::string("b's"));  // concurrent with a's below
    b.commit();
    a.put(map, keys.front(), std::string("a's"));
    a.remove(map, keys.back());
    a.put(map, "added", int64_t{1});
    a.commit();
    a.apply_chunks(b.save());

    // All keys but the removed last one, plus the added one. The sort is by bytes, as keys() lists
    // them, so "key 10" comes before "key 2".
    std::vector<std::string> expected(keys.begin(), keys.end() - 1);
    expected.push_back("added");
    std::sort(expected.begin(), expected.end());
    const Document loaded = Document::load(a.save());
    // The cast gives both elements the same pointer type; without it the braced list would mix
    // Document* and const Document* and not compile.
    for (const Document* d : {static_cast<const Document*>(&a), &loaded}) {
      EXPECT_EQ(d->keys(map), expected);
      EXPECT_EQ(d->get_all(map, keys.front()).size(), 2u);
      EXPECT_EQ(text_of(d->get(map, keys[1])), keys[1]);
      EXPECT_EQ(d->get(map, "added")->scalar, Scalar{int64_t{1}});
      EXPECT_FALSE(d->get(map, keys.back()).has_value());
      EXPECT_FALSE(d->get(map, "never").has_value());
    }
  }
}

TEST(CrdtDocument, EditsWithoutOpsAddNoChange) {
  Document d;
  // Removing a key that is not there records no op, so the commit has nothing to write and returns
  // an empty optional.
  d.remove(kRoot, "absent");
  EXPECT_FALSE(d.commit());
  EXPECT_EQ(d.change_count(), 0u);
  EXPECT_EQ(hex(d.save()), "856f4a83b81a9544000400000000");
  // No op created this object, so there is no map to put into.
  EXPECT_THROW(d.put(ObjId{5, 0}, "k", int64_t{1}), Error);
}

TEST(CrdtDocument, RefusesEditsTheFormatCannotHold) {
  Document d;
  // The byte ff never occurs in UTF-8, and c3 in the next line opens a two-byte sequence that is
  // cut short. Keys, string values and commit messages are each checked.
  EXPECT_THROW(d.put(kRoot, "bad\xff", int64_t{1}), Error);
  EXPECT_THROW(d.put(kRoot, "k", std::string("bad\xc3")), Error);
  EXPECT_THROW(d.put(kRoot, "k", UnknownScalar{4, "x"}), Error);
  // Type code 4 was refused just above, while 12 is accepted and has to come back with the same
  // code and bytes.
  d.put(kRoot, "k", UnknownScalar{12, "xy"});
  // A refused message must not lose the pending put: the next commit still writes it, and the
  // reloaded document has k.
  EXPECT_THROW(d.commit(0, std::string("\xff")), Error);
  d.commit(0, "fine");
  Document back = Document::load(d.save());
  EXPECT_EQ(std::get<UnknownScalar>(back.get(kRoot, "k")->scalar), (UnknownScalar{12, "xy"}));
  EXPECT_EQ(back.change_count(), 1u);
}

TEST(CrdtDocument, DamagedBytesFailAndLeaveNothingLoaded) {
  std::string good = unhex(clean(kSaved));
  // Starts with the empty input, which is refused like any other cut, and stops one byte short of
  // the whole.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_THROW(Document::load(good.substr(0, n)), Error);
  }
  for (size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    std::string bad = good;
    // One flipped bit per run, at each position in turn, so the chunk's header and checksum are
    // hit as well as its content.
    bad[i] ^= 0x20;
    EXPECT_THROW(Document::load(bad), Error);
  }
  // A valid change followed by a broken one: applying the stream adds neither.
  Document d;
  std::string stream = unhex(clean(kChange1)) + unhex(clean(kChange2)).substr(0, 40);
  EXPECT_THROW(d.apply_chunks(stream), Error);
  EXPECT_EQ(d.change_count(), 0u);
  EXPECT_TRUE(d.keys(kRoot).empty());
}

TEST(CrdtDocument, CompressedChangeChunksLoadWithTheHashOfThePlainChange) {
  std::string plain = unhex(clean(kChange1));
  // Skips the eight bytes of magic and checksum and the type byte, leaving the reader at the
  // content length.
  Reader r(std::string_view(plain).substr(9));
  uint64_t length = r.uleb();
  std::string content(r.take(length));
  // Keeps the plain change's checksum and only swaps the type for 2; the length written next is
  // that of the compressed bytes.
  std::string compressed = plain.substr(0, 8) + '\x02';
  std::string z = deflate_raw(content);
  put_uleb(compressed, z.size());
  compressed += z;
  Document d = Document::load(compressed);
  ASSERT_EQ(d.change_count(), 1u);
  // The document hands out the plain form, whichever form it was loaded from.
  EXPECT_EQ(hex(d.change_bytes(0)), hex(plain));
  EXPECT_EQ(testing::heads_hex(d)[0].substr(0, 8), "63397cb1");
  // The checksum must be that of the plain change, not of the compressed bytes.
  std::string wrong = make_chunk(2, z);
  EXPECT_THROW(Document::load(wrong), Error);
}

// A chunk of `type` with a correct checksum around `content`.
std::string chunk(uint8_t type, const std::string& content) { return make_chunk(type, content); }

TEST(CrdtDocument, HostileChunksFailQuickly) {
  // Change chunk whose action column claims 2^62 rows in a null run.
  std::string change = unhex("00" "0401010101" "01" "01" "00" "00" "00");
  std::string cols = unhex("01" "42" "0a");
  std::string col_data = unhex("0080808080808080804000");
  struct Case {
    const char* name;
    std::string bytes;
  };
  // chunk() gives each case a matching checksum, so the refusal has to come from the parser behind
  // that check.
  std::vector<Case> cases = {
      {"huge null run", chunk(1, change + cols + col_data)},
      {"huge value run", chunk(1, change + unhex("01420a") + unhex("ffffffffffffffff3f01"))},
      {"deps count beyond input", chunk(1, unhex("ffffffff0f"))},
      {"actor count beyond input", chunk(0, unhex("ffffff7f"))},
      {"column length beyond input", chunk(1, change + unhex("0142ffffff7f"))},
      {"columns out of order", chunk(1, change + unhex("02420115010001"))},
      {"compressed column in a change", chunk(1, change + unhex("014a0100"))},
      {"unknown chunk type", chunk(7, "")},
      {"list insert", chunk(1, change + unhex("0415023402420256027f00" "0001" "7f01" "7f00"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Document::load(c.bytes), Error);
  }
}

TEST(CrdtDocument, CompressedColumnsFromPeersInflateOnlyToABound) {
  // A document whose one compressed column would inflate to 300 MiB, from a peer: refused
  // once 64 MiB are inflated.
  std::string z;
  {
    z_stream zs{};
    // Negative window bits give raw deflate without a zlib header. Level 1 with run-length
    // matching is enough for zeros and keeps the setup fast.
    ASSERT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_RLE), Z_OK);
    std::string block(1 << 20, '\0');
    char out[1 << 16];
    for (int i = 0; i < 300; ++i) {
      zs.next_in = reinterpret_cast<Bytef*>(block.data());
      zs.avail_in = static_cast<uInt>(block.size());
      // A full output buffer means deflate may have more to give, so it is called again until it
      // leaves space. Only then is the block used up and the next one can be set.
      do {
        zs.next_out = reinterpret_cast<Bytef*>(out);
        zs.avail_out = sizeof(out);
        deflate(&zs, i == 299 ? Z_FINISH : Z_NO_FLUSH);
        z.append(out, sizeof(out) - zs.avail_out);
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
  }
  std::string content = unhex("0000" "00" "01" "2d");  // no actors, heads or change columns
  put_uleb(content, z.size());
  content += z;
  Document d;
  // EXPECT_THROW would accept any Error, including one raised for some other reason after
  // inflating everything; the message shows that the bound stopped it.
  try {
    d.apply_chunks(chunk(0, content));
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "decoded data too large");
  }
}

}  // namespace
}  // namespace qb::crdt
