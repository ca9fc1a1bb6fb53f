#include "memory/learnlog/states.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>

#include "memory/learnlog/event_store.hpp"
#include "platform/async/processors.hpp"
#include "platform/async/work_pool.hpp"
#include "platform/error.hpp"
#include "platform/proc/populated_memory.hpp"

namespace qb::memory::learnlog {

LearningState::LearningState(const LearningState& other)
    : learned(other.learned),
      grades(other.grades),
      superseded_by(other.superseded_by),
      retired(other.retired),
      served(other.served) {
  learning = IdText(learned.id);
}

LearningState& LearningState::operator=(const LearningState& other) {
  if (this != &other) *this = LearningState(other);
  return *this;
}

bool LearningState::operator==(const LearningState& other) const {
  return learning == other.learning && served == other.served && grades == other.grades &&
         superseded_by == other.superseded_by && retired == other.retired && learned == other.learned;
}

LearningStates LearningStates::of_sorted(std::vector<LearningEntry> entries) {
  LearningStates states;
  states.entries_ = std::move(entries);
  return states;
}

namespace {

bool entry_before(const LearningEntry& entry, std::string_view learning) { return entry.first.view() < learning; }

}  // namespace

LearningStates::iterator LearningStates::find(std::string_view learning) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), learning, entry_before);
  return it != entries_.end() && it->first == learning ? it : entries_.end();
}

LearningStates::const_iterator LearningStates::find(std::string_view learning) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), learning, entry_before);
  return it != entries_.end() && it->first == learning ? it : entries_.end();
}

LearningState& LearningStates::at(std::string_view learning) {
  auto it = find(learning);
  if (it == end()) throw std::out_of_range("no state of that learning");
  return it->second;
}

const LearningState& LearningStates::at(std::string_view learning) const {
  auto it = find(learning);
  if (it == end()) throw std::out_of_range("no state of that learning");
  return it->second;
}

std::pair<LearningStates::iterator, bool> LearningStates::insert(const LearningEntry& entry) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), entry.first.view(), entry_before);
  if (it != entries_.end() && it->first == entry.first) return {it, false};
  return {entries_.insert(it, entry), true};
}

std::pair<LearningStates::iterator, bool> LearningStates::emplace(std::string_view learning,
                                                                  const LearningState& state) {
  // The key is the state's own id, not a text of its own.
  if (state.learning != learning) throw Error("a learning state is kept under its own learning's id");
  return insert(LearningEntry(state));
}

bool event_replay_order(const Event& a, const Event& b) {
  if (int c = a.at.compare(b.at); c != 0) return c < 0;
  return a.id < b.id;
}

bool supersede_link_order(const SupersedeLink& a, const SupersedeLink& b) {
  return std::tie(a.id, a.learning, a.by, a.why) < std::tie(b.id, b.learning, b.by, b.why);
}

bool grade_time_order(const std::pair<std::string, research::Grade>& a,
                      const std::pair<std::string, research::Grade>& b) {
  return a.first < b.first;
}

namespace {

// The learnings events name, each given a small number once: the replay's lookups and the
// served counts go by that number. The texts are views kept alive by the caller. Every event
// looks its learning up here, so the table is flat (open addressing): a slot holds the upper
// half of the hash and the number, and only a slot whose hash half matches reads the text.
class LearningIds {
 public:
  static uint64_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }

  // The number of `id`; a new one calls `keep` for a view that outlives the table.
  template <typename Keep>
  uint32_t number(std::string_view id, Keep&& keep) {
    return number(id, hash_of(id), keep);
  }
  // The same, with the id's hash_of already at hand.
  template <typename Keep>
  uint32_t number(std::string_view id, uint64_t hash, Keep&& keep) {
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
  // Room for `count` learnings, so that numbering them never grows the table.
  void reserve(size_t count) {
    texts_.reserve(count);
    hashes_.reserve(count);
    served.reserve(count);
    size_t size = slots_.size();
    while (size < count * 2) size *= 2;  // number() grows it past half full
    if (size != slots_.size()) rehash(size);
  }
  std::optional<uint32_t> find(std::string_view id) const {
    uint64_t slot = slots_[probe(id, hash_of(id))];
    if (slot == 0) return std::nullopt;
    return static_cast<uint32_t>(slot) - 1;
  }
  // Fetches what number(·, hash, ·) will read first, the slot; then, once it is at hand, the
  // number's text and the text itself. Hints only: a long log's table and texts do not fit in
  // the cache, and an event's look-up waits on each of them in turn.
  void prefetch_slot(uint64_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }
  void prefetch_view(uint64_t hash) const {
    if (uint32_t n = candidate(hash)) __builtin_prefetch(&texts_[n - 1]);
  }
  void prefetch_text(uint64_t hash) const {
    if (uint32_t n = candidate(hash)) fetch(texts_[n - 1]);
  }
  // Both lines of a text of up to 64 bytes (an event id), wherever it starts.
  static void fetch(std::string_view text) {
    __builtin_prefetch(text.data());
    __builtin_prefetch(text.data() + std::min<size_t>(text.size(), 64) - (text.empty() ? 0 : 1));
  }
  std::string_view text(uint32_t n) const { return texts_[n]; }
  uint64_t hash(uint32_t n) const { return hashes_[n]; }
  size_t size() const { return texts_.size(); }

  // Served events per learning: a served event only adds one to a count, so its place in the
  // order does not matter and it is counted as it is read.
  std::vector<uint32_t> served;

 private:
  static constexpr uint64_t kHigh = 0xffffffff00000000ull;

  // The number plus one in the first slot `hash` probes when its hash half matches; else 0.
  uint32_t candidate(uint64_t hash) const {
    uint64_t slot = slots_[hash & (slots_.size() - 1)];
    return slot != 0 && (slot & kHigh) == (hash & kHigh) ? static_cast<uint32_t>(slot) : 0;
  }
  // The slot holding `id`, or the empty one where it would go.
  size_t probe(std::string_view id, uint64_t hash) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      uint64_t slot = slots_[i];
      if (slot == 0 || ((slot & kHigh) == (hash & kHigh) && texts_[static_cast<uint32_t>(slot) - 1] == id)) return i;
    }
  }
  void grow() { rehash(slots_.size() * 2); }
  void rehash(size_t size) {
    std::vector<uint64_t> bigger(size, 0);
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

// One numbering for the replay: the learnings of `shards` (each with its `ids`) in turn, with
// their served counts; shard k's number n becomes first[k] + n. The joined table views the
// shards' texts, not their tables: joined(k) is called once shard k's is no longer read.
template <typename Shards, typename Joined>
LearningIds joined_numbering(Shards& shards, std::span<uint32_t> first, Joined&& joined) {
  LearningIds ids;
  size_t learnings = 0;
  for (const auto& shard : shards) learnings += shard.ids.size();
  ids.reserve(learnings);
  for (size_t k = 0; k < shards.size(); ++k) {
    const LearningIds& own = shards[k].ids;
    first[k] = static_cast<uint32_t>(ids.size());
    for (uint32_t n = 0; n < own.size(); ++n)
      ids.served[ids.number(own.text(n), own.hash(n), [](std::string_view text) { return text; })] += own.served[n];
    joined(k);
  }
  return ids;
}

// The texts of an event that the replay reads: `a` and `b` hold: graded, the signal;
// superseded_by, by and why; retired, the why.
struct Texts {
  std::string_view id, at, a, b;
};

// The learning an event is about (a learned event: its own id); fills its texts.
std::string_view texts_of(const Event& e, Texts& t) {
  t.id = e.id;
  t.at = e.at;
  return std::visit(
      [&](const auto& b) -> std::string_view {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Learned>) {
          return e.id;
        } else {
          if constexpr (std::is_same_v<T, Graded>) {
            t.a = b.signal;
          } else if constexpr (std::is_same_v<T, SupersededBy>) {
            t.a = b.by;
            t.b = b.why;
          } else if constexpr (std::is_same_v<T, Retired>) {
            t.a = b.why;
          }
          return b.learning;
        }
      },
      e.body);
}

// One event other than served as the replay sees it. A learned event read from the log views
// the texts of the learned event its state will hold (`learned`); any other item views copies of
// its texts, one after another from `text`, made while its event was read (the replay's sorts
// then read compact memory rather than each event again, a cache miss or two each). A list
// replayed in process keeps its learned events whole (`full`) to build the states from. A long
// log has hundreds of thousands of items alive beside the states, so an item keeps a pointer and
// sizes rather than a view of each text.
struct Item {
  const char* text = nullptr;
  uint32_t sizes[4] = {};  // of id, at, a and b in `text`
  uint32_t row = 0;        // its place in the order read: equal (at, id) keep it
  uint32_t learning = 0;   // the number of the learning it is about (learned: its own id)
  uint8_t type = 0;        // index of the body type, as in Body
  uint8_t shard = 0;       // read from the log: the shard that numbered its learning
  bool here = false;       // graded on this device
  research::Grade grade = research::Grade::correct;
  const Event* full = nullptr;
  LearnedText* learned = nullptr;

  std::string_view id() const {
    if (learned) return learned->id;
    return {text, sizes[0]};
  }
  std::string_view at() const {
    if (learned) return learned->at;
    return {text + sizes[0], sizes[1]};
  }
  std::string_view a() const { return {text + sizes[0] + sizes[1], sizes[2]}; }
  std::string_view b() const { return {text + sizes[0] + sizes[1] + sizes[2], sizes[3]}; }
};

// The bytes of an event's texts that its item keeps: a supersession is ordered by its id alone,
// so its time is not kept.
size_t kept_size(uint8_t type, const Texts& t) { return t.id.size() + (type == 3 ? 0 : t.at.size()) + t.a.size() + t.b.size(); }

// Copies the texts `it` keeps to `to` (kept_size bytes) for it to view; returns the end of them.
char* keep_texts(Item& it, const Texts& t, char* to) {
  auto keep = [&to](std::string_view text) {
    if (!text.empty()) std::memcpy(to, text.data(), text.size());
    to += text.size();
    return static_cast<uint32_t>(text.size());
  };
  it.text = to;
  it.sizes[0] = keep(t.id);
  it.sizes[1] = it.type == 3 ? 0 : keep(t.at);
  it.sizes[2] = keep(t.a);
  it.sizes[3] = keep(t.b);
  return to;
}

// The learning an event is about (a learned event: its own id), and its item's type, grade and
// `here` (its texts, `full` and `learning` left unset).
std::string_view view_item(const Event& e, std::string_view device, Item& it, Texts& t) {
  it.type = static_cast<uint8_t>(e.body.index());
  // Only a grade reads `here`; the author's text of any other event is not fetched.
  if (const auto* graded = std::get_if<Graded>(&e.body)) {
    it.grade = graded->grade;
    it.here = e.by == device;
  }
  return texts_of(e, t);
}

// The replay order: at, then id, then the order read.
bool item_order(const Item& x, const Item& y) {
  if (int c = x.at().compare(y.at()); c != 0) return c < 0;
  if (int c = x.id().compare(y.id()); c != 0) return c < 0;
  return x.row < y.row;
}

// Up to 8 bytes of `s` from `from`, big-endian, zero-padded: integer order is byte order.
uint64_t pack(std::string_view s, size_t from) {
  uint64_t v = 0;
  for (size_t k = 0; k < 8; ++k) v = (v << 8) | (from + k < s.size() ? static_cast<unsigned char>(s[from + k]) : 0u);
  return v;
}

// Numbering the learnings of a long log in shards by their hash lets threads number them side by
// side; the replay joins the shards into one numbering. The log reader takes a lock per shard for
// each batch, so it has few; a list replayed in process numbers each shard on one worker, so it
// has several per worker, and a worker that finishes early takes another rather than all waiting
// for the one with two.
constexpr size_t kLearningShards = 16;
constexpr size_t kListShards = 64;
template <size_t kShards>
size_t learning_shard(uint64_t hash) { return static_cast<size_t>(hash >> 24) % kShards; }

// The items of a replay, in runs that together hold them in the order read.
using ItemRuns = std::vector<std::span<const Item>>;

// States filled by one part of the work pool at the end of a replay.
constexpr size_t kStatesPerPart = 2048;
// Fewer items than this are scanned on the calling thread: each costs far less than a state,
// and waking the workers more than scanning a few thousand.
constexpr size_t kItemsPerPart = 16384;

// Runs slice(first, last) over [0, count) in slices taken from the work pool's shared counter,
// small ones, so that a worker that finishes early takes more rather than all waiting for the
// slowest; fewer than kStatesPerPart are run on the calling thread, so a short log never
// wakes a worker.
template <typename Slice>
void in_slices(size_t count, Slice&& slice) {
  constexpr size_t kSlice = 256;
  if (count < kStatesPerPart) {
    slice(size_t{0}, count);
    return;
  }
  async::WorkPool::shared().run((count + kSlice - 1) / kSlice,
                                [&](size_t k) { slice(k * kSlice, std::min(count, (k + 1) * kSlice)); });
}

// `keys` sorted by `before`, which orders them by their `head` (the first 8 bytes of a text,
// packed) first: grouped by the first two bytes (a counting sort), then each group sorted on its
// own, the groups side by side. Texts all alike at the start make one group, sorted as one.
template <typename Key, typename Before>
std::vector<Key> sorted_by_head(std::vector<Key> keys, Before before) {
  if (keys.size() < kStatesPerPart) {
    std::sort(keys.begin(), keys.end(), before);
    return keys;
  }
  constexpr size_t kGroups = 1 << 16;
  auto group_of = [](const Key& key) { return static_cast<size_t>(key.head >> 48); };
  std::vector<uint32_t> group_from(kGroups + 1, 0);
  for (const Key& key : keys) ++group_from[group_of(key) + 1];
  for (size_t g = 0; g < kGroups; ++g) group_from[g + 1] += group_from[g];
  std::vector<Key> grouped(keys.size());
  {
    std::vector<uint32_t> next(group_from.begin(), group_from.end() - 1);
    for (const Key& key : keys) grouped[next[group_of(key)]++] = key;
  }
  std::vector<std::pair<uint32_t, uint32_t>> groups;  // those with more than one key
  for (size_t g = 0; g < kGroups; ++g)
    if (group_from[g + 1] - group_from[g] > 1) groups.emplace_back(group_from[g], group_from[g + 1]);
  async::WorkPool::shared().run(groups.size(), [&](size_t g) {
    std::sort(grouped.begin() + groups[g].first, grouped.begin() + groups[g].second, before);
  });
  return grouped;
}

// The learned items given (null ones left out) in the byte order of their learnings' ids, the
// order of the states.
std::vector<const Item*> in_id_order(const std::vector<const Item*>& learned) {
  auto id_of = [](const Item* it) { return it->id(); };
  struct Key {
    uint64_t head;  // the first 8 bytes of the id, big-endian: decides most compares
    const Item* item;
  };
  auto before = [&](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    return id_of(a.item) < id_of(b.item);
  };
  // Each id lies behind three pointers (item, learned event, text), each a cache miss: those a
  // few places ahead are fetched a step at a time meanwhile, and the slices go side by side.
  const size_t n = learned.size();
  std::vector<Key> keys(n);
  in_slices(n, [&](size_t first, size_t last) {
    for (size_t k = first; k < last; ++k) {
      if (k + 12 < last && learned[k + 12]) __builtin_prefetch(learned[k + 12]);
      if (k + 8 < last && learned[k + 8]) {
        const Item* ahead = learned[k + 8];
        __builtin_prefetch(ahead->learned ? static_cast<const void*>(ahead->learned) : ahead->text);
      }
      if (k + 2 < last && learned[k + 2]) __builtin_prefetch(id_of(learned[k + 2]).data());
      if (const Item* it = learned[k]) keys[k] = {pack(id_of(it), 0), it};
    }
  });
  std::erase_if(keys, [](const Key& key) { return !key.item; });
  std::vector<const Item*> sorted;
  sorted.reserve(keys.size());
  for (const Key& k : sorted_by_head(std::move(keys), before)) sorted.push_back(k.item);
  return sorted;
}

// Called once a run's items are no longer read, from any thread (each run once).
using RunDone = std::function<void(size_t run)>;

// The served events counted in `ids`. Learned events read from the log are moved into the
// states; full ones are copied. Each rule needs the replay order only among the events of one
// learning (learned: the last of an id wins; retired: the first; grades: in order), so no
// order of the whole log is made: it cost more than the rest of the replay.
LearningStates replay(const ItemRuns& runs, const LearningIds& ids, const RunDone& done = nullptr) {
  // Per learning number: its learned event (the last of its id in the replay order), its first
  // retirement and how many grades it has. Per run: the index of its first grade and of its
  // first supersession among all, in the order read; then the totals. The runs are scanned side
  // by side: the replay order is a total one, so the last and the first of a learning's events
  // are the same whichever thread meets which first.
  std::vector<const Item*> learned_of(ids.size(), nullptr);
  std::vector<const Item*> retired_of(ids.size(), nullptr);
  std::vector<uint32_t> grades_from(ids.size() + 1, 0);
  std::vector<uint32_t> first_grade(runs.size() + 1, 0);
  std::vector<uint32_t> first_link(runs.size() + 1, 0);
  // Keeps in `held` whichever of it and `it` comes first by `before`.
  auto keep_first = [](const Item*& held, const Item& it, auto before) {
    std::atomic_ref<const Item*> at(held);
    const Item* now = at.load(std::memory_order_relaxed);
    while (!now || before(it, *now))
      if (at.compare_exchange_weak(now, &it, std::memory_order_relaxed)) return;
  };
  auto later = [](const Item& x, const Item& y) { return item_order(y, x); };
  auto scan = [&](size_t r) {
    uint32_t grades = 0, links = 0;
    for (const Item& it : runs[r]) {
      if (it.type == 0) {
        keep_first(learned_of[it.learning], it, later);
      } else if (it.type == 4) {
        keep_first(retired_of[it.learning], it, item_order);
      } else if (it.type == 2) {
        std::atomic_ref<uint32_t>(grades_from[it.learning + 1]).fetch_add(1, std::memory_order_relaxed);
        ++grades;
      } else if (it.type == 3) {
        ++links;
      }
    }
    first_grade[r + 1] = grades;
    first_link[r + 1] = links;
  };
  size_t items = 0;
  for (std::span<const Item> run : runs) items += run.size();
  if (items < kItemsPerPart) {
    for (size_t r = 0; r < runs.size(); ++r) scan(r);
  } else {
    async::WorkPool::shared().run(runs.size(), scan);
  }
  for (size_t r = 0; r < runs.size(); ++r) {
    first_grade[r + 1] += first_grade[r];
    first_link[r + 1] += first_link[r];
  }

  // The states, in key order, are built on the work pool (fresh memory, which the threads fill
  // side by side).
  std::vector<LearningState*> state_of(ids.size(), nullptr);
  const std::vector<const Item*> sorted = in_id_order(learned_of);
  std::vector<LearningEntry> entries(sorted.size());
  in_slices(sorted.size(), [&](size_t first, size_t last) {
    for (size_t k = first; k < last; ++k) {
      const Item* it = sorted[k];
      entries[k] = LearningEntry(LearningState(it->learned ? std::move(*it->learned) : LearnedText(*it->full)));
      state_of[it->learning] = &entries[k].second;
    }
  });
  LearningStates states = LearningStates::of_sorted(std::move(entries));  // the states stay where they are

  // The grades grouped by learning (a counting sort): `graded` holds the grade items in the order
  // read and `grouped` their indexes by learning. The order within a learning's run of
  // `grouped` is left to the threads: each run is sorted by the replay order below.
  for (size_t n = 0; n < ids.size(); ++n) grades_from[n + 1] += grades_from[n];
  std::vector<const Item*> graded(first_grade.back());
  std::vector<uint32_t> grouped(first_grade.back());
  std::vector<std::atomic<uint32_t>> next(ids.size());
  for (size_t n = 0; n < ids.size(); ++n) next[n].store(grades_from[n], std::memory_order_relaxed);

  // Supersessions go by event id, not time, so the winner of a conflict never depends on
  // device clocks. The first 8 bytes of each id, packed, decide most compares of the sort. Each
  // applies or not by the supersessions before it alone, so they are decided here by the
  // learnings' numbers; the states' texts are written with the rest below.
  constexpr uint32_t kNone = ~0u;
  struct Link {
    SupersedeLink link;
    uint32_t learning;  // the number of link.learning
    uint32_t by;        // the number of link.by; kNone when no event names it
  };
  std::vector<Link> links(first_link.back());
  // The order to apply them in, sorted below; equal links in the order read.
  struct LinkKey {
    uint64_t head;
    uint32_t link;  // its index in `links`
  };
  std::vector<LinkKey> keys(links.size());
  // Both gathered run by run, side by side: each run writes its own places.
  auto gather = [&](size_t r) {
    uint32_t g = first_grade[r], l = first_link[r];
    for (const Item& it : runs[r]) {
      if (it.type == 2) {
        grouped[next[it.learning].fetch_add(1, std::memory_order_relaxed)] = g;
        graded[g++] = &it;
      } else if (it.type == 3) {
        std::optional<uint32_t> by = ids.find(it.a());
        keys[l] = {pack(it.id(), 0), l};
        links[l++] = {{it.id(), ids.text(it.learning), it.a(), it.b()}, it.learning, by.value_or(kNone)};
      }
    }
  };
  if (first_grade.back() + first_link.back() < kItemsPerPart) {
    for (size_t r = 0; r < runs.size(); ++r) gather(r);
  } else {
    async::WorkPool::shared().run(runs.size(), gather);
  }
  std::vector<std::atomic<uint32_t>>().swap(next);  // what is made from here on lies beside every item
  keys = sorted_by_head(std::move(keys), [&](const LinkKey& x, const LinkKey& y) {
    if (x.head != y.head) return x.head < y.head;
    if (supersede_link_order(links[x.link].link, links[y.link].link)) return true;
    if (supersede_link_order(links[y.link].link, links[x.link].link)) return false;
    return x.link < y.link;
  });
  // Per learning number: the link that supersedes it, and the learning that does.
  std::vector<uint32_t> superseded_by(links.empty() ? 0 : ids.size(), kNone);
  std::vector<uint32_t> superseder(links.empty() ? 0 : ids.size(), kNone);
  for (const LinkKey& key : keys) {
    const uint32_t k = key.link;
    const Link& l = links[k];
    // Self, an unknown learning, one already superseded, or a direct pair: refused. The numbers
    // name the texts one for one, so comparing them compares the learnings.
    if (l.by == kNone || l.by == l.learning || !state_of[l.by]) continue;
    if (!state_of[l.learning] || superseded_by[l.learning] != kNone) continue;
    if (superseder[l.by] == l.learning) continue;
    superseded_by[l.learning] = k;
    superseder[l.learning] = l.by;
  }
  std::vector<LinkKey>().swap(keys);
  std::vector<uint32_t>().swap(superseder);

  // The place of each grade in its state's list, when the grades are made run by run.
  std::vector<uint32_t> place(done ? graded.size() : 0);
  // What each state has alone (its supersession, the first retirement, the served count, its
  // list of grades in its final size and the place of each grade in it) is filled on the work
  // pool. Each slice writes only those members of its own states. When the caller frees the
  // runs (`done`), the grades themselves are made further on, run by run, so that a run's items
  // can go as soon as its grades are made: made from them all at once, the grades' texts lay
  // beside every item and its texts at the peak.
  in_slices(ids.size(), [&](size_t from, size_t to) {
    for (size_t n = from; n < to; ++n) {
      LearningState* s = state_of[n];
      if (!s) continue;
      s->served += ids.served[n];
      if (!superseded_by.empty() && superseded_by[n] != kNone) {
        const SupersedeLink& link = links[superseded_by[n]].link;
        s->superseded_by = std::make_pair(std::string(link.by), std::string(link.why));
      }
      if (retired_of[n]) s->retired = std::string(retired_of[n]->a());
      auto first = grouped.begin() + grades_from[n];
      auto last = grouped.begin() + grades_from[n + 1];
      if (first == last) continue;
      std::sort(first, last, [&](uint32_t x, uint32_t y) { return item_order(*graded[x], *graded[y]); });
      if (!done) {
        // Nothing to free as they are made: made here.
        s->grades.reserve(static_cast<size_t>(last - first));
        for (auto g = first; g != last; ++g) {
          const Item& it = *graded[*g];
          s->grades.push_back(GradeMark{std::string(it.at()), std::string(it.a()), it.grade, it.here});
        }
        continue;
      }
      for (auto g = first; g != last; ++g) place[*g] = static_cast<uint32_t>(g - first);
      s->grades.resize(static_cast<size_t>(last - first));
    }
  });
  if (!done) return states;

  // The grades, run by run on the work pool (each grade has its own place, so the runs do not
  // meet); then the run is done with.
  auto grade = [&](size_t r) {
    uint32_t g = first_grade[r];
    for (const Item& it : runs[r]) {
      if (it.type != 2) continue;
      if (LearningState* s = state_of[it.learning])
        s->grades[place[g]] = GradeMark{std::string(it.at()), std::string(it.a()), it.grade, it.here};
      ++g;
    }
    if (done) done(r);
  };
  if (graded.size() < kStatesPerPart) {
    for (size_t r = 0; r < runs.size(); ++r) grade(r);
  } else {
    async::WorkPool::shared().run(runs.size(), grade);
  }
  return states;
}

// Copies of texts that live as long as the blocks: blocks grow with what was copied, up to
// kBlock, so a short log takes little. `Block(size)` holds one block's memory.
template <typename Block, size_t kBlock>
class TextBlocksIn {
 public:
  std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    char* at = take(text.size());
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }
  // Room for `size` bytes in one piece, kept as long as the blocks.
  char* take(size_t size) {
    if (size == 0) return block_ + used_;
    char* at;
    if (size > kBlock / 4) {
      blocks_.emplace_back(size);
      at = blocks_.back().data();
    } else {
      if (block_size_ - used_ < size) {
        block_size_ = std::max(size, std::clamp(copied_, kFirstBlock, kBlock));
        blocks_.emplace_back(block_size_);
        block_ = blocks_.back().data();
        used_ = 0;
      }
      at = block_ + used_;
      used_ += size;
    }
    copied_ += size;
    return at;
  }

 private:
  static constexpr size_t kFirstBlock = 4 << 10;
  std::deque<Block> blocks_;
  char* block_ = nullptr;
  size_t block_size_ = 0;
  size_t used_ = 0;
  size_t copied_ = 0;
};

// Mapped with its pages present, for the log reader: in a fresh process every page is new, and
// one call for a block costs less than a fault per page.
using TextBlocks = TextBlocksIn<PopulatedMemory, 1 << 20>;

// From the heap, in blocks small enough to come from the thread's own arena: a list replayed
// in process, again and again in a long-lived one, reuses the memory of the last replay, where
// mapping and unmapping blocks on every thread at once made the threads wait on each other.
class HeapBlock {
 public:
  explicit HeapBlock(size_t size) : data_(std::make_unique_for_overwrite<char[]>(size)) {}
  char* data() const { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
};
using HeapTextBlocks = TextBlocksIn<HeapBlock, 64 << 10>;

// Reading the log in one pass. Fresh memory is what a fresh process pays most for (each new
// page costs a fault, on virtual machines an exit too), and the thread stepping the rows is the
// one everything waits for; so that thread only copies each row, as SQLite holds it, into a
// buffer, and hands the full buffer to the work pool. The workers read the rows, number the
// learnings, count the served events and make the states' learned events, spending the fresh memory of the
// result in parallel while the next rows are stepped; the buffers go round. What is left after
// the last row is the replay, which orders what the workers built and fills in the grades on the
// work pool (made while reading, each grade lay twice in memory until the end: as read and in
// its state).
class LogReader {
 public:
  explicit LogReader(std::string device) : device_(std::move(device)) {}

  // The replay of every readable row of the log.
  LearningStates replay_log(ledger::Ledger& ledger) {
    // A long log is read in parts at the same time, each stepped by a thread of its own; the
    // work pool reads the batches of all of them.
    const size_t most = std::clamp<size_t>(async::usable_processors() / 2, 1, kMostParts);
    const size_t used = scan_event_texts_in_parts(ledger, most, [&](size_t p, std::string_view json) {
      // In storage order within the part: the replay orders what it needs.
      Part& part = parts_[p];
      size_t need = sizeof(uint32_t) + json.size();
      if (!part.batch || part.batch->used + need > part.batch->buffer->size()) {
        if (part.batch) {
          // Stepping outruns reading on a busy machine: the part catches up before its unread
          // batches hold more than a few buffers, so the log's text never sits in memory whole.
          if (++part.unread > kMostUnread) {
            part.reading.wait();
            part.unread = 1;
          }
          part.reading.spawn([this, batch = part.batch] { read_batch(*batch); });
        }
        part.batch = &part.batches.emplace_back();
        part.batch->buffer = take_buffer(need);
        part.batch->first_row = part.rows;
      }
      Batch& batch = *part.batch;
      auto size = static_cast<uint32_t>(json.size());
      std::memcpy(batch.buffer->data() + batch.used, &size, sizeof size);
      std::memcpy(batch.buffer->data() + batch.used + sizeof size, json.data(), json.size());
      batch.used += need;
      ++batch.rows;
      ++part.rows;
    });
    // A single part's last batch is read here (so a small log never wakes a worker).
    for (size_t p = 0; p < used; ++p) {
      Part& part = parts_[p];
      if (!part.batch) continue;
      if (used == 1) read_batch(*part.batch);
      else part.reading.spawn([this, batch = part.batch] { read_batch(*batch); });
    }
    for (size_t p = 0; p < used; ++p) parts_[p].reading.wait();  // this thread helps with what is left
    // Every row is read: the row buffers (up to a few dozen per part, each present in memory) go
    // back to the system before the replay fills the grades, so that they are not part of the
    // process's peak.
    free_buffers_.clear();
    buffers_.clear();
    // Rows were counted within each part; the parts follow each other in storage order.
    uint32_t offset = 0;
    for (size_t p = 0; p < used; ++p) {
      if (offset)
        for (Batch& batch : parts_[p].batches)
          for (Item& it : batch.items) it.row += offset;
      offset += parts_[p].rows;
    }
    std::array<uint32_t, kShards> first{};
    LearningIds ids = joined_numbering(shards_, first, [this](size_t k) {
      shards_[k].ids = LearningIds();  // joined: only its texts, which `ids` views, are still needed
    });
    ItemRuns runs;
    std::vector<Batch*> batch_of_run;
    for (size_t p = 0; p < used; ++p)
      for (Batch& batch : parts_[p].batches) {
        for (Item& it : batch.items) it.learning += first[it.shard];
        runs.emplace_back(batch.items);
        batch_of_run.push_back(&batch);
      }
    // A batch's items and their texts go as soon as the replay is done with them, while the
    // grades of the batches after it are made.
    return replay(runs, ids, [&batch_of_run](size_t run) {
      Batch& batch = *batch_of_run[run];
      std::vector<Item>().swap(batch.items);
      batch.texts.reset();
      std::vector<LearnedText>().swap(batch.learned);
    });
  }

 private:
  static constexpr size_t kFirstBuffer = 32 << 10;
  static constexpr size_t kBuffer = 256 << 10;

  // Consecutive rows, each its size (4 bytes) and its text, and what reading them made. The
  // items point into `texts` and `learned`, which do not change once the batch is read.
  struct Batch {
    PopulatedMemory* buffer = nullptr;
    size_t used = 0;
    uint32_t first_row = 0;
    uint32_t rows = 0;
    std::vector<Item> items;  // in row order
    std::unique_ptr<char[]> texts;
    std::vector<LearnedText> learned;  // moved into the states by the replay
  };

  // The batches of one part of the log, made by the thread stepping it.
  struct Part {
    std::deque<Batch> batches;  // elements keep their place as batches are added
    Batch* batch = nullptr;     // the one being filled
    uint32_t rows = 0;
    size_t unread = 0;  // batches handed to `reading` since it was last waited for
    async::TaskGroup reading;
  };
  static constexpr size_t kMostParts = 4;
  static constexpr size_t kMostUnread = 32;

  // A row of a batch as read: its event's views (into the buffer or into `parsed`), the
  // learning's number once known, and a learned event's text.
  struct Row {
    Item item;
    Texts texts;
    std::string_view learning;
    std::string_view text;
  };

  // A free buffer holding at least `size` bytes; a new one when none is free (so the stepping
  // thread never waits).
  PopulatedMemory* take_buffer(size_t size) {
    std::lock_guard lock(buffers_mutex_);  // the parts' threads take buffers at the same time
    for (auto it = free_buffers_.begin(); it != free_buffers_.end(); ++it)
      if ((*it)->size() >= size) {
        PopulatedMemory* buffer = *it;
        free_buffers_.erase(it);
        return buffer;
      }
    // The first is small, so a short log maps little.
    return &buffers_.emplace_back(std::max(size, buffers_.empty() ? kFirstBuffer : kBuffer));
  }

  void give_back(PopulatedMemory* buffer) {
    std::lock_guard lock(buffers_mutex_);
    free_buffers_.push_back(buffer);
  }

  void read_batch(Batch& b) {
    std::vector<Row> rows;
    rows.reserve(b.rows);
    std::vector<std::string_view> served;  // the learnings of served events in the plain form
    served.reserve(b.rows);
    std::deque<Event> parsed;  // rows in another form than the plain one (learned events, escapes)
    size_t learned = 0;
    const char* at = b.buffer->data();
    for (uint32_t k = 0; k < b.rows; ++k) {
      uint32_t size;
      std::memcpy(&size, at, sizeof size);
      std::string_view text(at + sizeof size, size);
      at += sizeof size + size;
      std::optional<EventView> v = view_written_event(text);
      if (v && v->type == 1) {
        served.push_back(v->learning);
        continue;
      }
      Row& row = rows.emplace_back();
      row.item.row = b.first_row + k;
      if (v) {
        row.learning = v->learning;
        row.item.type = static_cast<uint8_t>(v->type);
        row.texts = {v->id, v->at, v->a, v->b};
        row.item.grade = v->grade;
        row.item.here = v->by == device_;
      } else {
        try {
          Event& e = parsed.emplace_back(event_from_json(text));
          row.learning = view_item(e, device_, row.item, row.texts);
          if (row.item.type == 0) {
            row.item.full = &e;
            row.text = text;
          }
        } catch (const Error&) {
          // A damaged row, or one written by a newer version: skipped, never hiding the rest.
          rows.pop_back();
          continue;
        }
      }
      learned += row.item.type == 0;
    }
    number_learnings(served, rows);
    // The texts the replay keeps of the other events, copied together.
    size_t bytes = 0;
    size_t items = 0;
    for (const Row& row : rows) {
      if (row.item.type == 1) continue;
      ++items;
      if (row.item.type != 0) bytes += kept_size(row.item.type, row.texts);
    }
    b.items.reserve(items);
    b.learned.reserve(learned);  // the items point at its elements
    b.texts = std::make_unique_for_overwrite<char[]>(bytes);
    char* to = b.texts.get();
    for (Row& row : rows) {
      Item& it = row.item;
      if (it.type == 1) continue;
      if (it.type == 0) {
        // The state's learned event is made here, on this thread; the replay only moves it.
        it.learned = &b.learned.emplace_back(*it.full, row.text);
        it.full = nullptr;
      } else {
        to = keep_texts(it, row.texts, to);
      }
      b.items.push_back(it);
    }
    give_back(b.buffer);
  }

  // Numbers the learnings of a batch's served events (counted) and of its rows, in the shards:
  // each shard's lock is taken once, for the batch's learnings that fall in it.
  void number_learnings(const std::vector<std::string_view>& served, std::vector<Row>& rows) {
    struct Name {
      uint64_t hash;
      uint32_t row;  // kServed for a served event's
    };
    constexpr uint32_t kServed = ~0u;
    auto shard_of = learning_shard<kShards>;
    std::vector<Name> names;
    names.reserve(served.size() + rows.size());
    std::array<uint32_t, kShards + 1> from{};
    for (std::string_view learning : served) names.push_back({LearningIds::hash_of(learning), kServed});
    for (size_t r = 0; r < rows.size(); ++r)
      names.push_back({LearningIds::hash_of(rows[r].learning), static_cast<uint32_t>(r)});
    for (const Name& name : names) ++from[shard_of(name.hash) + 1];
    for (size_t k = 0; k < kShards; ++k) from[k + 1] += from[k];
    std::vector<uint32_t> order(names.size());  // names grouped by shard, served ones in their order
    {
      std::array<uint32_t, kShards> next;
      std::copy(from.begin(), from.end() - 1, next.begin());
      for (uint32_t i = 0; i < names.size(); ++i) order[next[shard_of(names[i].hash)]++] = i;
    }
    for (size_t k = 0; k < kShards; ++k) {
      if (from[k] == from[k + 1]) continue;
      Shard& shard = shards_[k];
      std::lock_guard lock(shard.mutex);
      auto keep = [&shard](std::string_view text) { return shard.texts.copy(text); };
      for (uint32_t at = from[k]; at < from[k + 1]; ++at) {
        const uint32_t i = order[at];
        const Name& name = names[i];
        std::string_view learning = name.row == kServed ? served[i] : rows[name.row].learning;
        const uint32_t n = shard.ids.number(learning, name.hash, keep);
        if (name.row == kServed) {
          ++shard.ids.served[n];
          continue;
        }
        Item& item = rows[name.row].item;
        if (item.type == 1) ++shard.ids.served[n];
        item.learning = n;
        item.shard = static_cast<uint8_t>(k);
      }
    }
  }

  std::string device_;
  std::deque<PopulatedMemory> buffers_;
  std::mutex buffers_mutex_;
  std::vector<PopulatedMemory*> free_buffers_;  // guarded by buffers_mutex_
  // The learnings named in the log, numbered in shards by their hash while the batches are
  // read, so that the workers number them side by side: under one lock, numbering the
  // learnings of a million events was the work everything else waited for. The replay joins
  // them into one numbering.
  struct Shard {
    std::mutex mutex;
    LearningIds ids;  // guarded by `mutex` while the batches are read, as are the texts
    TextBlocks texts;
  };
  static constexpr size_t kShards = kLearningShards;
  std::array<Shard, kShards> shards_;
  // Last, so that it goes first: a read left running when a scan fails is waited for while the
  // buffers, blocks and ids it uses still exist.
  std::deque<Part> parts_ = std::deque<Part>(kMostParts);
};

}  // namespace

LearningStates replay_events(const std::vector<Event>& events, std::string_view device) {
  // Nothing is moved out of the caller's events. Reading a long list of events
  // is bound by the memory it touches, so it is done in parts on the work pool: each part views
  // its events, copies the texts the replay reads of them while they are at hand, and groups
  // their learnings by the shard of their hash; then each shard numbers
  // its learnings in event order, against copies of their ids kept together (a view into the
  // first event's text was a cache miss per event), and counts the served ones; the shards are
  // joined into one numbering as the log reader's are.
  // A list shorter than two parts is read on the calling thread; a longer one in parts of
  // kEventsPerPart, several per thread, taken from the pool's shared counter, so that a busy or
  // slow worker holds the others up by a small part only.
  constexpr size_t kEventsPerPart = 8192;
  async::WorkPool& pool = async::WorkPool::shared();
  const size_t parts = events.size() < 2 * kEventsPerPart
                           ? 1
                           : std::min(events.size() / kEventsPerPart, 4 * (pool.threads() + 1));
  const size_t shards = parts > 1 ? kListShards : 1;  // a short list is one table
  struct Name {
    uint64_t hash;
    std::string_view learning;
    uint32_t item;  // its index in the part's items; kServed for a served event
  };
  constexpr uint32_t kServed = ~0u;
  struct Part {
    std::vector<Item> items;  // in event order
    HeapTextBlocks texts;     // the items' texts
    std::vector<Name> names;  // grouped by shard, in event order within each
    std::array<uint32_t, kListShards + 1> from{};  // where each shard's names start
  };
  struct Shard {
    LearningIds ids;
    HeapTextBlocks texts;
    std::string_view keep(std::string_view text) { return texts.copy(text); }
  };
  std::vector<Part> read(parts);
  std::vector<Shard> numbered(shards);
  pool.run(parts, [&](size_t p) {
    Part& part = read[p];
    const size_t first = events.size() * p / parts, last = events.size() * (p + 1) / parts;
    part.items.reserve(last - first);
    std::vector<Name> names;
    if (shards > 1) names.reserve(last - first);
    for (size_t k = first; k < last; ++k) {
      const Event& e = events[k];
      Item it;
      Texts texts;
      std::string_view learning = view_item(e, device, it, texts);
      uint32_t item = kServed;
      if (it.type != 1) {
        if (it.type == 0) it.full = &e;  // only a learned one is read as a whole, by the state it makes
        keep_texts(it, texts, part.texts.take(kept_size(it.type, texts)));
        it.row = static_cast<uint32_t>(k);
        item = static_cast<uint32_t>(part.items.size());
        part.items.push_back(it);
      }
      uint64_t hash = LearningIds::hash_of(learning);
      if (shards == 1) {  // one part: numbered here, in one pass
        Shard& shard = numbered[0];
        const uint32_t n = shard.ids.number(learning, hash, [&shard](std::string_view text) { return shard.keep(text); });
        if (item == kServed) ++shard.ids.served[n];
        else part.items[item].learning = n;
        continue;
      }
      names.push_back({hash, learning, item});
      ++part.from[learning_shard<kListShards>(hash) + 1];
    }
    if (shards == 1) return;
    for (size_t k = 0; k < shards; ++k) part.from[k + 1] += part.from[k];
    part.names.resize(names.size());
    std::array<uint32_t, kListShards> next;
    std::copy(part.from.begin(), part.from.begin() + kListShards, next.begin());
    for (const Name& name : names) part.names[next[learning_shard<kListShards>(name.hash)]++] = name;
  });
  if (shards > 1) pool.run(shards, [&](size_t k) {
    Shard& shard = numbered[k];
    auto keep = [&shard](std::string_view text) { return shard.keep(text); };
    for (Part& part : read)
      for (uint32_t at = part.from[k]; at < part.from[k + 1]; ++at) {
        const Name& name = part.names[at];
        const uint32_t n = shard.ids.number(name.learning, name.hash, keep);
        if (name.item == kServed) ++shard.ids.served[n];
        else part.items[name.item].learning = n;
      }
  });

  ItemRuns runs;
  for (const Part& part : read) runs.emplace_back(part.items);
  if (shards == 1) return replay(runs, numbered[0].ids);
  std::array<uint32_t, kListShards> first{};
  LearningIds ids = joined_numbering(numbered, first, [](size_t) {});
  // Each part's items are renumbered by its own names, so the parts go side by side.
  pool.run(parts, [&](size_t p) {
    Part& part = read[p];
    for (size_t k = 0; k < shards; ++k)
      for (uint32_t at = part.from[k]; at < part.from[k + 1]; ++at)
        if (part.names[at].item != kServed) part.items[part.names[at].item].learning += first[k];
  });
  return replay(runs, ids);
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
    // Most often the first read is the only one: its events are kept as they are, where
    // moving each into a growing list would fill fresh memory again.
    if (events.empty()) events = std::move(more);
    else std::move(more.begin(), more.end(), std::back_inserter(events));
  }
  LearningStates states = replay_events(events, device_id(ledger));
  erase_if(states, [&](const LearningEntry& entry) { return !wanted.contains(entry.first.view()); });
  return states;
}

LearningStates research_learning_states(ledger::Ledger& ledger) {
  LearningStates states = learning_states_of(ledger, learned_ids_without_episode(ledger));
  erase_if(states, [](const LearningEntry& entry) { return !entry.second.learned.is_research(); });
  return states;
}

namespace {

// Reads the learnings of the states `wanted` picks on the work pool, so that a walk over many of
// them does not read each from its text in turn (a long log's states are read one by one on
// first use).
void read_learnings(const LearningStates& states, const std::function<bool(const LearningState&)>& wanted) {
  async::WorkPool& pool = async::WorkPool::shared();
  const size_t parts = std::min<size_t>(states.size() / kStatesPerPart, pool.threads() + 1);
  if (parts < 2) return;
  pool.run(parts, [&](size_t p) {
    for (auto it = states.begin() + static_cast<ptrdiff_t>(states.size() * p / parts),
              end = states.begin() + static_cast<ptrdiff_t>(states.size() * (p + 1) / parts);
         it != end; ++it)
      if (wanted(it->second)) (void)it->second.payload();
  });
}

}  // namespace

std::map<std::string, const LearningState*> states_by_episode(const LearningStates& states) {
  read_learnings(states, [](const LearningState& s) { return !s.learned.is_research(); });
  std::map<std::string, const LearningState*> out;
  for (const auto& [id, s] : states)
    if (const Episode* ep = s.episode()) out.insert_or_assign(ep->uuid, &s);
  return out;
}

std::set<std::string> research_learning_ids(const LearningStates& states) {
  std::set<std::string> out;
  for (const auto& [id, s] : states)
    if (s.learned.is_research()) out.insert(std::string(id));  // known without reading the record
  return out;
}

std::set<std::string> inactive_episode_uuids(const LearningStates& states) {
  read_learnings(states, [](const LearningState& s) { return !s.active() && !s.learned.is_research(); });
  std::set<std::string> out;
  for (const auto& [id, s] : states) {
    if (s.active()) continue;
    if (const Episode* ep = s.episode()) out.insert(ep->uuid);
  }
  return out;
}

}  // namespace qb::memory::learnlog
