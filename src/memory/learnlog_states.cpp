#include "memory/learnlog_states.hpp"

#include <algorithm>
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

LearningStates replay_events(const std::vector<Event>& events, std::string_view device) {
  std::vector<const Event*> order;
  order.reserve(events.size());
  for (const Event& e : events) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(),
                   [](const Event* a, const Event* b) { return event_replay_order(*a, *b); });

  LearningStates states;
  for (const Event* e : order) {
    if (!std::holds_alternative<Learned>(e->body)) continue;
    LearningState s;
    s.learning = e->id;
    s.learned = *e;
    states.insert_or_assign(e->id, std::move(s));
  }

  // Supersessions go by event id, not time, so the winner of a conflict never depends on
  // device clocks.
  std::vector<SupersedeLink> links;
  for (const Event* e : order)
    if (const auto* sb = std::get_if<SupersededBy>(&e->body)) links.push_back({e->id, sb->learning, sb->by, sb->why});
  std::stable_sort(links.begin(), links.end(), supersede_link_order);
  for (const SupersedeLink& link : links) {
    if (link.learning == link.by) continue;
    auto by = states.find(std::string(link.by));
    if (by == states.end()) continue;
    auto target = states.find(std::string(link.learning));
    if (target == states.end() || target->second.superseded_by) continue;
    if (by->second.superseded_by && by->second.superseded_by->first == link.learning) continue;
    target->second.superseded_by = std::make_pair(std::string(link.by), std::string(link.why));
  }

  for (const Event* e : order) {
    if (std::holds_alternative<Learned>(e->body) || std::holds_alternative<SupersededBy>(e->body)) continue;
    auto it = states.find(std::string(body_learning(e->body)));
    if (it == states.end()) continue;
    LearningState& s = it->second;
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

LearningStates learning_states(Ledger& ledger) {
  std::vector<Event> events = all_events(ledger);
  std::string device = device_id(ledger);
  return replay_events(events, device);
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
