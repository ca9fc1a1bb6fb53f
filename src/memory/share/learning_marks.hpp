// Marks a learning carries besides its record: the user's wish to keep a text private (so that
// automatic sharing leaves it alone) and the note that a newer learning replaces an older one.
#pragma once

#include <string>
#include <string_view>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"

namespace qb::memory::share {

// "keep_private:" and the SHA-256 (lower-case hex) of the text trimmed of white space, so the
// mark also covers a later learning with the same text.
std::string keep_private_key(std::string_view text);
// Stores the mark (meta value "1"); throws the ledger's error.
void keep_private(ledger::Ledger& ledger, std::string_view text);

// Records in the learning log that `newer` replaces the learning with uuid `old_uuid`, for
// `reason`; the scope is shared when both are team learnings. Nothing happens when the uuid is
// the newer learning's own; "no learning with id {}" when no learning has it.
void supersede_learning(ledger::Ledger& ledger, std::string_view old_uuid, const Episode& newer,
                        std::string_view reason);

}  // namespace qb::memory::share
