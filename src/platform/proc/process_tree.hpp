// The processes of this user, read from /proc: which belong to a terminal session, so that
// ending a program in a pseudo-terminal also ends the jobs its shell put in groups of their own.
#pragma once

#include <sys/types.h>

#include <vector>

namespace qb {

// The ids of this user's processes whose session id is `session` (its leader included while it
// lives), in no particular order. Processes that end during the scan or cannot be read are left
// out. Never fails: an unreadable /proc gives none.
std::vector<pid_t> processes_in_session(pid_t session);

}  // namespace qb
