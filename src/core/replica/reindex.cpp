#include "core/replica/reindex.hpp"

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

// Embeds `texts` batch by batch and stores each vector under the rowid at the same position.
void write_vectors(store::Store& store, store::VectorTable table, const std::vector<int64_t>& rowids,
                   const std::vector<std::string>& texts, TextEmbedder& embedder) {
  for (size_t start = 0; start < texts.size(); start += kBatch) {
    const size_t n = std::min(kBatch, texts.size() - start);
    std::vector<std::vector<float>> vectors = embedder.embed(std::span(texts).subspan(start, n));
    if (vectors.size() != n) fail("the embedder gave {} vectors for {} texts", vectors.size(), n);
    for (size_t i = 0; i < n; ++i) {
      store::delete_vector(store, table, rowids[start + i]);
      store::insert_vector(store, table, rowids[start + i], vectors.at(i));
    }
  }
}

}  // namespace

TextEmbedder& builtin_embedder() {
  static BuiltinEmbedder embedder;
  return embedder;
}

PriorTriggers prior_triggers(store::Store& store) {
  PriorTriggers prior;
  for (auto& p : store::pattern_triggers(store)) prior.emplace(std::move(p.id), std::move(p.trigger));
  return prior;
}

uint64_t reindex_vectors(store::Store& store, const PriorTriggers& prior, TextEmbedder& embedder) {
  using store::VectorTable;
  uint64_t written = 0;

  {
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
      if (have.contains(p.seq) && before != prior.end() && before->second == p.trigger) continue;
      rowids.push_back(p.seq);
      texts.push_back(p.trigger);
    }
    write_vectors(store, VectorTable::patterns, rowids, texts, embedder);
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
    write_vectors(store, VectorTable::episodes, rowids, texts, embedder);
    written += rowids.size();
  }
  return written;
}

}  // namespace qb::core::replica
