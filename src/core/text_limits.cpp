/*
 * Measures texts against their limits and then refuses, reports or cuts them, counting characters
 * only when the byte length alone does not settle it.
 */
#include "core/text_limits.hpp"

#include "platform/error.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/text.hpp"

namespace qb::core {

void check_text_length(const TextLimit& limit, std::string_view text) {
  if (text.size() <= limit.max_chars) return;  // never more characters than bytes
  const size_t chars = char_count(text);
  if (chars > limit.max_chars) fail("too long: {} of {} characters (at most {})", limit.what, chars, limit.max_chars);
}

std::string shown_text(const TextLimit& limit, std::string_view text) {
  if (text.size() <= limit.max_chars) return std::string(text);  // never more characters than bytes
  std::string head = first_chars(text, limit.max_chars);
  // Nothing was cut: 600 two-byte characters take 1,200 bytes yet fit a limit of 1,000, so no mark
  // is added.
  if (head.size() == text.size()) return head;
  return head + fmt::format("… (cut: {} characters in all)", char_count(text));
}

bool within_text_limit(const TextLimit& limit, std::string_view text) {
  return text.size() <= limit.max_chars || char_count(text) <= limit.max_chars;
}

// Fails at the first breach. The number of criteria is checked before their lengths, so an
// overlong list is refused without measuring its entries.
void check_task_texts(std::string_view title, std::string_view description, const std::vector<std::string>& criteria) {
  check_text_length(kTitleLimit, title);
  check_text_length(kDescriptionLimit, description);
  if (criteria.size() > kMaxCriteria)
    fail("too many acceptance criteria: {} (at most {})", criteria.size(), kMaxCriteria);
  for (const std::string& criterion : criteria) check_text_length(kCriterionLimit, criterion);
}

}  // namespace qb::core
