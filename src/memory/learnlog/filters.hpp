// Filters and the proof level over the learning log's records: whether a learning was served as
// an answer in a session, the learned event among a learning's events, and the proof level of a
// replayed learning state.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "memory/learnlog/event.hpp"
#include "memory/learnlog/states.hpp"

namespace qb::memory::learnlog {

// Some served event of the list is for `session` with mode exactly "answer".
bool served_as_answer(const std::vector<Event>& events, std::string_view session);
// The first event of the list whose body is a learned body.
std::optional<Event> first_learned_event(std::vector<Event> events);
// proof_level of the state's grades.
uint8_t proof_level(const LearningState& state, Time now);

}  // namespace qb::memory::learnlog
