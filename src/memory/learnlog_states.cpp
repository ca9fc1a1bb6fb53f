#include "memory/learnlog_states.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "memory/learnlog_store.hpp"
#include "platform/error.hpp"

namespace qb::memory {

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
std::vector<const Item*> replay_order(const std::vector<Item>& items) {
  size_t n = items.size();
  std::vector<const Item*> order;
  order.reserve(n);
  bool sorted = true;
  for (size_t k = 0; k < n; ++k) {
    order.push_back(&items[k]);
    if (sorted && k > 0 && item_order(items[k], items[k - 1])) sorted = false;
  }
  if (sorted) return order;
  struct Key {
    uint64_t w0, w1, w2;
    uint32_t index;
  };
  std::vector<Key> keys(n);
  for (size_t k = 0; k < n; ++k) {
    std::string_view at = items[k].v.at;
    keys[k] = {pack(at, 0), pack(at, 8), pack(at, 16), static_cast<uint32_t>(k)};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.w0 != b.w0) return a.w0 < b.w0;
    if (a.w1 != b.w1) return a.w1 < b.w1;
    if (a.w2 != b.w2) return a.w2 < b.w2;
    const Item& x = items[a.index];
    const Item& y = items[b.index];
    if (item_order(x, y)) return true;
    if (item_order(y, x)) return false;
    return a.index < b.index;
  });
  for (size_t k = 0; k < n; ++k) order[k] = &items[keys[k].index];
  return order;
}

// Learned events are moved into the states when the caller gave them up (`owned`).
LearningStates replay(const std::vector<Item>& items, std::string_view device, bool owned) {
  std::vector<const Item*> order = replay_order(items);

  LearningStates states;
  for (const Item* it : order) {
    if (it->v.type != 0) continue;
    LearningState s;
    s.learning = it->full->id;
    s.learned = owned ? std::move(*it->full) : *it->full;
    // Ids are unique in the log; a repeated id replaces the earlier state.
    std::string key = s.learning;
    states.insert_or_assign(std::move(key), std::move(s));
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
  for (const Item* it : order) {
    size_t type = it->v.type;
    if (type == 0 || type == 3) continue;
    if (!last || it->v.learning != last_key) {
      LearningState* found = lookup(it->v.learning);
      if (!found) continue;
      last = found;
      last_key = found->learning;
    }
    LearningState& s = *last;
    if (type == 4) {
      if (!s.retired) s.retired = std::string(it->v.a);
    } else if (type == 2) {
      s.grades.push_back(GradeMark{std::string(it->v.at), std::string(it->v.a), it->v.grade, it->v.by == device});
    } else {
      ++s.served;
    }
  }
  return states;
}

// Reading the log: the rows are copied out of SQLite into blocks that never move, and handed
// in chunks to worker threads, which read them while the next rows are stepped. A chunk's
// results are only touched by the thread that took it.
class LogReader {
 public:
  std::vector<Item> read(Ledger& ledger) {
    {
      core::sqlite::Stmt st(ledger.db(), "SELECT json FROM events");  // the replay sorts by itself
      Chunk* chunk = nullptr;
      while (st.step()) {
        if (!chunk) chunk = &new_chunk();
        chunk->rows.push_back(copy(st.text_view(0)));
        if (chunk->rows.size() == kChunkRows) {
          publish();
          chunk = nullptr;
        }
      }
      if (chunk) publish();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    work();  // this thread helps with what is left
    for (auto& t : pool_) t.join();
    pool_.clear();

    std::vector<Item> items;
    for (Chunk& c : chunks_)
      for (size_t k = 0; k < c.rows.size(); ++k)
        if (c.keep[k]) items.push_back(c.items[k]);
    return items;
  }

 private:
  static constexpr size_t kChunkRows = 4096;
  static constexpr size_t kBlock = 1 << 20;

  struct Chunk {
    std::vector<std::string_view> rows;
    std::vector<Item> items;
    std::vector<std::unique_ptr<Event>> full;
    std::vector<char> keep;
  };

  std::string_view copy(std::string_view text) {
    char* at;
    if (text.size() > kBlock / 4) {
      blocks_.push_back(std::make_unique<char[]>(text.size()));
      at = blocks_.back().get();
    } else {
      if (kBlock - used_ < text.size()) {
        blocks_.push_back(std::make_unique<char[]>(kBlock));
        block_ = blocks_.back().get();
        used_ = 0;
      }
      at = block_ + used_;
      used_ += text.size();
    }
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }

  Chunk& new_chunk() {
    std::lock_guard<std::mutex> lock(mutex_);
    Chunk& c = chunks_.emplace_back();
    c.rows.reserve(kChunkRows);
    return c;
  }

  void publish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++ready_;
    }
    cv_.notify_one();
    // Threads start with the first full chunk, so a small log is read on this thread alone.
    if (pool_.empty() && ready_ == 1) {
      size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
      for (size_t t = 1; t < threads; ++t) pool_.emplace_back([this] { work(); });
    }
  }

  void work() {
    for (;;) {
      Chunk* c = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return next_ < ready_ || done_; });
        if (next_ < ready_) c = &chunks_[next_++];
        else if (done_ && next_ >= chunks_.size()) return;
        else if (done_) c = &chunks_[next_++];  // the last, partly filled chunk
      }
      parse(*c);
    }
  }

  static void parse(Chunk& c) {
    size_t n = c.rows.size();
    c.items.resize(n);
    c.full.resize(n);
    c.keep.assign(n, 0);
    for (size_t k = 0; k < n; ++k) {
      if (auto v = view_written_event(c.rows[k])) {
        c.items[k].v = *v;
        c.keep[k] = 1;
        continue;
      }
      try {
        c.full[k] = std::make_unique<Event>(event_from_json(c.rows[k]));
        c.items[k] = item_of(*c.full[k]);
        c.keep[k] = 1;
      } catch (const Error&) {
        // A damaged row, or one written by a newer version: skipped, never hiding the rest.
      }
    }
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_ = nullptr;
  size_t used_ = kBlock;
  std::deque<Chunk> chunks_;  // elements keep their place as chunks are added
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t ready_ = 0;  // chunks complete and waiting to be read
  size_t next_ = 0;   // the next chunk a thread takes
  bool done_ = false;
  std::vector<std::thread> pool_;
};

}  // namespace

LearningStates replay_events(const std::vector<Event>& events, std::string_view device) {
  std::vector<Item> items;
  items.reserve(events.size());
  // Nothing is moved out of the caller's events (owned = false).
  for (const Event& e : events) items.push_back(item_of(const_cast<Event&>(e)));
  return replay(items, device, false);
}

LearningStates learning_states(Ledger& ledger) {
  LogReader reader;
  std::vector<Item> items = reader.read(ledger);
  std::string device = device_id(ledger);
  return replay(items, device, true);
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

}  // namespace qb::memory
