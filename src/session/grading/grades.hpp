// The words of permission grading: the risk grade of a tool call, the verdict on it and the
// user's answer to a request put to them. The grading mode itself is session::grading::Mode.
#pragma once

#include <optional>
#include <string_view>

#include "platform/text/enum_words.hpp"
#include "session/types.hpp"

namespace qb::session::grading {

// Risk of one tool call, lowest first; comparisons use this order.
enum class Grade { G0, G1, G2, G3, G4, G5 };
constexpr auto enum_words(Grade) {
  using enum Grade;
  return word_table<Grade>("Grade", {{G0, "G0"}, {G1, "G1"}, {G2, "G2"}, {G3, "G3"}, {G4, "G4"}, {G5, "G5"}});
}

// What grading decides for one call.
enum class Verdict { allow, ask, deny };
constexpr auto enum_words(Verdict) {
  using enum Verdict;
  return word_table<Verdict>("Verdict", {{allow, "allow"}, {ask, "ask"}, {deny, "deny"}});
}

// The user's answer to a request that was put to them.
enum class PermissionAnswer { allow, allow_always, deny };
constexpr auto enum_words(PermissionAnswer) {
  using enum PermissionAnswer;
  return word_table<PermissionAnswer>("PermissionAnswer",
                                      {{allow, "allow"}, {allow_always, "allow_always"}, {deny, "deny"}});
}

// The runtime's decision in the same position: "allow_session" is remembered as "allow_always".
PermissionAnswer answer_of(Decision decision);

// The grade with this number (0 to 5), or nothing.
std::optional<Grade> grade_from_number(int number);
constexpr int grade_number(Grade g) { return static_cast<int>(g); }

}  // namespace qb::session::grading
