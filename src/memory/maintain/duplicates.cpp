// Duplicate learnings: linked pairs form groups, and each group keeps its oldest learning id.
#include <numeric>

#include "memory/learnlog/event_store.hpp"
#include "memory/maintain/marks.hpp"
#include "memory/maintain/similarity.hpp"

namespace qb::memory::maintain {
namespace {

constexpr float kDuplicateSimilarity = 0.95f;

// Disjoint sets over positions of the vector list.
class Groups {
 public:
  explicit Groups(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), size_t{0}); }
  size_t root(size_t x) {
    while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
    return x;
  }
  void join(size_t a, size_t b) { parent_[root(a)] = root(b); }

 private:
  std::vector<size_t> parent_;
};

}  // namespace

TextMap find_duplicates(ledger::Ledger& ledger, const VectorList& vectors, const EpisodeMap& episodes) {
  TextMap learning_ids;
  for (const auto& [uuid, episode] : episodes) {
    auto id = learnlog::learning_of_ref(ledger, uuid);
    learning_ids[uuid] = id ? std::move(*id) : learnlog::learn_episode(ledger, episode);
  }

  // Only learnings of one space and kind are compared.
  std::map<std::pair<Space, Kind>, std::vector<size_t>> classes;
  for (size_t i = 0; i < vectors.size(); ++i) {
    const Episode& e = episodes.find(vectors[i].first)->second;
    classes[{e.space, e.kind}].push_back(i);
  }
  Groups groups(vectors.size());
  std::vector<bool> linked(vectors.size(), false);
  for (const auto& entry : classes) {
    const std::vector<size_t>& members = entry.second;  // named: the lambda below captures it
    std::vector<const std::vector<float>*> rows;
    rows.reserve(members.size());
    for (size_t i : members) rows.push_back(&vectors[i].second);
    for_each_close_pair(rows, kDuplicateSimilarity, [&](size_t a, size_t b) {
      groups.join(members[a], members[b]);
      linked[members[a]] = linked[members[b]] = true;
    });
  }

  // The member with the smallest learning id (byte order) is kept; ties keep the earlier one.
  std::map<size_t, size_t> kept;  // root -> position kept
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (!linked[i]) continue;
    auto [it, fresh] = kept.try_emplace(groups.root(i), i);
    if (!fresh && learning_ids.find(vectors[i].first)->second <
                      learning_ids.find(vectors[it->second].first)->second)
      it->second = i;
  }
  TextMap duplicates;
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (!linked[i]) continue;
    const std::string& keep = vectors[kept[groups.root(i)]].first;
    if (vectors[i].first != keep) duplicates[vectors[i].first] = keep;
  }
  return duplicates;
}

}  // namespace qb::memory::maintain
