// User guidance: learnings that hold what the user told the agents to do or not to do, known by
// their text's "User guidance: " start. Before a learning is stored the writer asks for guidance
// that already says the same; before a user statement becomes guidance it is checked for blanket
// leave to do something destructive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/recall/models.hpp"

namespace qb::memory::recall {

// What every guidance learning's text starts with.
inline constexpr std::string_view kGuidancePrefix = "User guidance: ";

// True when `text` starts with the 15 bytes "User guidance: " (case-sensitive).
bool is_user_guidance(std::string_view text);

// The stored guidance learning whose vector has a dot product of at least 0.85 with the vector
// of `text`: with a project the newest among the 500 newest learnings of its related projects
// and of no project, otherwise the oldest of all. Absent, touching nothing, when `text` is not
// guidance. Fills missing vectors first; throws the errors of the fill, the ledger and the embedder.
std::optional<Episode> find_similar_guidance(ledger::Ledger& ledger, const std::optional<std::string>& project,
                                             std::string_view text, SearchModels& models = builtin_models());

// Whether a statement gives blanket leave for a destructive operation (a destructive word, a
// permission phrase and no word of caution). Pure.
bool is_destructive_permission(std::string_view text);

}  // namespace qb::memory::recall
