/*
 * Converts Purpose and Backend to their texts and back by position in two tables. An enumerator's
 * value is its index, so a table and its enum must change together.
 */
#include "core/llm/records.hpp"

#include <array>

namespace qb::core::llm {
namespace {
// Same order as the enumerators: summarize has value 3 and must stay at index 3.
constexpr std::array<std::string_view, 6> kPurposes = {"plan",      "reflect",   "classify",
                                                       "summarize", "test_plan", "visual_check"};
constexpr std::array<std::string_view, 3> kBackends = {"local", "claude", "cache"};
}  // namespace

// at() throws std::out_of_range for a value beyond the table.
std::string_view to_text(Purpose purpose) { return kPurposes.at(static_cast<size_t>(purpose)); }
std::string_view to_text(Backend backend) { return kBackends.at(static_cast<size_t>(backend)); }

std::optional<Purpose> parse_purpose(std::string_view text) {
  for (size_t i = 0; i < kPurposes.size(); ++i)
    if (kPurposes[i] == text) return static_cast<Purpose>(i);
  return std::nullopt;
}

std::optional<Backend> parse_backend(std::string_view text) {
  for (size_t i = 0; i < kBackends.size(); ++i)
    if (kBackends[i] == text) return static_cast<Backend>(i);
  return std::nullopt;
}

}  // namespace qb::core::llm
