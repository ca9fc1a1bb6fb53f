// The task store's records as they are shown to people and agents (printed, or sent in a reply):
// each text cut to its limit with a mark (shown_text, core/text_limits.hpp). A store written
// before the limits were kept can hold a title of megabytes, which would otherwise come out whole
// in every list and reply.
#pragma once

#include "core/store/model.hpp"

namespace qb::core::store {

// The title and description.
Goal shown(Goal goal);
// The title, the description and each criterion.
Task shown(Task task);
// The text.
Criterion shown(Criterion criterion);
// The notes.
Attempt shown(Attempt attempt);
// The trigger and the guidance.
Pattern shown(Pattern pattern);

}  // namespace qb::core::store
