/*
 * Turns the runtime's decisions and plain numbers into grading's own enums.
 */
#include "session/grading/grades.hpp"

namespace qb::session::grading {

PermissionAnswer answer_of(Decision decision) {
  switch (decision) {
    case Decision::allow: return PermissionAnswer::allow;
    case Decision::allow_session: return PermissionAnswer::allow_always;
    case Decision::deny: return PermissionAnswer::deny;
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer; it
  // counts as a denial.
  return PermissionAnswer::deny;
}

std::optional<Grade> grade_from_number(int number) {
  if (number < 0 || number > 5) return std::nullopt;
  return static_cast<Grade>(number);
}

}  // namespace qb::session::grading
