#include "core/text_limits.hpp"

#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core {

namespace {

size_t chars_of(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) next_char(text, i);
  return chars;
}

}  // namespace

void check_text_length(const TextLimit& limit, std::string_view text) {
  if (text.size() <= limit.max_chars) return;  // never more characters than bytes
  const size_t chars = chars_of(text);
  if (chars > limit.max_chars) fail("too long: {} of {} characters (at most {})", limit.what, chars, limit.max_chars);
}

std::optional<std::string> cut_to_limit(const TextLimit& limit, std::string_view text) {
  if (text.size() <= limit.max_chars || chars_of(text) <= limit.max_chars) return std::nullopt;
  return first_chars(text, limit.max_chars - chars_of(kCutMark)) + std::string(kCutMark);
}

void check_task_texts(std::string_view title, std::string_view description, const std::vector<std::string>& criteria) {
  check_text_length(kTitleLimit, title);
  check_text_length(kDescriptionLimit, description);
  if (criteria.size() > kMaxCriteria)
    fail("too many acceptance criteria: {} (at most {})", criteria.size(), kMaxCriteria);
  for (const std::string& criterion : criteria) check_text_length(kCriterionLimit, criterion);
}

}  // namespace qb::core
