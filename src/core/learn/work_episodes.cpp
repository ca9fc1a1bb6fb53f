#include "core/learn/work_episodes.hpp"

#include "core/embed/embedder.hpp"

namespace qb::core::learn {

int64_t record_episode(store::Store& store, const store::NewWorkEpisode& episode) {
  return store.add_episode(episode, embed::embed(episode.embed_text));
}

}  // namespace qb::core::learn
