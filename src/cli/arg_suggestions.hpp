// Word suggestions of the argument parser: which known word a mistyped one most resembles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb::cli {

// Jaro similarity of two texts, compared by Unicode scalar values (0 to 1); bytes that are not
// valid UTF-8 count as one U+FFFD each.
double jaro(std::string_view a, std::string_view b);

// The candidate most similar to `given` with a Jaro similarity above 0.7 (the first of equals),
// or "" when none comes that close.
std::string best_match(std::string_view given, const std::vector<std::string_view>& candidates);

}  // namespace qb::cli
