// Learning states: the current standing of every learning, replayed afresh from the learning
// log on each request (nothing is cached or written back), the orders the replay uses, and
// small indexes over the states.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "memory/learnlog/event.hpp"
#include "memory/learnlog/learned_text.hpp"
#include "memory/ledger/ledger.hpp"

namespace qb::memory::learnlog {

struct GradeMark {
  std::string at;
  std::string signal;
  research::Grade grade = research::Grade::correct;
  bool here = false;  // graded on this device
  bool operator==(const GradeMark&) const = default;
};

struct LearningState {
  // The id of its learned event, a view of `learned.id`: a state's learned event is given when
  // it is made, never set alone.
  IdText learning;
  LearnedText learned;  // always a learned body
  std::vector<GradeMark> grades;
  std::optional<std::pair<std::string, std::string>> superseded_by;  // (by, why)
  std::optional<std::string> retired;
  uint32_t served = 0;

  LearningState() = default;
  // The state of a learned event, with nothing else yet.
  explicit LearningState(LearnedText event) : learned(std::move(event)) { learning = IdText(learned.id); }
  LearningState(const LearningState& other);
  LearningState(LearningState&&) noexcept = default;
  LearningState& operator=(const LearningState& other);
  LearningState& operator=(LearningState&&) noexcept = default;
  bool operator==(const LearningState& other) const;

  // Neither superseded nor retired.
  bool active() const { return !superseded_by && !retired; }
  // The learned payload; an episode or a research record, read on first use.
  const Learning& payload() const { return learned.learning(); }
  const Episode* episode() const { return learned.is_research() ? nullptr : std::get_if<Episode>(&payload().record); }
  const research::Research* research() const {
    return learned.is_research() ? std::get_if<research::Research>(&payload().record) : nullptr;
  }
};

// A state with its learning's id (a view of the state's own), as a map holds its entries.
struct LearningEntry {
  IdText first;
  LearningState second;

  LearningEntry() = default;
  explicit LearningEntry(LearningState state) : second(std::move(state)) { first = second.learning; }
  LearningEntry(const LearningEntry& other) : second(other.second) { first = second.learning; }
  LearningEntry(LearningEntry&&) noexcept = default;
  LearningEntry& operator=(const LearningEntry& other) { return *this = LearningEntry(other); }
  LearningEntry& operator=(LearningEntry&&) noexcept = default;
  bool operator==(const LearningEntry& other) const { return first == other.first && second == other.second; }
};

// The states of a replay, iterated in ascending byte order of the learning id: a sorted array,
// one entry per learning (a tree's node for each cost more than a compact state). Adding an
// entry moves those after it, so pointers into it last only until it is changed.
class LearningStates {
 public:
  using value_type = LearningEntry;
  using iterator = std::vector<LearningEntry>::iterator;
  using const_iterator = std::vector<LearningEntry>::const_iterator;

  LearningStates() = default;
  // Entries already in ascending order of their ids, none twice.
  static LearningStates of_sorted(std::vector<LearningEntry> entries);

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  iterator find(std::string_view learning);
  const_iterator find(std::string_view learning) const;
  bool contains(std::string_view learning) const { return find(learning) != end(); }
  // Throws std::out_of_range when there is none, as a map does.
  LearningState& at(std::string_view learning);
  const LearningState& at(std::string_view learning) const;
  // Adds a copy of the entry unless its learning is there already; its key is its state's learning.
  std::pair<iterator, bool> insert(const LearningEntry& entry);
  // The same for `state`, whose learning must be `learning`.
  std::pair<iterator, bool> emplace(std::string_view learning, const LearningState& state);
  // Removes the entries `drop` picks.
  template <typename Pred>
  friend size_t erase_if(LearningStates& states, Pred drop) {
    return std::erase_if(states.entries_, drop);
  }

  bool operator==(const LearningStates&) const = default;

 private:
  std::vector<LearningEntry> entries_;
};

// Replays every event of the ledger (rows that no longer read are skipped) with this device's id.
LearningStates learning_states(ledger::Ledger& ledger);
// The states of the given learnings alone (those that exist), each the same as in
// learning_states: only their events and those of the learnings superseding them (followed
// to the end of each chain) are read and replayed.
LearningStates learning_states_of(ledger::Ledger& ledger, const std::vector<std::string>& learnings);
// The states of the research learnings, read the same way.
LearningStates research_learning_states(ledger::Ledger& ledger);
// Pure replay: learned events make states; then supersessions (by event id; self, unknown
// learnings, already superseded ones and direct pairs refused); then retired (first wins),
// graded and served, in (at, id) order. Events about unknown learnings are ignored.
LearningStates replay_events(const std::vector<Event>& events, std::string_view device);

// Episode uuid -> state of the episode learning carrying it (greater learning id wins).
std::map<std::string, const LearningState*> states_by_episode(const LearningStates& states);
// Ids of the learnings carrying research, active or not.
std::set<std::string> research_learning_ids(const LearningStates& states);
// Uuids of episodes whose learnings are superseded or retired.
std::set<std::string> inactive_episode_uuids(const LearningStates& states);

// ---- orderings (each used with a stable sort) ----

// at, then id, ascending byte order.
bool event_replay_order(const Event& a, const Event& b);

// (event id, learning, by, why) of one superseded_by event.
struct SupersedeLink {
  std::string_view id, learning, by, why;
};
bool supersede_link_order(const SupersedeLink& a, const SupersedeLink& b);

// Time text ascending; the grade is not compared.
bool grade_time_order(const std::pair<std::string, research::Grade>& a,
                      const std::pair<std::string, research::Grade>& b);

}  // namespace qb::memory::learnlog
