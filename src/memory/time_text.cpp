#include "memory/time_text.hpp"

namespace qb::memory {

std::string format_rfc3339(Time t, SecondsForm form) {
  return form == SecondsForm::micros ? time_text(t, 'T', TimeDigits::micros, "Z") : rfc3339_z(t);
}

std::string now_text() { return rfc3339_z(now()); }

}  // namespace qb::memory
