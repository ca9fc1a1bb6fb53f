#include "memory/learnlog_states.hpp"

#include <algorithm>
#include <thread>
#include <tuple>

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

// The replay order as one sort: the first 16 bytes of `at` packed big-endian decide most pairs
// with two integer compares; ties fall back to the full texts, and then to the position in the
// list, which makes the sort stable.
struct OrderKey {
  uint64_t hi = 0, lo = 0;
  uint32_t index = 0;
};

uint64_t pack(std::string_view s, size_t from) {
  uint64_t v = 0;
  for (size_t k = 0; k < 8; ++k) v = (v << 8) | (from + k < s.size() ? static_cast<unsigned char>(s[from + k]) : 0u);
  return v;
}

std::vector<const Event*> replay_order(const std::vector<Event>& events) {
  size_t n = events.size();
  std::vector<const Event*> order;
  order.reserve(n);
  bool sorted = true;
  for (size_t k = 0; k < n; ++k) {
    order.push_back(&events[k]);
    if (sorted && k > 0 && event_replay_order(events[k], events[k - 1])) sorted = false;
  }
  if (sorted) return order;
  std::vector<OrderKey> keys(n);
  for (size_t k = 0; k < n; ++k) keys[k] = {pack(events[k].at, 0), pack(events[k].at, 8), static_cast<uint32_t>(k)};
  std::sort(keys.begin(), keys.end(), [&](const OrderKey& a, const OrderKey& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    const Event& x = events[a.index];
    const Event& y = events[b.index];
    if (event_replay_order(x, y)) return true;
    if (event_replay_order(y, x)) return false;
    return a.index < b.index;
  });
  for (size_t k = 0; k < n; ++k) order[k] = &events[keys[k].index];
  return order;
}

// Replays the events; learned ones are moved into the states when the caller gave them up
// (`owned`), copied otherwise.
LearningStates replay(std::vector<Event>& events, std::string_view device, bool owned) {
  std::vector<const Event*> order = replay_order(events);

  LearningStates states;
  for (const Event* e : order) {
    if (!std::holds_alternative<Learned>(e->body)) continue;
    LearningState s;
    s.learning = e->id;
    s.learned = owned ? std::move(const_cast<Event&>(*e)) : *e;
    // Ids are unique in the log; a repeated id replaces the earlier state.
    std::string key = s.learning;
    states.insert_or_assign(std::move(key), std::move(s));
  }

  // Supersessions go by event id, not time, so the winner of a conflict never depends on
  // device clocks. (Learned events may have been moved out above; they are not read again.)
  std::vector<SupersedeLink> links;
  for (const Event* e : order)
    if (const auto* sb = std::get_if<SupersededBy>(&e->body)) links.push_back({e->id, sb->learning, sb->by, sb->why});
  std::stable_sort(links.begin(), links.end(), supersede_link_order);
  for (const SupersedeLink& link : links) {
    if (link.learning == link.by) continue;
    auto by = states.find(link.by);
    if (by == states.end()) continue;
    auto target = states.find(link.learning);
    if (target == states.end() || target->second.superseded_by) continue;
    if (by->second.superseded_by && by->second.superseded_by->first == link.learning) continue;
    target->second.superseded_by = std::make_pair(std::string(link.by), std::string(link.why));
  }

  // Consecutive events often name the same learning; the last lookup is kept.
  LearningState* last = nullptr;
  std::string_view last_key;
  for (const Event* e : order) {
    if (std::holds_alternative<Learned>(e->body) || std::holds_alternative<SupersededBy>(e->body)) continue;
    std::string_view key = body_learning(e->body);
    if (!last || key != last_key) {
      auto it = states.find(key);
      if (it == states.end()) continue;
      last = &it->second;
      last_key = it->first;
    }
    LearningState& s = *last;
    if (const auto* r = std::get_if<Retired>(&e->body)) {
      if (!s.retired) s.retired = r->why;
    } else if (const auto* g = std::get_if<Graded>(&e->body)) {
      s.grades.push_back(GradeMark{e->at, g->signal, g->grade, e->by == device});
    } else if (std::holds_alternative<Served>(e->body)) {
      ++s.served;
    }
  }
  return states;
}

// Every event in table order (the replay sorts them itself). The texts are copied out of
// SQLite first and read on several threads: parsing is most of the cost of a replay.
std::vector<Event> read_all_unordered(Ledger& ledger) {
  std::string arena;
  std::vector<std::pair<size_t, size_t>> spans;
  {
    core::sqlite::Stmt st(ledger.db(), "SELECT json FROM events");
    while (st.step()) {
      std::string_view text = st.text_view(0);
      spans.emplace_back(arena.size(), text.size());
      arena.append(text);
    }
  }
  size_t n = spans.size();
  std::vector<std::optional<Event>> parsed(n);
  auto work = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      try {
        parsed[k] = event_from_json(std::string_view(arena).substr(spans[k].first, spans[k].second));
      } catch (const Error&) {
        // A damaged row, or one written by a newer version: skipped, never hiding the rest.
      }
    }
  };
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  if (n < 2048) threads = 1;
  if (threads == 1) {
    work(0, n);
  } else {
    std::vector<std::thread> pool;
    size_t chunk = (n + threads - 1) / threads;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work, std::min(n, t * chunk), std::min(n, (t + 1) * chunk));
    work(0, std::min(n, chunk));
    for (auto& th : pool) th.join();
  }
  std::vector<Event> out;
  out.reserve(n);
  for (auto& e : parsed)
    if (e) out.push_back(std::move(*e));
  return out;
}

}  // namespace

LearningStates replay_events(const std::vector<Event>& events, std::string_view device) {
  // Nothing is moved out of the caller's events (owned = false).
  return replay(const_cast<std::vector<Event>&>(events), device, false);
}

LearningStates learning_states(Ledger& ledger) {
  std::vector<Event> events = read_all_unordered(ledger);
  std::string device = device_id(ledger);
  return replay(events, device, true);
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
