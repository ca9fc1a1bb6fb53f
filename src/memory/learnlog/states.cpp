#include "memory/learnlog/states.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <new>
#include <tuple>
#include <unordered_map>

#include "memory/learnlog/event_store.hpp"
#include "platform/async/work_pool.hpp"
#include "platform/error.hpp"
#include "platform/proc/populated_memory.hpp"

namespace qb::memory::learnlog {

const Learning& LearningState::payload() const {
  if (const auto* body = std::get_if<Learned>(&learned.body)) return body->learning;
  throw Error("a state is built from its learned event");
}

bool event_replay_order(const Event& a, const Event& b) {
  if (int c = a.at.compare(b.at); c != 0) return c < 0;
  return a.id < b.id;
}

bool supersede_link_order(const SupersedeLink& a, const SupersedeLink& b) {
  return std::tie(a.id, a.learning, a.by, a.why) < std::tie(b.id, b.learning, b.by, b.why);
}

bool grade_time_order(const std::pair<std::string, Grade>& a, const std::pair<std::string, Grade>& b) {
  return a.first < b.first;
}

namespace {

// One event as the replay sees it: views into a stored text or into a full Event. `full` is
// set for learned events (and any event read the slow way); its learned body becomes the state.
struct Item {
  EventView v;
  Event* full = nullptr;
  // A learned event read from the log: its state, built while reading, waiting to be linked
  // into the result (its `learned` is `*full`).
  LearningStates::node_type* node = nullptr;
};

Item item_of(Event& e) {
  Item it;
  it.full = &e;
  it.v.id = e.id;
  it.v.at = e.at;
  it.v.by = e.by;
  it.v.type = e.body.index();
  std::visit(
      [&](auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Served>) {
          it.v.learning = b.learning;
          it.v.a = b.mode;
        } else if constexpr (std::is_same_v<T, Graded>) {
          it.v.learning = b.learning;
          it.v.a = b.signal;
          it.v.grade = b.grade;
        } else if constexpr (std::is_same_v<T, SupersededBy>) {
          it.v.learning = b.learning;
          it.v.a = b.by;
          it.v.b = b.why;
        } else if constexpr (std::is_same_v<T, Retired>) {
          it.v.learning = b.learning;
          it.v.a = b.why;
        }
      },
      e.body);
  return it;
}

bool item_order(const Item& x, const Item& y) {
  if (int c = x.v.at.compare(y.v.at); c != 0) return c < 0;
  return x.v.id < y.v.id;
}

uint64_t pack(std::string_view s, size_t from) {
  uint64_t v = 0;
  for (size_t k = 0; k < 8; ++k) v = (v << 8) | (from + k < s.size() ? static_cast<unsigned char>(s[from + k]) : 0u);
  return v;
}

// The replay order (at, then id; equal ones keep their place) as one sort: the first 24 bytes
// of `at`, packed big-endian, decide most pairs with integer compares.
void sort_replay_order(std::vector<const Item*>& order) {
  size_t n = order.size();
  bool sorted = true;
  for (size_t k = 1; k < n && sorted; ++k)
    if (item_order(*order[k], *order[k - 1])) sorted = false;
  if (sorted) return;
  struct Key {
    uint64_t w0, w1, w2;
    uint32_t index;
  };
  std::vector<Key> keys(n);
  for (size_t k = 0; k < n; ++k) {
    std::string_view at = order[k]->v.at;
    keys[k] = {pack(at, 0), pack(at, 8), pack(at, 16), static_cast<uint32_t>(k)};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.w0 != b.w0) return a.w0 < b.w0;
    if (a.w1 != b.w1) return a.w1 < b.w1;
    if (a.w2 != b.w2) return a.w2 < b.w2;
    const Item& x = *order[a.index];
    const Item& y = *order[b.index];
    if (item_order(x, y)) return true;
    if (item_order(y, x)) return false;
    return a.index < b.index;
  });
  std::vector<const Item*> sorted_order(n);
  for (size_t k = 0; k < n; ++k) sorted_order[k] = order[keys[k].index];
  order = std::move(sorted_order);
}

// `items` in the order they were read. Learned events are moved into the states when the
// caller gave them up (`owned`).
LearningStates replay(const std::vector<const Item*>& items, std::string_view device, bool owned) {
  // A served event only adds one to a count, so its place in the order does not matter: only
  // the other events are sorted (read order among them is kept for equal keys).
  std::vector<const Item*> order, served;
  order.reserve(items.size());
  for (const Item* it : items) (it->v.type == 1 ? served : order).push_back(it);
  sort_replay_order(order);

  LearningStates states;
  for (const Item* it : order) {
    if (it->v.type != 0) continue;
    if (it->node) {
      auto placed = states.insert(std::move(*it->node));
      // Ids are unique in the log; a repeated id replaces the earlier state.
      if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
      continue;
    }
    // Built in place: a state is large, and moving it into the map cost as much as building it.
    auto [pos, fresh] = states.try_emplace(it->full->id);
    LearningState& s = pos->second;
    // Ids are unique in the log; a repeated id replaces the earlier state.
    if (!fresh) s = LearningState{};
    s.learning = pos->first;
    s.learned = owned ? std::move(*it->full) : *it->full;
  }

  // Lookups by learning id during the replay; the ordered map is only for the result.
  std::unordered_map<std::string_view, LearningState*> index;
  index.reserve(states.size());
  for (auto& [id, st] : states) index.emplace(id, &st);
  auto lookup = [&](std::string_view id) -> LearningState* {
    auto found = index.find(id);
    return found == index.end() ? nullptr : found->second;
  };

  // Supersessions go by event id, not time, so the winner of a conflict never depends on
  // device clocks.
  std::vector<SupersedeLink> links;
  for (const Item* it : order)
    if (it->v.type == 3) links.push_back({it->v.id, it->v.learning, it->v.a, it->v.b});
  std::stable_sort(links.begin(), links.end(), supersede_link_order);
  for (const SupersedeLink& link : links) {
    if (link.learning == link.by) continue;
    LearningState* by = lookup(link.by);
    if (!by) continue;
    LearningState* target = lookup(link.learning);
    if (!target || target->superseded_by) continue;
    if (by->superseded_by && by->superseded_by->first == link.learning) continue;
    target->superseded_by = std::make_pair(std::string(link.by), std::string(link.why));
  }

  // Consecutive events often name the same learning; the last lookup is kept.
  LearningState* last = nullptr;
  std::string_view last_key;
  auto state_of = [&](std::string_view learning) -> LearningState* {
    if (!last || learning != last_key) {
      LearningState* found = lookup(learning);
      if (!found) return nullptr;
      last = found;
      last_key = found->learning;
    }
    return last;
  };
  for (const Item* it : order) {
    size_t type = it->v.type;
    if (type != 2 && type != 4) continue;
    LearningState* s = state_of(it->v.learning);
    if (!s) continue;
    if (type == 4) {
      if (!s->retired) s->retired = std::string(it->v.a);
    } else {
      s->grades.push_back(GradeMark{std::string(it->v.at), std::string(it->v.a), it->v.grade, it->v.by == device});
    }
  }
  for (const Item* it : served)
    if (LearningState* s = state_of(it->v.learning)) ++s->served;
  return states;
}

// Reading the log: the rows are copied out of SQLite into blocks that never move, and each full
// chunk of rows is handed to the work pool, whose workers read it while the next rows are
// stepped. A chunk's results are only touched by the task that reads it.
class LogReader {
 public:
  // The events read, in read order; they live as long as the reader.
  std::vector<const Item*> read(ledger::Ledger& ledger) {
    async::TaskGroup reading;
    {
      Chunk* chunk = nullptr;
      scan_event_texts(ledger, [&](std::string_view json) {  // the replay sorts by itself
        if (!chunk) {
          chunk = &chunks_.emplace_back();
          chunk->rows.reserve(kChunkRows);
        }
        chunk->rows.push_back(copy(json));
        if (chunk->rows.size() == kChunkRows) {
          reading.spawn([chunk] { parse(*chunk); });
          chunk = nullptr;
        }
      });
      // The last, partly filled chunk is read here (so a small log never wakes a worker).
      if (chunk) parse(*chunk);
    }
    reading.wait();  // this thread helps with what is left

    size_t total = 0;
    for (const Chunk& c : chunks_) total += c.items.size();
    std::vector<const Item*> items;
    items.reserve(total);
    for (const Chunk& c : chunks_)
      for (const Item& it : c.items) items.push_back(&it);
    return items;
  }

 private:
  static constexpr size_t kChunkRows = 4096;
  static constexpr size_t kFirstBlock = 64 << 10;
  static constexpr size_t kBlock = 4 << 20;

  struct Chunk {
    std::vector<std::string_view> rows;
    std::vector<Item> items;  // the rows that read, in row order
    std::vector<std::unique_ptr<Event>> full;
    std::deque<LearningStates::node_type> nodes;  // elements keep their place
  };

  std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    char* at;
    if (text.size() > kBlock / 4) {
      blocks_.emplace_back(text.size());
      at = blocks_.back().data();
    } else {
      if (block_size_ - used_ < text.size()) {
        // Blocks grow with what was copied, so a short log maps little.
        block_size_ = std::max(text.size(), std::clamp(copied_, kFirstBlock, kBlock));
        blocks_.emplace_back(block_size_);
        block_ = blocks_.back().data();
        used_ = 0;
      }
      at = block_ + used_;
      used_ += text.size();
    }
    copied_ += text.size();
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }

  static void parse(Chunk& c) {
    c.items.reserve(c.rows.size());
    for (std::string_view row : c.rows) {
      if (auto v = view_written_event(row)) {
        c.items.push_back(Item{*v});
        continue;
      }
      try {
        Event e = event_from_json(row);
        if (e.body.index() == 0) {
          // The state is built here, on this thread; the replay only links it into the result.
          LearningStates one;
          auto pos = one.try_emplace(e.id).first;
          pos->second.learning = pos->first;
          pos->second.learned = std::move(e);
          LearningStates::node_type& node = c.nodes.emplace_back(one.extract(pos));
          Item it = item_of(node.mapped().learned);
          it.node = &node;
          c.items.push_back(it);
          continue;
        }
        auto full = std::make_unique<Event>(std::move(e));
        c.items.push_back(item_of(*full));
        c.full.push_back(std::move(full));
      } catch (const Error&) {
        // A damaged row, or one written by a newer version: skipped, never hiding the rest.
      }
    }
  }

  std::deque<PopulatedMemory> blocks_;
  char* block_ = nullptr;
  size_t block_size_ = 0;
  size_t used_ = 0;
  size_t copied_ = 0;
  std::deque<Chunk> chunks_;  // elements keep their place as chunks are added
};

}  // namespace

LearningStates replay_events(const std::vector<Event>& events, std::string_view device) {
  std::vector<Item> items;
  items.reserve(events.size());
  // Nothing is moved out of the caller's events (owned = false).
  for (const Event& e : events) items.push_back(item_of(const_cast<Event&>(e)));
  std::vector<const Item*> read_order;
  read_order.reserve(items.size());
  for (const Item& it : items) read_order.push_back(&it);
  return replay(read_order, device, false);
}

LearningStates learning_states(ledger::Ledger& ledger) {
  LogReader reader;
  std::vector<const Item*> items = reader.read(ledger);
  std::string device = device_id(ledger);
  return replay(items, device, true);
}

LearningStates learning_states_of(ledger::Ledger& ledger, const std::vector<std::string>& learnings) {
  // A supersession counts only when the superseding learning exists and is not itself
  // superseded by the target, so the state of each superseding learning is needed too: the
  // set grows along the `by` links until it is closed.
  std::set<std::string, std::less<>> wanted(learnings.begin(), learnings.end());
  std::set<std::string, std::less<>> read;
  std::vector<Event> events;
  std::vector<std::string> next(wanted.begin(), wanted.end());
  while (!next.empty()) {
    read.insert(next.begin(), next.end());
    std::vector<Event> more = events_of_learnings(ledger, next);
    next.clear();
    for (const Event& e : more)
      if (const auto* link = std::get_if<SupersededBy>(&e.body); link && !read.contains(link->by) &&
                                                                 std::find(next.begin(), next.end(), link->by) == next.end())
        next.push_back(link->by);
    std::move(more.begin(), more.end(), std::back_inserter(events));
  }
  LearningStates states = replay_events(events, device_id(ledger));
  std::erase_if(states, [&](const auto& entry) { return !wanted.contains(entry.first); });
  return states;
}

LearningStates research_learning_states(ledger::Ledger& ledger) {
  LearningStates states = learning_states_of(ledger, learned_ids_without_episode(ledger));
  std::erase_if(states, [](const auto& entry) { return !entry.second.research(); });
  return states;
}

std::map<std::string, const LearningState*> states_by_episode(const LearningStates& states) {
  std::map<std::string, const LearningState*> out;
  for (const auto& [id, s] : states)
    if (const Episode* ep = s.episode()) out.insert_or_assign(ep->uuid, &s);
  return out;
}

std::set<std::string> research_learning_ids(const LearningStates& states) {
  std::set<std::string> out;
  for (const auto& [id, s] : states)
    if (s.research()) out.insert(id);
  return out;
}

std::set<std::string> inactive_episode_uuids(const LearningStates& states) {
  std::set<std::string> out;
  for (const auto& [id, s] : states) {
    if (s.active()) continue;
    if (const Episode* ep = s.episode()) out.insert(ep->uuid);
  }
  return out;
}

}  // namespace qb::memory::learnlog
