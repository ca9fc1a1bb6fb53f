#include "memory/recall/search.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <span>

#include "core/embed/coarse_dots.hpp"
#include "core/embed/embedder.hpp"
#include "core/embed/rank_fusion.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/states.hpp"
#include "memory/ledger/project_identity.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/async/work_pool.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::recall {

namespace {
constexpr size_t kBatch = 32;
constexpr size_t kFusedVectors = 50;
constexpr int64_t kWordCandidates = 50;
constexpr float kGate = 0.2f;
constexpr float kProjectBonus = 0.008196721f;  // 1/122
constexpr float kNearDuplicate = 0.82f;
constexpr size_t kNearBlockRows = 64;
constexpr size_t kNearRunRows = 1024;  // the fewest rows worth a run of their own
// Most hits meet a newer copy among their first few neighbours; only past this many looks does
// the check also walk the rows created after the hit.
constexpr size_t kLooksBeforeNewerRows = 8;
// From this many rows on the similarities are bounded from the rows' 8-bit form first, and
// summed in full only where the bound leaves it open; below it making the form costs more than
// it saves, unless the table was read with it.
constexpr size_t kCoarseFromRows = 4096;

using core::embed::CoarseRows;
using core::embed::rank_share;

// dot(query, row) for each row that may be among the kFusedVectors most similar; every other
// row gets -inf, and then `left_out` is set: the caller sums the word matches' rows itself, with
// dot() as here. With the 8-bit form those are the rows whose upper bound reaches the
// kFusedVectors-th largest lower bound: each of the rows it leaves out is less similar than that
// many rows, and no number is a NaN with its sign bit clear, so the order of similarity, the
// gate and the similarities of the candidates are those of every row summed in full.
std::vector<float> query_similarities(const ledger::VectorTable& vectors, const CoarseRows* coarse,
                                      std::span<const float> query, bool& left_out) {
  left_out = false;
  const size_t n = vectors.rows.size();
  std::vector<float> to_query(n);
  std::optional<CoarseRows::Query> q;
  if (coarse) q = coarse->query(query);
  if (!q || !q->bounded || n <= kFusedVectors) {
    core::embed::dot_table({&query, 1}, vectors.rows, to_query.data());
    return to_query;
  }
  std::vector<double> low(n), high(n);
  coarse->bounds(*q, 0, n, low.data(), high.data());
  std::vector<double> lows = low;
  std::nth_element(lows.begin(), lows.begin() + static_cast<std::ptrdiff_t>(kFusedVectors - 1), lows.end(),
                   std::greater<>());
  const double least = lows[kFusedVectors - 1];
  left_out = true;
  for (size_t row = 0; row < n; ++row)
    to_query[row] = high[row] >= least ? core::embed::dot(query, vectors.rows[row])
                                       : -std::numeric_limits<float>::infinity();
  return to_query;
}

// For each row index in `own`, every other row at least kNearDuplicate similar to it, in row
// order. The rows are cut into one run per core, scanned side by side on the work pool and
// joined in row order; each run goes a block of rows at a time: the table of every one against
// every row would be megabytes of fresh memory, written once and read once. With the 8-bit form
// (`coarse`) only the rows whose bound reaches kNearDuplicate are summed in full.
std::vector<std::vector<size_t>> near_duplicate_rows(const ledger::VectorTable& vectors, const CoarseRows* coarse,
                                                     const std::vector<size_t>& own) {
  std::vector<std::span<const float>> own_vectors;
  std::vector<CoarseRows::Query> own_coarse;
  for (size_t row : own) {
    own_vectors.push_back(vectors.rows[row]);
    if (coarse) own_coarse.push_back(coarse->query(vectors.rows[row]));
  }
  const std::span<const std::span<const float>> all_rows(vectors.rows);
  async::WorkPool& pool = async::WorkPool::shared();
  const size_t runs = std::max<size_t>(1, std::min(pool.threads() + 1, all_rows.size() / kNearRunRows));
  // runs_near[run][h]: the neighbours of own[h] among that run's rows.
  std::vector<std::vector<std::vector<size_t>>> runs_near(runs, std::vector<std::vector<size_t>>(own.size()));
  pool.run(runs, [&](size_t run) {
    const size_t first = all_rows.size() * run / runs, last = all_rows.size() * (run + 1) / runs;
    const size_t block = std::min(kNearBlockRows, last - first);
    if (coarse) {
      std::vector<size_t> open;                    // rows the bound leaves open, in order
      std::vector<std::span<const float>> summed;  // their vectors
      std::vector<float> near(block);
      for (size_t from = first; from < last; from += kNearBlockRows) {
        const size_t count = std::min(kNearBlockRows, last - from);
        for (size_t h = 0; h < own.size(); ++h) {
          open.clear();
          coarse->rows_reaching(own_coarse[h], from, from + count, kNearDuplicate, open);
          std::erase(open, own[h]);
          if (open.empty()) continue;
          summed.clear();
          for (size_t row : open) summed.push_back(all_rows[row]);
          core::embed::dot_table({&own_vectors[h], 1}, summed, near.data());
          for (size_t i = 0; i < open.size(); ++i)
            if (near[i] >= kNearDuplicate) runs_near[run][h].push_back(open[i]);
        }
      }
      return;
    }
    std::vector<float> near(own.size() * block);
    for (size_t from = first; from < last; from += kNearBlockRows) {
      const size_t count = std::min(kNearBlockRows, last - from);
      core::embed::dot_table(own_vectors, all_rows.subspan(from, count), near.data());
      for (size_t h = 0; h < own.size(); ++h) {
        const float* to_own = near.data() + h * count;
        for (size_t k = 0; k < count; ++k)
          if (from + k != own[h] && to_own[k] >= kNearDuplicate) runs_near[run][h].push_back(from + k);
      }
    }
  });
  std::vector<std::vector<size_t>> near_rows = std::move(runs_near[0]);
  for (size_t run = 1; run < runs; ++run)
    for (size_t h = 0; h < own.size(); ++h)
      near_rows[h].insert(near_rows[h].end(), runs_near[run][h].begin(), runs_near[run][h].end());
  return near_rows;
}
}  // namespace

size_t fill_vectors(ledger::Ledger& ledger, SearchModels& models) {
  // The usual case, nothing missing, is answered without reading a single episode.
  if (!ledger::has_episodes_without_vector(ledger)) return 0;
  std::vector<Episode> missing = ledger::query_episodes(ledger, ledger::EpisodeWhere::without_vector);
  for (size_t start = 0; start < missing.size(); start += kBatch) {
    size_t end = std::min(missing.size(), start + kBatch);
    std::vector<std::string> texts;
    for (size_t i = start; i < end; ++i) texts.push_back(text::why_instead_text(missing[i]));
    std::vector<std::vector<float>> vectors = models.embed_batch(texts);
    if (vectors.size() != texts.size()) throw Error("the embedder returned a wrong number of vectors");
    for (size_t i = start; i < end; ++i) ledger::store_vector(ledger, missing[i], vectors[i - start]);
  }
  return missing.size();
}

namespace {
using Fused = std::map<std::string, float, std::less<>>;

// The kFusedVectors rows most similar to the query (`to_query`, one similarity per row), most
// similar first (ties in uuid order): only the first kFusedVectors of the whole order count, so
// only they are put in order.
std::vector<size_t> most_similar_rows(const std::vector<float>& to_query) {
  std::vector<size_t> similar(to_query.size());
  std::iota(similar.begin(), similar.end(), size_t{0});
  const size_t most_similar = std::min(kFusedVectors, similar.size());
  std::partial_sort(similar.begin(), similar.begin() + static_cast<std::ptrdiff_t>(most_similar), similar.end(),
                    [&](size_t a, size_t b) {
                      int c = research::total_order(to_query[a], to_query[b]);
                      return c != 0 ? c > 0 : a < b;
                    });
  similar.resize(most_similar);
  return similar;
}

// The candidates with their fused score: the rows most similar to the query (`similar`, from
// most_similar_rows) and the word matches, each adding its rank's share, then the gate. The
// word matches' error (`words_error`) is thrown once the similar rows are in, as before the
// words are looked at.
Fused fuse_candidates(const ledger::VectorTable& vectors, const std::vector<float>& to_query,
                      const std::vector<size_t>& similar, const std::vector<std::string>& by_words,
                      const std::vector<std::string>& all_words, const std::exception_ptr& words_error) {
  Fused fused;
  for (size_t i = 0; i < similar.size(); ++i) fused[vectors.uuids[similar[i]]] += rank_share(i);
  if (words_error) std::rethrow_exception(words_error);
  for (size_t i = 0; i < by_words.size(); ++i) fused[by_words[i]] += rank_share(i);

  // The gate lets through the rows before the first one below it in the order of similarity,
  // and every learning that has all the words. In that order a NaN with its sign bit clear
  // comes before every number, and stops the gate at once; otherwise the rows before the first
  // one below the gate are those at or above it.
  std::vector<char> passes(vectors.rows.size(), 0);
  if (std::none_of(to_query.begin(), to_query.end(), [](float s) { return std::isnan(s) && !std::signbit(s); }))
    for (size_t row = 0; row < to_query.size(); ++row) passes[row] = to_query[row] >= kGate;
  std::set<std::string, std::less<>> with_all_words(all_words.begin(), all_words.end());
  std::erase_if(fused, [&](const auto& entry) {
    if (with_all_words.contains(entry.first)) return false;
    std::optional<size_t> row = vectors.find(entry.first);
    return !row || !passes[*row];
  });

  return fused;
}

// The hits among the fused candidates: each one's episode, in `space` when given, neither retired
// nor marked a duplicate by upkeep, its score raised for `project`'s own and related learnings and
// halved for a superseded one.
std::vector<research::SearchHit> read_hits(ledger::Ledger& ledger, const Fused& fused, std::optional<Space> space,
                                 const std::optional<std::string>& project, const ledger::VectorTable& vectors,
                                 const std::vector<float>& to_query) {
  std::map<std::string, ledger::EpisodeMeta, std::less<>> meta;
  try {
    meta = ledger::read_episode_meta(ledger);
  } catch (const std::exception&) {
    // Without upkeep's marks nothing is skipped as a duplicate and nothing is stale.
  }
  std::map<std::string_view, std::string> learning_of;
  for (const auto& [uuid, fused_score] : fused)
    if (auto learning = learnlog::learning_of_ref(ledger, uuid)) learning_of.emplace(uuid, std::move(*learning));
  learnlog::LearningStates states;
  try {
    std::vector<std::string> learnings;
    for (const auto& [uuid, learning] : learning_of) learnings.push_back(learning);
    states = learnlog::learning_states_of(ledger, learnings);
  } catch (const std::exception&) {
    // Without states nothing is retired or superseded.
  }
  std::set<std::string> related;
  if (project) related = ledger::related_projects(ledger, *project);

  std::vector<research::SearchHit> hits;
  for (const auto& [uuid, fused_score] : fused) {
    std::optional<Episode> episode = ledger::episode_by_uuid(ledger, uuid);
    if (!episode) continue;
    bool demoted = false;
    if (auto learning = learning_of.find(uuid); learning != learning_of.end()) {
      if (auto it = states.find(learning->second); it != states.end()) {
        if (it->second.retired) continue;
        demoted = it->second.superseded_by.has_value();
      }
    }
    if (space && *space != episode->space) continue;
    float score = fused_score;
    if (project && (!episode->project || related.contains(*episode->project))) score += kProjectBonus;
    std::optional<std::string> stale;
    if (auto it = meta.find(uuid); it != meta.end()) {
      if (it->second.dup_of) continue;
      stale = it->second.stale;
    }
    research::SearchHit hit;
    hit.episode = std::move(*episode);
    hit.score = demoted ? score * 0.5f : score;
    hit.demoted = demoted;
    hit.stale = std::move(stale);
    if (std::optional<size_t> row = vectors.find(uuid)) hit.similarity = to_query[*row];
    hits.push_back(std::move(hit));
  }

  return hits;
}

// The near neighbours of some of the candidates: one list per row of `rows` (ascending), filled
// once `wait` has returned (which throws the error of the work that fills them).
struct NearLists {
  const std::vector<size_t>* rows;
  const std::vector<std::vector<size_t>>* near;
  std::function<void()> wait;
};

// An older learning that a newer one in the same space says again gives way to it: each hit not
// demoted yet is halved and marked when one of its near neighbours (in `parts`, which hold every
// candidate's) is such a learning. The hits of each part are looked at as soon as it is ready:
// whether a hit gives way depends on its own neighbours only, not on the order of the hits.
void demote_said_again(ledger::Ledger& ledger, std::vector<research::SearchHit>& hits,
                       const ledger::VectorTable& vectors, std::span<const NearLists> parts) {
  struct Scanned {
    research::SearchHit* hit;
    size_t part, at;  // its list: (*parts[part].near)[at]
  };
  std::vector<Scanned> scanned;
  for (research::SearchHit& hit : hits) {
    if (hit.demoted) continue;
    auto own = vectors.find(hit.episode.uuid);
    if (!own) continue;
    for (size_t k = 0; k < parts.size(); ++k) {
      const std::vector<size_t>& rows = *parts[k].rows;
      auto at = std::lower_bound(rows.begin(), rows.end(), *own);
      if (at == rows.end() || *at != *own) continue;
      scanned.push_back({&hit, k, static_cast<size_t>(at - rows.begin())});
      break;
    }
  }
  // Only a neighbour newer than the hit and in its space can demote it. Each hit's neighbours
  // are looked up one by one until one does: the row's own columns say whether it could, and
  // only then is the episode read in full (absent or unreadable ones, and rows whose time or
  // space is no text, never count). Any failure to read leaves every hit undemoted.
  std::vector<char> demote(scanned.size(), 0);
  bool failed = false;
  std::optional<ledger::EpisodeRowReader> reader;
  std::optional<ledger::NewerEpisodeRows> newer;
  // Each row is looked up once: where it says it belongs (nothing when it is absent or does not
  // say), and, once read in full, its own creation time and space (nothing when it no longer reads).
  struct Seen {
    std::optional<std::pair<std::string, std::string>> place;
    bool read = false;
    std::optional<std::pair<std::string, Space>> episode;
  };
  std::vector<Seen> seen;
  std::vector<uint32_t> seen_at(vectors.rows.size(), 0);  // 1 + the row's place in `seen`; 0: not looked up
  std::optional<size_t> reader_on;                        // the row the reader stands on
  auto add_seen = [&](size_t row, std::optional<ledger::EpisodePlace> place) -> Seen& {
    Seen& added = seen.emplace_back();
    seen_at[row] = static_cast<uint32_t>(seen.size());
    if (place) added.place.emplace(place->created_at, place->space);
    return added;
  };
  auto seek = [&](size_t row) {
    const bool found = reader->seek(vectors.uuids[row]);
    reader_on = found ? std::optional(row) : std::nullopt;
    return found;
  };
  // Whether the neighbour `row` demotes `own`.
  auto demotes = [&](size_t row, const Episode& own) {
    Seen& r = seen_at[row] ? seen[seen_at[row] - 1]
                           : add_seen(row, seek(row) ? reader->place() : std::optional<ledger::EpisodePlace>());
    if (!r.place || !(r.place->first > own.created_at) || r.place->second != word(own.space)) return false;
    if (!r.read) {
      if (reader_on != row && !seek(row)) return false;
      if (std::optional<Episode> e = reader->readable()) r.episode.emplace(std::move(e->created_at), e->space);
      r.read = true;
    }
    return r.episode && r.episode->first > own.created_at && r.episode->second == own.space;
  };
  for (size_t k = 0; k < parts.size(); ++k) {
    parts[k].wait();  // outside the reads' failures: an error of the scan is the search's
    if (failed) continue;
    try {
      if (!reader) reader.emplace(ledger);
      for (size_t h = 0; h < scanned.size(); ++h) {
        if (scanned[h].part != k) continue;
        const Episode& own = scanned[h].hit->episode;
        const std::vector<size_t>& near = (*parts[k].near)[scanned[h].at];
        // The neighbours are taken in row order. A hit among the newest learnings can have
        // thousands of them and only a few newer rows in the whole ledger: past the first few
        // looks, the rows created after it are walked too, a row for each neighbour, and once
        // that walk is over every neighbour that could demote it has been met on it.
        bool walking = false;
        for (size_t next = 0; next < near.size() && !demote[h]; ++next) {
          if (demotes(near[next], own)) {
            demote[h] = 1;
            break;
          }
          if (next + 1 < kLooksBeforeNewerRows) continue;
          if (!newer) newer.emplace(ledger);
          if (!walking) newer->start(own.created_at);
          walking = true;
          bool met = false;
          while ((met = newer->next()) && !newer->uuid()) {
          }
          if (!met) break;  // every newer row met
          // The hit's neighbours are in row order, which is uuid order.
          const std::string_view uuid = *newer->uuid();
          auto at = std::lower_bound(near.begin(), near.end(), uuid,
                                     [&](size_t row, std::string_view u) { return vectors.uuids[row] < u; });
          if (at == near.end() || vectors.uuids[*at] != uuid) continue;
          if (!seen_at[*at]) add_seen(*at, newer->place());
          if (demotes(*at, own)) demote[h] = 1;
        }
      }
    } catch (const std::exception&) {
      failed = true;
    }
  }
  if (failed) return;
  for (size_t h = 0; h < scanned.size(); ++h) {
    if (!demote[h]) continue;
    scanned[h].hit->score *= 0.5f;
    scanned[h].hit->demoted = true;
  }
}

// The search over one snapshot. Unless `back_filled`, it runs before the back-fill and answers
// only when the back-fill has nothing to do, which it sees from the vectors it reads anyway
// (their uuids against the episodes' index), before the models are first asked; otherwise it
// returns nothing and leaves `checked` false. That saves the usual case a second pass over the
// vectors' uuids, and the ledger's record of episodes without a vector most often saves it the
// pass over the episodes' uuids too.
std::optional<std::vector<research::SearchHit>> search_snapshot(ledger::Ledger& ledger, std::string_view query,
                                                      std::optional<Space> space,
                                                      const std::optional<std::string>& project, size_t limit,
                                                      SearchModels& models, bool back_filled, bool& checked) {
  // One snapshot for every read below: each statement on its own would take and drop the
  // ledger's locks, hundreds of times in one search. Nothing below may write (a write in it
  // can fail at once), so the device id the replay reads is made first when it is missing.
  learnlog::device_id(ledger);
  sqlite::Transaction reading(ledger.db(), sqlite::TxMode::read);

  // With nothing to back-fill (as the ledger's record says), the rows most similar to the query
  // and their near neighbours (no SQL) are found on the work pool, from the file of vectors
  // alone, while the words are matched here on the connection; otherwise, and when the file does
  // not hold the whole table, one after the other. Errors come in the same order either way: the
  // vectors', the embedding's, the words', the near neighbours'.
  ledger::VectorTableReader vectors_reader(ledger);
  const bool covered = back_filled || ledger::every_episode_has_vector_on_record(ledger);
  // In ascending uuid order, so ties below fall in that order.
  ledger::VectorTable vectors;
  bool from_file = false;
  std::exception_ptr ranking_error;
  std::vector<float> query_vec, to_query;
  std::optional<CoarseRows> made;
  auto coarse_form = [&] { return vectors.coarse ? vectors.coarse.get() : made ? &*made : nullptr; };
  bool left_out = false;
  std::vector<size_t> similar;
  // The hits are among the candidates, most of them the rows most similar to the query: the
  // near neighbours of those are worked out while the other candidates are found, and those of
  // the others while the learning log and the episodes are read.
  std::vector<size_t> similar_rows;  // ascending, as the rows below
  std::vector<std::vector<size_t>> similar_near, other_near;
  std::exception_ptr similar_near_error;
  auto scan_similar = [&] {
    similar_rows = similar;
    std::sort(similar_rows.begin(), similar_rows.end());
    similar_near = near_duplicate_rows(vectors, coarse_form(), similar_rows);
  };
  auto rank = [&] {
    try {
      query_vec = models.embed(query);
      if (!vectors.coarse && vectors.rows.size() >= kCoarseFromRows) made.emplace(vectors.rows);
      to_query = query_similarities(vectors, coarse_form(), query_vec, left_out);
      similar = most_similar_rows(to_query);
    } catch (...) {
      ranking_error = std::current_exception();
    }
  };
  std::vector<std::string> by_words, all_words;
  std::exception_ptr words_error;
  auto match_words = [&] {
    try {
      ledger::WordMatches words = ledger::fts_best_matches(ledger, query, kWordCandidates);
      by_words = std::move(words.any);
      all_words = std::move(words.all);
    } catch (...) {
      words_error = std::current_exception();
    }
  };
  if (covered) {
    async::TaskGroup ranking;
    ranking.spawn([&] {
      if (std::optional<ledger::VectorTable> file = vectors_reader.read_from_file_alone()) {
        vectors = std::move(*file);
        from_file = true;
        rank();
        if (ranking_error) return;
        try {
          scan_similar();
        } catch (...) {
          similar_near_error = std::current_exception();
        }
      }
    });
    match_words();
    ranking.wait();
  }
  if (!from_file) {
    vectors = vectors_reader.read();
    if (!covered && ledger::has_episodes_outside(ledger, vectors.uuids)) return std::nullopt;
  }
  checked = true;
  if (!from_file) rank();
  if (ranking_error) std::rethrow_exception(ranking_error);
  async::TaskGroup near_scan;
  if (!from_file) near_scan.spawn(scan_similar);
  if (!covered) match_words();
  const CoarseRows* coarse = coarse_form();

  // The words' rows are summed in full too: the gate and the hits use their similarities.
  if (left_out)
    for (const auto* words : {&by_words, &all_words})
      for (const std::string& uuid : *words)
        if (std::optional<size_t> row = vectors.find(uuid))
          to_query[*row] = core::embed::dot(query_vec, vectors.rows[*row]);
  const Fused fused = fuse_candidates(vectors, to_query, similar, by_words, all_words, words_error);

  std::vector<size_t> other_rows;  // ascending, as the candidates follow uuid order
  for (const auto& [uuid, fused_score] : fused)
    if (std::optional<size_t> row = vectors.find(uuid))
      if (!std::binary_search(similar_rows.begin(), similar_rows.end(), *row)) other_rows.push_back(*row);
  async::TaskGroup other_scan;
  if (!other_rows.empty()) other_scan.spawn([&] { other_near = near_duplicate_rows(vectors, coarse, other_rows); });

  std::vector<research::SearchHit> hits = read_hits(ledger, fused, space, project, vectors, to_query);

  // The most similar rows' neighbours first: those of the others may still be worked out.
  const NearLists parts[] = {{&similar_rows, &similar_near,
                              [&] {
                                near_scan.wait();
                                if (similar_near_error) std::rethrow_exception(similar_near_error);
                              }},
                             {&other_rows, &other_near, [&] { other_scan.wait(); }}};
  demote_said_again(ledger, hits, vectors, parts);

  std::stable_sort(hits.begin(), hits.end(), research::search_hit_order);
  research::rerank_results(query, hits, [&](std::string_view q, const std::vector<std::string>& texts) {
    return models.rerank(q, texts);
  });
  if (hits.size() > limit) hits.resize(limit);
  reading.commit();
  return hits;
}
}  // namespace

std::vector<research::SearchHit> search_ledger(ledger::Ledger& ledger, std::string_view query_in,
                                               std::optional<Space> space, const std::optional<std::string>& project,
                                               size_t limit, SearchModels& models) {
  std::string_view query = trim_white_space(query_in);
  if (limit == 0 || query.empty()) return {};
  bool checked = false;
  try {
    if (auto hits = search_snapshot(ledger, query, space, project, limit, models, false, checked)) return std::move(*hits);
  } catch (const std::exception&) {
    // An error before the check counts only after the back-fill, as it would have come after it.
    if (checked) throw;
  }
  fill_vectors(ledger, models);
  return *search_snapshot(ledger, query, space, project, limit, models, true, checked);
}

std::vector<std::pair<float, const Episode*>> episode_similarities(
    const std::vector<Episode>& episodes, const std::map<std::string, std::vector<float>, std::less<>>& vectors,
    const std::vector<float>& query) {
  std::vector<std::pair<float, const Episode*>> out;
  out.reserve(episodes.size());
  for (const Episode& e : episodes) {
    auto it = vectors.find(e.uuid);
    out.emplace_back(it == vectors.end() ? 0.0f : core::embed::dot(it->second, query), &e);
  }
  return out;
}

}  // namespace qb::memory::recall
