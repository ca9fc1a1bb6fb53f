#include "memory/learnlog/states.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <tuple>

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

// The learnings events name, each given a small number once: the replay's lookups and the
// served counts go by that number. The texts are views kept alive by the caller. Every event
// looks its learning up here, so the table is flat (open addressing): a slot holds the upper
// half of the hash and the number, and only a slot whose hash half matches reads the text.
class LearningIds {
 public:
  // The number of `id`; a new one calls `keep` for a view that outlives the table.
  template <typename Keep>
  uint32_t number(std::string_view id, Keep&& keep) {
    uint64_t hash = std::hash<std::string_view>{}(id);
    size_t slot = probe(id, hash);
    if (slots_[slot] != 0) return static_cast<uint32_t>(slots_[slot]) - 1;
    auto n = static_cast<uint32_t>(texts_.size());
    texts_.push_back(keep(id));
    hashes_.push_back(hash);
    served.push_back(0);
    slots_[slot] = (hash & kHigh) | (n + 1);
    if (texts_.size() * 2 > slots_.size()) grow();
    return n;
  }
  std::optional<uint32_t> find(std::string_view id) const {
    uint64_t slot = slots_[probe(id, std::hash<std::string_view>{}(id))];
    if (slot == 0) return std::nullopt;
    return static_cast<uint32_t>(slot) - 1;
  }
  std::string_view text(uint32_t n) const { return texts_[n]; }
  size_t size() const { return texts_.size(); }

  // Served events per learning: a served event only adds one to a count, so its place in the
  // order does not matter and it is counted as it is read.
  std::vector<uint32_t> served;

 private:
  static constexpr uint64_t kHigh = 0xffffffff00000000ull;

  // The slot holding `id`, or the empty one where it would go.
  size_t probe(std::string_view id, uint64_t hash) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      uint64_t slot = slots_[i];
      if (slot == 0 || ((slot & kHigh) == (hash & kHigh) && texts_[static_cast<uint32_t>(slot) - 1] == id)) return i;
    }
  }
  void grow() {
    std::vector<uint64_t> bigger(slots_.size() * 2, 0);
    size_t mask = bigger.size() - 1;
    for (uint32_t n = 0; n < texts_.size(); ++n) {
      size_t i = hashes_[n] & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = (hashes_[n] & kHigh) | (n + 1);
    }
    slots_ = std::move(bigger);
  }

  std::vector<uint64_t> slots_ = std::vector<uint64_t>(1024, 0);  // 0: empty
  std::vector<std::string_view> texts_;
  std::vector<uint64_t> hashes_;
};

// One event other than served as the replay sees it: views into a full Event or into the
// reader's copies. `a` and `b` hold: graded, the signal; superseded_by, by and why; retired,
// the why. A learned event carries its Event in `full`, or, read from the log, its state
// already built in `node` (its `learned` is the event).
struct Item {
  std::string_view id, at, a, b;
  uint32_t row = 0;       // its place in the order read: equal (at, id) keep it
  uint32_t learning = 0;  // the number of the learning it is about (learned: its own id)
  uint8_t type = 0;       // index of the body type, as in Body
  Grade grade = Grade::correct;
  bool here = false;  // graded on this device
  Event* full = nullptr;
  LearningStates::node_type* node = nullptr;
};

// The item of a full event, served ones only counted (nothing); `keep` as for LearningIds.
template <typename Keep>
std::optional<Item> item_of(Event& e, std::string_view device, LearningIds& ids, Keep&& keep) {
  Item it;
  it.type = static_cast<uint8_t>(e.body.index());
  std::string_view learning, by = e.by;
  std::visit(
      [&](auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Learned>) {
          learning = e.id;
          it.full = &e;
        } else if constexpr (std::is_same_v<T, Served>) {
          learning = b.learning;
        } else if constexpr (std::is_same_v<T, Graded>) {
          learning = b.learning;
          it.a = b.signal;
          it.grade = b.grade;
        } else if constexpr (std::is_same_v<T, SupersededBy>) {
          learning = b.learning;
          it.a = b.by;
          it.b = b.why;
        } else {
          learning = b.learning;
          it.a = b.why;
        }
      },
      e.body);
  uint32_t n = ids.number(learning, keep);
  if (it.type == 1) {
    ++ids.served[n];
    return std::nullopt;
  }
  it.learning = n;
  it.id = e.id;
  it.at = e.at;
  it.here = by == device;
  return it;
}

bool item_order(const Item& x, const Item& y) {
  if (int c = x.at.compare(y.at); c != 0) return c < 0;
  return x.id < y.id;
}

uint64_t pack(std::string_view s, size_t from) {
  uint64_t v = 0;
  for (size_t k = 0; k < 8; ++k) v = (v << 8) | (from + k < s.size() ? static_cast<unsigned char>(s[from + k]) : 0u);
  return v;
}

// The replay order (at, then id; equal ones keep their read order) as one sort: the first 24
// bytes of `at`, packed big-endian, decide most pairs with integer compares.
template <typename Items>
std::vector<const Item*> replay_order(const Items& items) {
  size_t n = items.size();
  std::vector<const Item*> order(n);
  for (size_t k = 0; k < n; ++k) order[k] = &items[k];
  bool sorted = true;
  for (size_t k = 1; k < n && sorted; ++k)
    if (item_order(items[k], items[k - 1]) || (!item_order(items[k - 1], items[k]) && items[k].row < items[k - 1].row))
      sorted = false;
  if (sorted) return order;
  struct Key {
    uint64_t w0, w1, w2;
    uint32_t index;
  };
  std::vector<Key> keys(n);
  for (size_t k = 0; k < n; ++k) {
    std::string_view at = items[k].at;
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
    return x.row < y.row;
  });
  for (size_t k = 0; k < n; ++k) order[k] = &items[keys[k].index];
  return order;
}

// `items` in the order they were read, the served events counted in `ids`. Learned events are
// moved into the states when the caller gave them up (`owned`).
template <typename Items>
LearningStates replay(const Items& items, const LearningIds& ids, bool owned) {
  std::vector<const Item*> order = replay_order(items);

  LearningStates states;
  for (const Item* it : order) {
    if (it->type != 0) continue;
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

  // The state of each learning number (none for unknown learnings); the ordered map is only
  // for the result.
  std::vector<LearningState*> state_of(ids.size(), nullptr);
  for (auto& [id, st] : states)
    if (auto n = ids.find(id)) state_of[*n] = &st;

  // Supersessions go by event id, not time, so the winner of a conflict never depends on
  // device clocks.
  std::vector<SupersedeLink> links;
  for (const Item* it : order)
    if (it->type == 3) links.push_back({it->id, ids.text(it->learning), it->a, it->b});
  std::stable_sort(links.begin(), links.end(), supersede_link_order);
  for (const SupersedeLink& link : links) {
    if (link.learning == link.by) continue;
    auto by_number = ids.find(link.by);
    LearningState* by = by_number ? state_of[*by_number] : nullptr;
    if (!by) continue;
    LearningState* target = state_of[*ids.find(link.learning)];
    if (!target || target->superseded_by) continue;
    if (by->superseded_by && by->superseded_by->first == link.learning) continue;
    target->superseded_by = std::make_pair(std::string(link.by), std::string(link.why));
  }

  for (const Item* it : order) {
    if (it->type != 2 && it->type != 4) continue;
    LearningState* s = state_of[it->learning];
    if (!s) continue;
    if (it->type == 4) {
      if (!s->retired) s->retired = std::string(it->a);
    } else {
      s->grades.push_back(GradeMark{std::string(it->at), std::string(it->a), it->grade, it->here});
    }
  }
  for (size_t n = 0; n < ids.size(); ++n)
    if (state_of[n]) state_of[n]->served += ids.served[n];
  return states;
}

// Reading the log in one pass, each row read where SQLite holds it: only what the replay keeps
// of an event is copied (a few short texts), and a served event is only counted. Fresh memory
// is what a fresh process pays most for, so none is spent on copies of whole rows, except the
// rows in another form than the plain one (learned events, escapes): those are copied in
// batches that the work pool reads, a learned event straight into its state, while the next
// rows are stepped. A batch's results are only touched by the task that reads it.
class LogReader {
 public:
  explicit LogReader(std::string device) : device_(std::move(device)) {}

  // The replay of every readable row of the log.
  LearningStates replay_log(ledger::Ledger& ledger) {
    {
      async::TaskGroup reading;
      Batch* batch = nullptr;
      scan_event_texts(ledger, [&](std::string_view json) {  // the replay sorts by itself
        uint32_t row = rows_++;
        if (read_plain(json, row)) return;
        if (!batch) {
          batch = &batches_.emplace_back();
          batch->rows.reserve(kBatchRows);
        }
        batch->rows.push_back({row, copy(json)});
        if (batch->rows.size() == kBatchRows) {
          reading.spawn([batch] { parse(*batch); });
          batch = nullptr;
        }
      });
      // The last, partly filled batch is read here (so a small log never wakes a worker).
      if (batch) parse(*batch);
      reading.wait();  // this thread helps with what is left
    }
    auto keep = [this](std::string_view text) { return copy(text); };
    for (Batch& batch : batches_) {
      for (Parsed& p : batch.parsed) {
        if (p.node) {
          Event& learned = p.node->mapped().learned;
          Item it = *item_of(learned, device_, ids_, keep);
          it.row = p.row;
          it.full = nullptr;
          it.node = &*p.node;
          items_.push_back(it);
        } else if (auto it = item_of(*p.other, device_, ids_, keep)) {
          // Texts copied, as those of the plain form are.
          it->row = p.row;
          it->id = copy(it->id);
          it->at = copy(it->at);
          it->a = copy(it->a);
          it->b = copy(it->b);
          items_.push_back(*it);
        }
      }
    }
    return replay(items_, ids_, true);
  }

 private:
  static constexpr size_t kBatchRows = 512;
  static constexpr size_t kFirstBlock = 64 << 10;
  static constexpr size_t kBlock = 4 << 20;

  // A row read in full: a learned event as its state, any other as its event.
  struct Parsed {
    uint32_t row = 0;
    std::optional<LearningStates::node_type> node;
    std::unique_ptr<Event> other;
  };
  struct Batch {
    std::vector<std::pair<uint32_t, std::string_view>> rows;
    std::vector<Parsed> parsed;  // the rows that read, in row order
  };

  // A changing event in the plain written form, read in place; false for any other row.
  bool read_plain(std::string_view text, uint32_t row) {
    std::optional<EventView> v = view_written_event(text);
    if (!v) return false;
    uint32_t n = ids_.number(v->learning, [this](std::string_view t) { return copy(t); });
    if (v->type == 1) {
      ++ids_.served[n];
      return true;
    }
    Item it;
    it.row = row;
    it.learning = n;
    it.type = static_cast<uint8_t>(v->type);
    it.grade = v->grade;
    it.here = v->by == device_;
    it.id = copy(v->id);
    it.at = copy(v->at);
    it.a = copy(v->a);
    it.b = copy(v->b);
    items_.push_back(it);
    return true;
  }

  static void parse(Batch& b) {
    b.parsed.reserve(b.rows.size());
    for (auto [row, text] : b.rows) {
      try {
        Event e = event_from_json(text);
        Parsed& p = b.parsed.emplace_back();
        p.row = row;
        if (e.body.index() != 0) {
          p.other = std::make_unique<Event>(std::move(e));
          continue;
        }
        // The state is built here, on this thread; the replay only links it into the result.
        LearningStates one;
        auto pos = one.try_emplace(e.id).first;
        pos->second.learning = pos->first;
        pos->second.learned = std::move(e);
        p.node = one.extract(pos);
      } catch (const Error&) {
        // A damaged row, or one written by a newer version: skipped, never hiding the rest.
      }
    }
  }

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

  std::string device_;
  uint32_t rows_ = 0;
  LearningIds ids_;
  std::deque<Item> items_;     // no copies as it grows
  std::deque<Batch> batches_;  // elements keep their place as batches are added
  std::deque<PopulatedMemory> blocks_;
  char* block_ = nullptr;
  size_t block_size_ = 0;
  size_t used_ = 0;
  size_t copied_ = 0;
};

}  // namespace

LearningStates replay_events(const std::vector<Event>& events, std::string_view device) {
  // Nothing is moved out of or copied from the caller's events (owned = false).
  LearningIds ids;
  auto keep = [](std::string_view text) { return text; };
  std::vector<Item> items;
  items.reserve(events.size());
  for (size_t k = 0; k < events.size(); ++k) {
    if (auto it = item_of(const_cast<Event&>(events[k]), device, ids, keep)) {
      it->row = static_cast<uint32_t>(k);
      items.push_back(*it);
    }
  }
  return replay(items, ids, false);
}

LearningStates learning_states(ledger::Ledger& ledger) {
  LogReader reader(device_id(ledger));
  return reader.replay_log(ledger);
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
