// A join written into a log by hand, as the team's devices would leave it: the joiner's entry,
// then the admin's admission, the entry setting the joiner's role that an admin's device writes
// when it takes a join in while its invite is valid. Without the admission a join makes no
// member.
#pragma once

#include <string>

#include "team/append.hpp"
#include "team/signatures.hpp"

namespace qb::team {

inline void admitted_join(Log& log, const p2p::SecretKey& joiner, const Grant& grant, const std::string& name,
                          const p2p::SecretKey& admin) {
  append_entry(log, joiner, JoinOp{grant, name});
  append_entry(log, admin, SetRoleOp{member_id(joiner), grant.role});
}

}  // namespace qb::team
