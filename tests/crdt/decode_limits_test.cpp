// Decompression bombs: messages of a few bytes that claim millions of rows or inflate to
// megabytes are refused before the decoder allocates for the claim. Memory is measured in the
// process (peak heap growth during the call), never by time.
#include <gtest/gtest.h>
#include <zlib.h>

#include "alloc_meter.hpp"
#include "crdt/change.hpp"
#include "crdt/document.hpp"
#include "crdt/replica.hpp"
#include "node_peer.hpp"
#include "platform/error.hpp"

namespace qb::crdt {
namespace {

using testing::AllocMeter;
using testing::unhex;

constexpr size_t kMiB = size_t{1} << 20;

std::string uleb(uint64_t v) {
  std::string out;
  put_uleb(out, v);
  return out;
}
std::string sleb(int64_t v) {
  std::string out;
  put_sleb(out, v);
  return out;
}
// `n` copies of one encoded value, as the canonical encoder writes them (one is a literal).
std::string run(uint64_t n, const std::string& value) {
  return sleb(n == 1 ? -1 : static_cast<int64_t>(n)) + value;
}

// Raw DEFLATE at the best ratio (zeros about 1,000:1).
std::string deflate_best(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Column metadata and data for (spec, data) pairs in spec order.
std::string columns(const std::vector<std::pair<uint32_t, std::string>>& cols) {
  std::string meta = uleb(cols.size()), data;
  for (const auto& [spec, bytes] : cols) {
    meta += uleb(spec) + uleb(bytes.size());
    data += bytes;
  }
  return meta + data;
}

// A compressed change chunk (type 2) around `content`: checksum of the plain change.
std::string compressed_change(const std::string& content) {
  std::string plain = make_chunk(kChunkChange, content);
  std::string z = deflate_best(content);
  return plain.substr(0, 8) + '\x02' + uleb(z.size()) + z;
}

// The content of a change by 02020202 whose columns are `cols`, followed by `extra` bytes.
std::string change_content(const std::vector<std::pair<uint32_t, std::string>>& cols,
                           const std::string& extra = "") {
  return unhex("00" "0402020202" "01" "01" "00" "00" "00") + columns(cols) + extra;
}

// Op columns of `rows` puts of null at key `key`, each a run: a few bytes however many rows.
std::vector<std::pair<uint32_t, std::string>> null_puts(uint64_t rows, const std::string& key = "y") {
  return {{21, run(rows, uleb(key.size()) + key)},
          {52, uleb(rows)},
          {66, run(rows, uleb(1))},
          {86, run(rows, uleb(0))},
          {112, run(rows, uleb(0))}};
}

// The result of receiving `message` on a fresh replica: the error chain, the peak heap growth
// during the call, and whether the document stayed as it was.
struct Outcome {
  std::vector<std::string> error;
  size_t peak = 0;
  bool unchanged = false;
};
Outcome receive(const std::string& message) {
  Replica r{fresh_document(), {}};
  std::string before = r.doc.save();
  SyncState state;
  Outcome out;
  {
    AllocMeter meter;
    try {
      receive_sync_message(r, state, message);
    } catch (const Error& e) {
      out.error.push_back(e.message());
      out.error.insert(out.error.end(), e.causes().begin(), e.causes().end());
    }
    out.peak = meter.peak();
  }
  out.unchanged = r.doc.save() == before;
  return out;
}

std::string message_of(std::vector<std::string> chunks) {
  SyncMessage m;
  m.type = 0x43;
  m.changes = std::move(chunks);
  return encode_sync_message(m);
}

TEST(CrdtDecodeLimits, BombsAreRefusedBeforeTheDecoderAllocatesForThem) {
  struct Case {
    const char* name;
    std::string message;
    size_t max_message;  // the message is this small
    std::string error;
  };
  std::vector<Case> cases;

  // A compressed change padded with zeros in its extra bytes, claiming four ops per byte of
  // its inflated content: 122 bytes once took 99 MiB, 1,077 bytes 1.45 GB.
  for (auto [padding, size] : {std::pair{100'000, 200}, {1'000'000, 1'100}, {4'000'000, 4'200}}) {
    uint64_t rows = 4 * (padding + 64);
    std::string content = change_content(null_puts(rows), std::string(padding, '\0'));
    cases.push_back({"compressed change padded with zeros", message_of({compressed_change(content)}),
                     static_cast<size_t>(size), "too many ops for the size of the change"});
  }

  // A document whose one compressed column (a change's extra bytes) is 4 MB of zeros, and
  // whose op columns claim four rows per inflated byte.
  {
    const size_t padding = 4'000'000;
    uint64_t rows = 4 * padding;
    std::string zeros = deflate_best(std::string(padding, '\0'));
    std::string content = unhex("01" "0401010101" "00");
    content += uleb(3) + uleb(1) + uleb(2) + uleb(86) + uleb(uleb((padding << 4) | 7).size() + 1) +
               uleb(87 | 8) + uleb(zeros.size());
    std::vector<std::pair<uint32_t, std::string>> ops = {{21, run(rows, unhex("0178"))},
                                                         {33, run(rows, uleb(0))},
                                                         {35, run(rows, sleb(1))},
                                                         {66, run(rows, uleb(1))},
                                                         {86, run(rows, uleb(0))},
                                                         {128, run(rows, uleb(0))}};
    std::string op_columns = columns(ops);
    size_t op_meta = uleb(ops.size()).size();
    for (const auto& [spec, bytes] : ops) op_meta += uleb(spec).size() + uleb(bytes.size()).size();
    content += op_columns.substr(0, op_meta);
    content += unhex("7f00") + "\x7f" + uleb((padding << 4) | 7) + zeros + op_columns.substr(op_meta);
    cases.push_back({"document with a compressed column of zeros",
                     message_of({make_chunk(kChunkDocument, content)}), 5'000,
                     "too many entries for the size of the document"});
  }

  // A run of a 1 MB key (compressing to about 1 KB) over 100,000 rows: 100 GB of key copies.
  {
    std::string key(1'000'000, 'k');
    std::string content = change_content(null_puts(100'000, key));
    cases.push_back({"run of a long key", message_of({compressed_change(content)}), 2'000,
                     "strings too large"});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << ", " << c.message.size() << " bytes");
    EXPECT_LE(c.message.size(), c.max_message);
    Outcome out = receive(c.message);
    EXPECT_EQ(out.error, (std::vector<std::string>{"decoding sync message", c.error}));
    EXPECT_LT(out.peak, 8 * kMiB);
    EXPECT_TRUE(out.unchanged);
  }
}

TEST(CrdtDecodeLimits, MessageFramingCostsLittleMoreThanItsBytes) {
  // Four million empty change entries (4 MB) once took 200 MiB; a million have entries (2 MB)
  // 300 MiB, and answering them tested every change against each.
  std::string empty_entries = unhex("43" "00" "00" "00") + uleb(4'000'000) + std::string(4'000'000, '\0');
  std::string haves = unhex("43" "00" "00") + uleb(1'000'000);
  for (int i = 0; i < 1'000'000; ++i) haves += unhex("0000");
  haves += unhex("00");
  std::string short_entries = unhex("43" "00" "00" "00") + uleb(1000);
  for (int i = 0; i < 1000; ++i) short_entries += unhex("05" "856f4a8300");

  Outcome empty = receive(empty_entries);
  EXPECT_TRUE(empty.error.empty());  // they carry no changes
  EXPECT_LT(empty.peak, kMiB);
  EXPECT_TRUE(empty.unchanged);
  for (const auto& [message, error] : {std::pair{haves, "too many have entries"},
                                       std::pair{short_entries, "change entry too short"}}) {
    Outcome out = receive(message);
    EXPECT_EQ(out.error, (std::vector<std::string>{"decoding sync message", error}));
    EXPECT_LT(out.peak, kMiB);
    EXPECT_TRUE(out.unchanged);
  }
}

TEST(CrdtDecodeLimits, OneMessageHoldsAtMostFourMillionEntries) {
  // A change listing more other actors than a message may decode entries (each a string once
  // decoded), refused before any is read.
  const uint64_t n = kPeerInput.entries + 1;
  std::string content = unhex("00" "0402020202" "01" "01" "00" "00") + uleb(n);
  for (uint64_t i = 0; i < n; ++i) {
    content += '\x03';
    content += static_cast<char>(0x10 + (i >> 16));
    content += static_cast<char>(i >> 8);
    content += static_cast<char>(i);
  }
  content += columns(null_puts(2));
  std::string message = message_of({make_chunk(kChunkChange, content)});
  Outcome out = receive(message);
  EXPECT_EQ(out.error, (std::vector<std::string>{"decoding sync message", "too many entries"}));
  EXPECT_LT(out.peak, message.size() + kMiB);  // the decoded message holds the entry's bytes
}

TEST(CrdtDecodeLimits, OneMessageDecodesToAtMostSixtyFourMebibytes) {
  // Changes that each hold 1 MiB of extra bytes, compressed: each is within its own share, but
  // not 65 of them in one message.
  std::vector<std::string> chunks;
  for (int i = 0; i < 65; ++i) {
    std::string content = change_content(null_puts(1), std::string(kMiB, static_cast<char>(i)));
    chunks.push_back(compressed_change(content));
  }
  std::string one = message_of({chunks[0]});
  std::string all = message_of(chunks);
  EXPECT_LT(all.size(), kMiB / 4);

  Outcome refused = receive(all);
  EXPECT_EQ(refused.error, (std::vector<std::string>{"decoding sync message", "decoded data too large"}));
  EXPECT_TRUE(refused.unchanged);
  // What a message decodes into stays in proportion to the limit (the inflated chunk and the
  // extra bytes it holds are both kept).
  EXPECT_LT(refused.peak, 3 * kPeerInput.bytes);
  EXPECT_LT(kPeerInput.bytes, 65 * kMiB);

  Replica r{fresh_document(), {}};
  SyncState state;
  receive_sync_message(r, state, one);
  EXPECT_EQ(r.doc.change_count(), 2u);
}

// A full document of many distinct keys: its key column, deflated, inflates to most of what a
// message may decode to, and a copy of its keys takes as much again. The copy of a literal string
// is no larger than the column bytes that hold it, so only what runs repeat is claimed beyond
// them (100,000 tasks with their criteria, 8.6 MB, were once refused with "strings too large").
TEST(CrdtDecodeLimits, AMessageOfManyDistinctKeysDecodesWithinTheLimit) {
  const size_t rows = 40'000;
  const std::string padding(1'000, 'x');
  Replica a{fresh_document(), {}};
  ObjId tasks = map_at(a.doc, kRoot, "tasks");
  for (size_t i = 0; i < rows; ++i) {
    a.doc.put(a.doc.put_map(tasks, std::to_string(i) + padding), "n", int64_t(i));
    if (i % 1'000 == 999) a.doc.commit();
  }
  a.doc.commit();
  // Twice the keys of the rows exceed what one message decodes to; once they do not.
  ASSERT_GT(2 * rows * padding.size(), kPeerInput.bytes);
  ASSERT_LT(rows * (padding.size() + 8), kPeerInput.bytes);

  Replica b{fresh_document(), {}};
  SyncState sa, sb;
  for (int round = 0; round < 10; ++round) {
    auto ma = generate_sync_message(a, sa);
    if (ma) receive_sync_message(b, sb, *ma);
    auto mb = generate_sync_message(b, sb);
    if (mb) receive_sync_message(a, sa, *mb);
    if (!ma && !mb) break;
  }
  EXPECT_EQ(b.doc.heads(), a.doc.heads());
  ObjId received = *b.doc.get(kRoot, "tasks")->map;
  EXPECT_EQ(b.doc.keys(received).size(), rows);
  EXPECT_EQ(b.doc.get(*b.doc.get(received, "39999" + padding)->map, "n")->scalar, Scalar(int64_t{39'999}));
}

// The content of a document chunk by one actor (01010101) without heads: change columns, then op
// columns, each block's metadata before the data.
std::string document_content(const std::vector<std::pair<uint32_t, std::string>>& change_cols,
                             const std::vector<std::pair<uint32_t, std::string>>& op_cols) {
  auto meta = [](const std::vector<std::pair<uint32_t, std::string>>& cols) {
    std::string out = uleb(cols.size());
    for (const auto& [spec, bytes] : cols) out += uleb(spec) + uleb(bytes.size());
    return out;
  };
  auto data = [](const std::vector<std::pair<uint32_t, std::string>>& cols) {
    std::string out;
    for (const auto& col : cols) out += col.second;
    return out;
  };
  return unhex("01" "0401010101" "00") + meta(change_cols) + meta(op_cols) + data(change_cols) + data(op_cols);
}

// The result of loading `bytes` as a saved file: the error, if any, and the peak heap growth.
Outcome load_saved(const std::string& bytes) {
  Outcome out;
  AllocMeter meter;
  try {
    Document::load(bytes);
  } catch (const Error& e) {
    out.error.push_back(e.message());
  }
  out.peak = meter.peak();
  return out;
}

// A saved file claims rows only as far as its columns bear the claim out: a row count taken from
// one column that the other columns do not hold, or that columns every row needs are missing
// for, is refused before anything is made for the rows (one such file of 302 bytes once took
// 254 MiB).
TEST(CrdtDecodeLimits, ASavedFileClaimsNoMoreRowsThanItsColumnsHold) {
  const uint64_t rows = uint64_t{1} << 25;
  const std::vector<std::pair<uint32_t, std::string>> one_change = {
      {1, run(1, uleb(0))}, {3, run(1, sleb(1))}, {19, run(1, sleb(3))}, {35, run(1, sleb(0))}, {64, run(1, uleb(0))},
      {86, run(1, uleb(0))}};
  const std::vector<std::pair<uint32_t, std::string>> three_ops = {
      {21, run(3, unhex("0178"))}, {33, run(3, uleb(0))}, {35, run(3, sleb(1))}, {66, run(3, uleb(1))},
      {86, run(3, uleb(0))}, {128, run(3, uleb(0))}};
  auto with = [](std::vector<std::pair<uint32_t, std::string>> cols, uint32_t spec, std::string data) {
    for (auto& col : cols)
      if (col.first == spec) col.second = std::move(data);
    return cols;
  };
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"the op ids claim millions of rows, the other op columns hold three",
       document_content(one_change, with(three_ops, 33, run(rows, uleb(0)))), "column has fewer entries than rows"},
      {"the op ids' counters hold more rows than their actors",
       document_content(one_change, with(three_ops, 35, run(rows, sleb(1)))), "column has more entries than rows"},
      {"millions of op ids and no other op column", document_content(one_change, {{33, run(rows, uleb(0))}}),
       "missing value metadata"},
      {"millions of op ids, their values and no counters",
       document_content(one_change, {{33, run(rows, uleb(0))}, {86, run(rows, uleb(0))}}), "invalid op id"},
      {"millions of op ids, their counters, their values and no keys",
       document_content(one_change, {{33, run(rows, uleb(0))}, {35, run(rows, sleb(1))}, {86, run(rows, uleb(0))}}),
       "unsupported operation: only map operations are supported"},
      {"millions of changes, the other change columns hold one",
       document_content(with(one_change, 1, run(rows, uleb(0))), three_ops), "column has fewer entries than rows"},
      {"millions of changes and no other change column", document_content({{1, run(rows, uleb(0))}}, three_ops),
       "missing value metadata"},
      {"millions of changes with their extra bytes and no seq",
       document_content({{1, run(rows, uleb(0))}, {86, run(rows, uleb(0))}}, three_ops), "invalid seq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = make_chunk(kChunkDocument, c.content);
    EXPECT_LT(file.size(), 200u);
    Outcome out = load_saved(file);
    EXPECT_EQ(out.error, std::vector<std::string>{c.error});
    EXPECT_LT(out.peak, kMiB);
  }
  // The three ops as they are decode to the end, where the document names no heads.
  EXPECT_EQ(load_saved(make_chunk(kChunkDocument, document_content(one_change, three_ops))).error,
            std::vector<std::string>{"mismatching heads"});
}

// Successors that are no rows are deletes, each rebuilt with its own copy of the key of the row
// it deletes: a row of one 100 kB key naming a thousand successors took 100 MB for a message of
// 100 kB, and its entries' share allowed 800 times as many.
TEST(CrdtDecodeLimits, DeletesOfALongKeyCopyItOnlyWithinTheLimit) {
  const std::string key(100'000, 'k');
  const std::vector<std::pair<uint32_t, std::string>> one_change = {
      {1, run(1, uleb(0))}, {3, run(1, sleb(1))}, {19, run(1, sleb(1))}, {35, run(1, sleb(0))}, {64, run(1, uleb(0))},
      {86, run(1, uleb(0))}};
  // One put of null at `key` by op 1, with `n` successors, ops 2 to n + 1.
  auto deleted_times = [&](uint64_t n) {
    const std::vector<std::pair<uint32_t, std::string>> ops = {
        {21, run(1, uleb(key.size()) + key)}, {33, run(1, uleb(0))},  {35, run(1, sleb(1))},
        {66, run(1, uleb(1))},                {86, run(1, uleb(0))},  {128, run(1, uleb(n))},
        {129, run(n, uleb(0))},               {131, run(1, sleb(2)) + run(n - 1, sleb(1))}};
    return message_of({make_chunk(kChunkDocument, document_content(one_change, ops))});
  };
  struct Case {
    uint64_t successors;
    std::string error;
  } cases[] = {
      // Within the limit the document decodes to its end: its ops do not fit its one change.
      {10, "op outside its change"},
      {1'000, "decoded data too large"},
      {100'000, "decoded data too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.successors);
    const std::string message = deleted_times(c.successors);
    EXPECT_LT(message.size(), 101'000u);
    Outcome out = receive(message);
    EXPECT_EQ(out.error, (std::vector<std::string>{"decoding sync message", c.error}));
    EXPECT_LT(out.peak, kPeerInput.bytes + 8 * kMiB);
    EXPECT_TRUE(out.unchanged);
  }
}

}  // namespace
}  // namespace qb::crdt
