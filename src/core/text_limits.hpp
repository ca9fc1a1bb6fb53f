// The longest texts the program stores for the people and agents that use it: titles, task
// descriptions, acceptance criteria, notes, pattern texts and learnings. Each limit is far above
// any real text, so that only a runaway or hostile one (a model looping, a page or an agent
// pasting megabytes) is refused, where it would be stored and with a clear message, before it
// fills the store and every list and page that shows it. One place for them all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qb::core {

struct TextLimit {
  std::string_view what;  // as the refusal names the text: "a title"
  size_t max_chars;       // in characters (Unicode scalar values)
};

inline constexpr TextLimit kTitleLimit{"a title", 1'000};
inline constexpr TextLimit kDescriptionLimit{"a description", 100'000};
inline constexpr TextLimit kCriterionLimit{"an acceptance criterion", 2'000};
inline constexpr size_t kMaxCriteria = 100;
inline constexpr TextLimit kNotesLimit{"notes", 100'000};
inline constexpr TextLimit kPatternTextLimit{"a pattern's text", 4'000};
inline constexpr TextLimit kLearningLimit{"a learning", 20'000};
// A team's name and the name a member goes by in it: every teammate stores and shows them.
inline constexpr TextLimit kTeamNameLimit{"a team name", 200};
inline constexpr TextLimit kMemberNameLimit{"a member name", 200};

// Fails with "too long: {what} of {n} characters (at most {max})" when `text` holds more
// characters than the limit allows (a byte that is not UTF-8 counts as one).
void check_text_length(const TextLimit& limit, std::string_view text);
// Whether `text` holds at most the characters the limit allows, counted as above.
bool within_text_limit(const TextLimit& limit, std::string_view text);

// `text` as it is shown (printed, or sent in a reply): whole within the limit, else its first
// characters up to the limit and the mark "… (cut: {n} characters in all)". Stores written
// before the limits were kept can hold far longer texts. Never fails.
std::string shown_text(const TextLimit& limit, std::string_view text);

// A task's texts as they would be stored: the title, the description and each criterion, and
// at most kMaxCriteria criteria ("too many acceptance criteria: {n} (at most 100)").
void check_task_texts(std::string_view title, std::string_view description, const std::vector<std::string>& criteria);

}  // namespace qb::core
