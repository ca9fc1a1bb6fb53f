/*
 * Compares the rowids in the two vector tables with the rows of patterns and episodes, deletes
 * vectors whose row is gone and writes those that are lacking or outdated. A caller reads the
 * triggers with prior_triggers before it changes any row and may embed texts ahead with
 * embed_texts; reindex_vectors then takes both results. Texts that the ready map lacks also go
 * through embed_texts, so deduplication, batching and the count check hold on either path.
 */
#include "core/replica/reindex.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/embed/embedder.hpp"
#include "core/store/replica_rows.hpp"
#include "platform/error.hpp"

namespace qb::core::replica {

namespace {

class BuiltinEmbedder final : public TextEmbedder {
 public:
  std::vector<std::vector<float>> embed(std::span<const std::string> texts) override {
    if (texts.empty()) return {};
    return embed::embed_batch(embed::embedder(), texts);
  }
};

// Texts per forward pass: large enough to share the work, small enough to bound memory.
constexpr size_t kBatch = 32;

// Stores each text's vector under the rowid at the same position; texts missing from `ready`
// are embedded first.
void write_vectors(store::Store& store, store::VectorTable table, const std::vector<int64_t>& rowids,
                   const std::vector<std::string>& texts, TextEmbedder& embedder, const EmbeddedTexts& ready) {
  std::vector<std::string> missing;
  for (const std::string& text : texts)
    if (!ready.contains(text)) missing.push_back(text);
  // The embedder runs before the loop's first write, so its error comes before any vector here is
  // replaced. The at() below finds its text because each one absent from `ready` was put in
  // `missing`.
  const EmbeddedTexts fresh = embed_texts(missing, embedder);
  for (size_t i = 0; i < texts.size(); ++i) {
    auto found = ready.find(texts[i]);
    const std::vector<float>& vector = found != ready.end() ? found->second : fresh.at(texts[i]);
    // A pattern whose trigger changed still has its old vector under this rowid, so that one goes
    // before the new one is inserted.
    store::delete_vector(store, table, rowids[i]);
    store::insert_vector(store, table, rowids[i], vector);
  }
}

}  // namespace

TextEmbedder& builtin_embedder() {
  static BuiltinEmbedder embedder;
  return embedder;
}

EmbeddedTexts embed_texts(std::span<const std::string> texts, TextEmbedder& embedder) {
  std::vector<std::string> distinct;
  {
    // The views point into `texts`, which does not change here; views into `distinct` would dangle
    // when it grows and moves its strings.
    std::unordered_set<std::string_view> seen;
    for (const std::string& text : texts)
      if (seen.insert(text).second) distinct.push_back(text);
  }
  EmbeddedTexts out;
  for (size_t start = 0; start < distinct.size(); start += kBatch) {
    // The last batch takes what is left: 70 distinct texts go out as 32, 32 and 6.
    const size_t n = std::min(kBatch, distinct.size() - start);
    std::vector<std::vector<float>> vectors = embedder.embed(std::span(distinct).subspan(start, n));
    // The loop below reads n vectors by position, so a shorter answer would be read past its end.
    if (vectors.size() != n) fail("the embedder gave {} vectors for {} texts", vectors.size(), n);
    for (size_t i = 0; i < n; ++i) out.emplace(distinct[start + i], std::move(vectors[i]));
  }
  return out;
}

PriorTriggers prior_triggers(store::Store& store) {
  PriorTriggers prior;
  for (auto& p : store::pattern_triggers(store)) prior.emplace(std::move(p.id), std::move(p.trigger));
  return prior;
}

uint64_t reindex_vectors(store::Store& store, const PriorTriggers& prior, TextEmbedder& embedder,
                         const EmbeddedTexts& ready) {
  using store::VectorTable;
  uint64_t written = 0;

  {
    // Pattern vectors are stored under seq, a row number local to this device, while `prior` goes
    // by the id that devices share; hence the two lookups below.
    const std::unordered_set<int64_t> have = store::vector_rowids(store, VectorTable::patterns);
    const std::vector<store::PatternTrigger> patterns = store::pattern_triggers(store);
    std::unordered_set<int64_t> seqs;
    for (const auto& p : patterns) seqs.insert(p.seq);
    for (int64_t rowid : have)
      if (!seqs.contains(rowid)) store::delete_vector(store, VectorTable::patterns, rowid);
    std::vector<int64_t> rowids;
    std::vector<std::string> texts;
    for (const auto& p : patterns) {
      auto before = prior.find(p.id);
      // A vector stays only when all three conditions hold. A pattern absent from `prior` is
      // embedded even if its seq has a vector, since that one may belong to a deleted pattern
      // whose seq was used again.
      if (have.contains(p.seq) && before != prior.end() && before->second == p.trigger) continue;
      rowids.push_back(p.seq);
      texts.push_back(p.trigger);
    }
    write_vectors(store, VectorTable::patterns, rowids, texts, embedder, ready);
    written += rowids.size();
  }

  {
    const std::unordered_set<int64_t> have = store::vector_rowids(store, VectorTable::episodes);
    std::vector<store::EpisodeText> episodes = store::episode_texts(store);
    std::unordered_set<int64_t> ids;
    for (const auto& e : episodes) ids.insert(e.id);
    for (int64_t rowid : have)
      if (!ids.contains(rowid)) store::delete_vector(store, VectorTable::episodes, rowid);
    std::vector<int64_t> rowids;
    std::vector<std::string> texts;
    for (auto& e : episodes) {
      if (have.contains(e.id)) continue;
      rowids.push_back(e.id);
      texts.push_back(std::move(e.text));
    }
    write_vectors(store, VectorTable::episodes, rowids, texts, embedder, ready);
    written += rowids.size();
  }
  return written;
}

}  // namespace qb::core::replica
