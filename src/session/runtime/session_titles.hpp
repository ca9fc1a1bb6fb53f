// Automatic session titles as the runtime applies them: the rules and the model run are the
// Claude integration's (agents/claude/titles.hpp); here the registry side (the lock,
// `title_asked`, saving, the `title` event) and the two places titles are made from (a prompt,
// the upkeep pass).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "session/live/registry.hpp"

namespace qb::session::runtime {

// The one place an automatic title changes: with auto titles on and the session there, a title
// whose source may replace the current one (title_may_replace) and whose text differs is set,
// saved and raised as `title`. Anything else changes nothing.
void set_session_title(const live::SessionManager& manager, const std::string& id, const std::string& title,
                       TitleSource source);

// After a chat prompt: a title cut from the request at once, a model's title a moment later on
// a thread of its own. Only with auto titles on, a folder or prompt title and no title job under
// way for the session. Never fails: without a thread there is no model title.
void title_step(const live::SessionManager& manager, const std::string& id, std::string_view request);

// The title upkeep thread's body: every 3 s until the manager is gone or shut down, titles for
// running Claude sessions from their transcripts.
void run_title_upkeep(std::weak_ptr<live::ManagerState> manager, std::shared_ptr<live::StopSignal> stop);

}  // namespace qb::session::runtime
