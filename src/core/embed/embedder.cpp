/*
 * Turns texts into unit-length vectors and query-text pairs into scores, and holds the arithmetic
 * that compares and stores vectors. Both models take the same path: texts are tokenized into
 * equally long rows, stacked into three tensors and run through the encoder; the embedder then
 * averages the rows of each text, while the reranker hands them to the classifier. The
 * process-wide models sit in slots reached through functions, and from_files builds separate ones.
 * The table of dot products adds in the same order as the single dot product, so a change to one
 * must be made in the other.
 */
#include "core/embed/embedder.hpp"

#include <cmath>
#include <cstring>
#include <optional>

#include "core/embed/bert.hpp"
#include "core/embed/model_cache.hpp"
#include "core/embed/model_files.hpp"
#include "core/embed/model_slot.hpp"
#include "core/embed/tokenizer.hpp"
#include "platform/async/work_pool.hpp"
#include "platform/error.hpp"

namespace qb::core::embed {

namespace {

// Algorithm shared by both models: configuration, weights, encoder (and head), tokenizer with
// batch padding and truncation replaced.
struct Loaded {
  std::shared_ptr<const BertModel> model;
  std::shared_ptr<const Tokenizer> tokenizer;
};

// The tokenizer is adjusted while this function alone holds it; afterwards it is reachable only
// through a pointer to const, like the model.
Loaded finish(ConvertedModel m, std::size_t max_tokens) {
  auto tokenizer = std::make_shared<Tokenizer>(std::move(m.tokenizer));
  tokenizer->set_batch_padding(static_cast<std::uint32_t>(0));
  tokenizer->set_truncation(max_tokens);
  return {std::move(m.model), std::move(tokenizer)};
}

Loaded load_model(std::string_view config_json, std::span<const std::uint8_t> weights, std::string_view tokenizer_json,
                  std::size_t max_tokens, bool with_head) {
  return finish(convert_model(config_json, weights, tokenizer_json, with_head, false), max_tokens);
}

// A carried model, through its converted copy on disk.
Loaded load_carried(const ModelFiles& f, std::string_view name, std::size_t max_tokens, bool with_head) {
  return finish(load_through_cache(f, with_head, model_cache_path(name)), max_tokens);
}

// A static inside a function is made on first call, by one thread only, so the slot exists
// whenever another file's initializer might ask for it.
ModelSlot<Embedder>& embedder_slot() {
  static ModelSlot<Embedder> slot;
  return slot;
}

ModelSlot<Reranker>& reranker_slot() {
  static ModelSlot<Reranker> slot;
  return slot;
}

// Refuses the files of an executable that does not carry the built-in models.
void require_carried(const ModelFiles& f, std::string_view model) {
  // Empty weights are the sign of a missing model, checked before the cache or the converter is
  // touched.
  if (f.weights.empty()) fail("this executable carries no built-in {} model", model);
}

}  // namespace

Embedder Embedder::load() {
  const ModelFiles& f = embedder_files();
  require_carried(f, "embedding");
  Loaded l = load_carried(f, "embedder", 256, false);
  return Embedder(std::move(l.model), std::move(l.tokenizer));
}

Embedder Embedder::from_files(std::string_view config_json, std::span<const std::uint8_t> weights,
                              std::string_view tokenizer_json, std::size_t max_tokens) {
  Loaded l = load_model(config_json, weights, tokenizer_json, max_tokens, false);
  return Embedder(std::move(l.model), std::move(l.tokenizer));
}

const Embedder& embedder() {
  return embedder_slot().get([] { return Embedder::load(); }, "loading embedding model");
}

std::vector<float> embed(std::string_view text) {
  // The model is fetched before the text is looked at, so the first call may bear the cost of
  // loading it.
  const Embedder& e = embedder();
  const std::string one(text);
  return embed_batch(e, std::span<const std::string>(&one, 1)).at(0);
}

std::vector<std::vector<float>> embed_batch(const Embedder& embedder, std::span<const std::string> texts) {
  // An empty list returns before the tokenizer and the encoder are run.
  if (texts.empty()) return {};
  const std::vector<Encoding> encodings = embedder.tokenizer().encode_batch(texts);
  const U32Tensor ids = batch_tensor(encodings, &Encoding::ids);
  const U32Tensor types = batch_tensor(encodings, &Encoding::type_ids);
  const U32Tensor mask = batch_tensor(encodings, &Encoding::attention_mask);
  const PackedHidden hidden = embedder.model().forward(ids, types, mask);
  // Mean over the real tokens, then divided by its Euclidean length (no epsilon: every text has
  // at least its two special tokens).
  const std::size_t H = hidden.width;
  std::vector<std::vector<float>> out(texts.size());
  for (std::size_t s = 0; s < texts.size(); ++s) {
    // The rows hold real tokens only, so no mask is needed here. Adding in double keeps the
    // rounding of a long text's sum small.
    std::vector<double> sum(H, 0.0);
    const std::size_t r0 = hidden.offsets[s], r1 = hidden.offsets[s + 1];
    for (std::size_t r = r0; r < r1; ++r) {
      const float* row = hidden.data.data() + r * H;
      for (std::size_t i = 0; i < H; ++i) sum[i] += row[i];
    }
    std::vector<float> mean(H);
    const float count = static_cast<float>(r1 - r0);
    // The sum is narrowed to float before the division; dividing in double first could change the
    // last bit of stored or compared vectors.
    for (std::size_t i = 0; i < H; ++i) mean[i] = static_cast<float>(sum[i]) / count;
    double sq = 0;
    for (float v : mean) sq += static_cast<double>(v) * v;
    // A mean of (3, 4) has the square sum 25 and the length 5, and becomes (0.6, 0.8). After this,
    // the dot product of two such vectors is their cosine, up to rounding.
    const float norm = static_cast<float>(std::sqrt(sq));
    for (float& v : mean) v /= norm;
    out[s] = std::move(mean);
  }
  return out;
}

float dot(std::span<const float> a, std::span<const float> b) {
  std::size_t k = std::min(a.size(), b.size());
  // Negative zero is the true neutral start: adding it to any value, -0.0 included, leaves that
  // value, where +0.0 would turn a sum of -0.0 into +0.0. Empty input thus gives -0.0. The longer
  // vector's tail is ignored.
  float sum = -0.0f;
  for (std::size_t i = 0; i < k; ++i) sum += a[i] * b[i];
  return sum;
}

namespace {

// Eight sums side by side, one per row of a block; each lane adds in the same order as dot.
typedef float Lanes __attribute__((vector_size(32)));
// Must match the vector type: 32 bytes are eight 4-byte floats.
constexpr std::size_t kLanes = 8;
// dot_block spells out four sums by hand, so this number cannot change without it.
constexpr std::size_t kQueries = 4;

// Four queries (the same k floats each) against one block of eight rows stored transposed
// (block[i * 8 + lane]); four independent chains keep the adder busy. Multiply and add stay
// two steps, as in dot: nothing here fuses them.
__attribute__((always_inline)) inline void dot_block(const float* const* q, std::size_t k, const float* block,
                                                    Lanes* sums) {
  Lanes s0, s1, s2, s3;
  // The same start as in dot, for the same signed zeros.
  for (std::size_t l = 0; l < kLanes; ++l) s0[l] = s1[l] = s2[l] = s3[l] = -0.0f;
  for (std::size_t i = 0; i < k; ++i) {
    Lanes b;
    // Copied rather than read through a Lanes pointer, because the block comes from a vector of
    // floats that need not be aligned to 32 bytes.
    std::memcpy(&b, block + i * kLanes, sizeof b);
    s0 = s0 + q[0][i] * b;
    s1 = s1 + q[1][i] * b;
    s2 = s2 + q[2][i] * b;
    s3 = s3 + q[3][i] * b;
  }
  sums[0] = s0;
  sums[1] = s1;
  sums[2] = s2;
  sums[3] = s3;
}

// The shared body is inlined here and compiled with 256-bit registers. The target names avx
// without fma, so the compiler has no fused multiply-add to use. It may be called only when
// kHasAvx is true.
__attribute__((target("avx"))) void dot_block_avx(const float* const* q, std::size_t k, const float* block,
                                                  Lanes* sums) {
  dot_block(q, k, block, sums);
}

void dot_block_plain(const float* const* q, std::size_t k, const float* block, Lanes* sums) {
  dot_block(q, k, block, sums);
}

const bool kHasAvx = __builtin_cpu_supports("avx");

// dot_table over rows [r0, r1) of `rows`, written to out[q * stride + r].
void dot_rows(std::span<const std::span<const float>> queries, std::span<const std::span<const float>> rows,
              std::size_t r0, std::size_t r1, float* out, std::size_t stride) {
  const std::size_t nq = queries.size();
  // Fills one row's column of the table with plain dot calls, for rows that fit no block.
  auto one = [&](std::size_t r) {
    for (std::size_t q = 0; q < nq; ++q) out[q * stride + r] = dot(queries[q], rows[r]);
  };
  std::vector<float> block;
  std::size_t r = r0;
  while (r + kLanes <= r1) {
    const std::size_t n = rows[r].size();
    bool same = true;
    // A block needs eight rows of one length, since a single k bounds the loop over all its lanes.
    for (std::size_t l = 1; l < kLanes; ++l) same = same && rows[r + l].size() == n;
    if (!same) {
      // Only one row is given up, then the window is tried again one further on. If row 3 alone
      // differs in length, rows 0 to 3 go singly and a block starts at row 4.
      one(r++);
      continue;
    }
    block.resize(n * kLanes);
    // Float i of all eight rows ends up side by side, so one load feeds every lane.
    for (std::size_t l = 0; l < kLanes; ++l)
      for (std::size_t i = 0; i < n; ++i) block[i * kLanes + l] = rows[r + l][i];
    for (std::size_t q = 0; q < nq;) {
      // A group of queries that sum over the same length; unused places repeat the first.
      const std::size_t k = std::min(queries[q].size(), n);
      const float* group[kQueries];
      std::size_t g = 0;
      // With rows of 384 floats and queries of 384, 500 and 256, the first two share k = 384 and
      // form a group; the third starts the next with k = 256.
      while (g < kQueries && q + g < nq && std::min(queries[q + g].size(), n) == k) {
        group[g] = queries[q + g].data();
        ++g;
      }
      // dot_block reads all four pointers whatever g is, so each must lead to k floats. The sums
      // of the repeats are left out when the results are written.
      for (std::size_t u = g; u < kQueries; ++u) group[u] = group[0];
      Lanes sums[kQueries];
      if (kHasAvx) dot_block_avx(group, k, block.data(), sums);
      else dot_block_plain(group, k, block.data(), sums);
      for (std::size_t u = 0; u < g; ++u)
        for (std::size_t l = 0; l < kLanes; ++l) out[(q + u) * stride + r + l] = sums[u][l];
      q += g;
    }
    r += kLanes;
  }
  // Fewer than eight rows are left here.
  for (; r < r1; ++r) one(r);
}

// Below this many multiplications a table is summed on the calling thread alone.
constexpr std::size_t kSplitWork = std::size_t{1} << 21;

}  // namespace

void dot_table(std::span<const std::span<const float>> queries, std::span<const std::span<const float>> rows,
               float* out) {
  const std::size_t nr = rows.size();
  std::size_t work = 0;
  for (const auto& q : queries) work += q.size();
  work *= nr;
  // Every value is summed by one thread in dot's order, so splitting the rows between the
  // process's cores changes no bit of the table.
  auto& pool = async::WorkPool::shared();
  // The tightest of three limits wins: the pool's size, at least 64 rows a part, and at least
  // kSplitWork multiplications a part. Ten queries of 384 floats against 10000 rows make 38400000
  // multiplications, which allow 18 parts, and the rows allow 156; a pool of 8 threads brings it
  // down to 9. Small tables give 0 or 1 and stay on this thread.
  const std::size_t parts = std::min({pool.threads() + 1, nr / (8 * kLanes), work / kSplitWork});
  if (parts < 2) {
    dot_rows(queries, rows, 0, nr, out, nr);
    return;
  }
  pool.run(parts, [&](std::size_t k) {
    // Neighbouring parts share their border, so the rows are covered once without gaps: 1000 rows
    // in 3 parts split at 333 and 666. Each part writes only its own columns of out, so no lock is
    // needed.
    const std::size_t from = nr * k / parts, to = nr * (k + 1) / parts;
    dot_rows(queries, rows, from, to, out, nr);
  });
}

// Stores the lowest byte first through shifts, whatever the machine's byte order: 1.0, with the
// bits 0x3F800000, becomes 00 00 80 3F.
std::vector<std::uint8_t> vec_to_blob(std::span<const float> vector) {
  std::vector<std::uint8_t> out(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &vector[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

// The inverse of vec_to_blob. The length is divided rounding down, so 10 bytes give two floats and
// the last two bytes are not read.
std::vector<float> blob_to_vec(std::span<const std::uint8_t> blob) {
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Widened before the shift, because a byte of 0x80 or more moved up by 24 would not fit a
    // signed int.
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

// The accessor picks which list of each encoding is stacked. The first encoding sets the width and
// the others must match it, which the tokenizer's batch padding provides for.
U32Tensor batch_tensor(std::span<const Encoding> encodings, EncodingAccessor accessor) {
  U32Tensor t;
  t.rows = encodings.size();
  t.cols = encodings.empty() ? 0 : (encodings[0].*accessor).size();
  t.data.reserve(t.rows * t.cols);
  for (const Encoding& e : encodings) {
    const auto& row = e.*accessor;
    if (row.size() != t.cols)
      fail("stack expects all tensors to have the same shape: [{}] and [{}]", t.cols, row.size());
    t.data.insert(t.data.end(), row.begin(), row.end());
  }
  return t;
}

Reranker Reranker::load() {
  const ModelFiles& f = reranker_files();
  require_carried(f, "reranking");
  // The head is asked for here because score ends in classify, which needs it.
  Loaded l = load_carried(f, "reranker", 320, true);
  return Reranker(std::move(l.model), std::move(l.tokenizer));
}

Reranker Reranker::from_files(std::string_view config_json, std::span<const std::uint8_t> weights,
                              std::string_view tokenizer_json, std::size_t max_tokens) {
  Loaded l = load_model(config_json, weights, tokenizer_json, max_tokens, true);
  return Reranker(std::move(l.model), std::move(l.tokenizer));
}

std::vector<float> Reranker::score(std::string_view query, std::span<const std::string> texts) const {
  if (texts.empty()) return {};
  const std::vector<Encoding> encodings = tokenizer_->encode_pair_batch(query, texts);
  const U32Tensor ids = batch_tensor(encodings, &Encoding::ids);
  const U32Tensor types = batch_tensor(encodings, &Encoding::type_ids);
  const U32Tensor mask = batch_tensor(encodings, &Encoding::attention_mask);
  // The classifier gives one raw score per sequence, in the order of the texts; nothing maps it to
  // a fixed range.
  return model_->classify(model_->forward(ids, types, mask));
}

std::vector<float> rerank(std::string_view query, std::span<const std::string> texts) {
  const Reranker& r = reranker_slot().get([] { return Reranker::load(); }, "loading reranking model");
  return r.score(query, texts);
}

// Reads a flag of the carried files without going through the slot, so asking does not build the
// model.
bool embedder_is_placeholder() { return embedder_files().placeholder; }
bool reranker_is_placeholder() { return reranker_files().placeholder; }

}  // namespace qb::core::embed
