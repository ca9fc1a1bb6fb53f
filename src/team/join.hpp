// Joining a team with an invite: a one-shot join request to one of the invite's members, the
// member log it sent checked and this device's join appended, then a first sync with that member.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "p2p/endpoint.hpp"
#include "team/invite.hpp"
#include "team/store.hpp"
#include "team/sync_exchange.hpp"

namespace qb::team {

// Joins the invite's team through its members in turn: a one-shot join request, the log the
// member sent (its sender must be an active member of it) with this device's join appended, the
// team file written, then a first sync with that member. A first sync that fails takes back what
// was written (the team file made, or the join entry), and the next member is tried, unless a
// member said the invite was already used. When every member fails, the failure that tells most
// (a member's refusal before a time-out, MemberFailures) with its member.
boost::asio::awaitable<TeamSyncReport> join_team(std::shared_ptr<Teams> teams, p2p::Endpoint endpoint,
                                                 boost::asio::any_io_executor pool, Link link, std::string member_name);

}  // namespace qb::team
