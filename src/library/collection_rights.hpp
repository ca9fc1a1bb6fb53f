// Who may change a collection held here. Collections are the library's, but the people who sign
// them and their roles are the team's, which sits above the library: a version taken in from the
// team's cloud worker is put to this interface before it is stored, and the team layer
// implements it (team/collection_rights.hpp).
#pragma once

#include <optional>
#include <string>

#include "library/library.hpp"
#include "library/manifest.hpp"

namespace qb::library {

class CollectionRights {
 public:
  virtual ~CollectionRights() = default;
  // Why `incoming` may not be stored here, or nothing when it may. `incoming` has passed
  // check_manifest and its signature, when it has one, verifies; `held` is the version stored
  // here (a removed one included), or nothing for a collection new to this device. Throws when
  // what it judges by cannot be read.
  virtual std::optional<std::string> refusal(Library& lib, const std::optional<Manifest>& held,
                                             const Manifest& incoming) const = 0;
};

}  // namespace qb::library
