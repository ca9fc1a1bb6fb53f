/*
 * Picks an error reply by the exception's runtime type.
 */
#include "team/refusal.hpp"

namespace qb::team {

std::string refusal_text(const std::exception& e) {
  // A plain Error fails this cast too.
  if (const auto* refusal = dynamic_cast<const Refusal*>(&e)) return refusal->chain_text();
  return std::string(kCouldNotAnswer);
}

}  // namespace qb::team
