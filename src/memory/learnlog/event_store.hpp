// The event store: every statement on the `events` table of ledger.db, this device's id, the
// learned events of episodes and the store of learning vectors. Events are content-addressed,
// so writing one twice (here or on another device) stores it once. Database errors are
// returned (thrown) unchanged; nothing retries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/episode.hpp"
#include "memory/learnlog/event.hpp"
#include "memory/ledger/ledger.hpp"

namespace qb::memory::learnlog {

// This device's id (a random UUID v4), created on first use and then never changed. When two
// processes create it at once both end up with the one stored first.
std::string device_id(ledger::Ledger& ledger);

// Stores the event; false when its id was already stored (no error).
bool insert_event(ledger::Ledger& ledger, const Event& event);
// Stamps the event with this device's id and stores it; returns it whether or not it was new.
Event write_event(ledger::Ledger& ledger, std::string at, EventScope scope, Body body);
// write_event at the current time, with six fraction digits.
Event append_learning_event(ledger::Ledger& ledger, EventScope scope, Body body);

// The learning id of the episode. When the episode already has a learned event its id is
// returned and nothing is written (even if the episode changed since); otherwise its learned
// event is stored: at = created_at, by = "author:" + author, scope private or shared by space.
std::string learn_episode(ledger::Ledger& ledger, const Episode& episode);
// learn_episode with the episode's learned event built beforehand (learned_event), for bulk
// stores that need no id back.
void learn_episode(ledger::Ledger& ledger, const Episode& episode, const LearnedEvent& learned);
// Stores the episode's learned event without looking for an earlier one, for a caller that knows
// the episode has none.
void write_learned_event(ledger::Ledger& ledger, const Episode& episode, const LearnedEvent& learned);

// Every event, ordered by at, then id. Rows whose JSON no longer reads are skipped.
std::vector<Event> all_events(ledger::Ledger& ledger);
// The events of one learning (its learned event and those naming it), ordered by at, then id.
std::vector<Event> events_of_learning(ledger::Ledger& ledger, std::string_view learning);
// The events of the given learnings (their learned events and the events naming them), in
// storage order. Rows whose JSON no longer reads are skipped.
std::vector<Event> events_of_learnings(ledger::Ledger& ledger, const std::vector<std::string>& learnings);
// The ids of the learned events that carry no episode: the research learnings.
std::vector<std::string> learned_ids_without_episode(ledger::Ledger& ledger);
// Served and graded events at or after `since` whose JSON mentions `session` (a coarse filter:
// callers compare the session exactly), ordered by at, then id.
std::vector<Event> session_served_and_graded_since(ledger::Ledger& ledger, std::string_view session,
                                                   std::string_view since);
// Served events whose JSON mentions `session`, newest first.
std::vector<Event> served_events_mentioning(ledger::Ledger& ledger, std::string_view session);
// Whether the learning was served to the session in `mode` at or after `since` ("" for always).
bool served_in_session_since(ledger::Ledger& ledger, std::string_view learning, std::string_view session,
                             std::string_view mode, std::string_view since);
// The learnings served to the session in `mode` at or after `since`, each once, in no set order.
std::vector<std::string> learnings_served_since(ledger::Ledger& ledger, std::string_view session, std::string_view mode,
                                                std::string_view since);
// Whether the session graded the learning at any time.
bool graded_in_session(ledger::Ledger& ledger, std::string_view learning, std::string_view session);
// Calls `visit` with the stored JSON text of every event, in storage order, without reading it;
// the text lives only until `visit` returns.
void scan_event_texts(ledger::Ledger& ledger, const std::function<void(std::string_view)>& visit);
// The same, the log cut by storage order into at most `most` parts that are read at the same
// time, each on a connection and a thread of its own (part 0 on the caller's): `visit` gets the
// part's number with each text; within a part texts come in storage order, and every text of
// part p comes before those of part p + 1. Calls for one part never overlap. Returns the number
// of parts: one inside a transaction, for a ledger without a file of its own, or a short log.
size_t scan_event_texts_in_parts(ledger::Ledger& ledger, size_t most,
                                 const std::function<void(size_t, std::string_view)>& visit);
// The learning id of the episode with this uuid: the smallest id among its learned events.
std::optional<std::string> learning_of_ref(ledger::Ledger& ledger, std::string_view uuid);

// Stores the vector of a learning, replacing an earlier one.
void store_learning_vector(ledger::Ledger& ledger, std::string_view learning, const std::vector<float>& vec);
// The stored vector, or nothing when the learning has none (trailing bytes short of a float ignored).
std::optional<std::vector<float>> learning_vec(ledger::Ledger& ledger, std::string_view learning);

}  // namespace qb::memory::learnlog
