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
  std::string learning;  // the id of its learned event
  Event learned;         // always a learned body
  std::vector<GradeMark> grades;
  std::optional<std::pair<std::string, std::string>> superseded_by;  // (by, why)
  std::optional<std::string> retired;
  uint32_t served = 0;
  bool operator==(const LearningState&) const = default;

  // Neither superseded nor retired.
  bool active() const { return !superseded_by && !retired; }
  // The learned payload; an episode or a research record.
  const Learning& payload() const;
  const Episode* episode() const { return std::get_if<Episode>(&payload().record); }
  const research::Research* research() const { return std::get_if<research::Research>(&payload().record); }
};

// Iterated in ascending byte order of the learning id.
using LearningStates = std::map<std::string, LearningState, std::less<>>;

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
