// Automatic session titles as the runtime applies them: the rules and the model run are the
// Claude integration's; here the registry side (the lock, `title_asked`, saving, the `title`
// event) and the two places titles are made from (a prompt, the upkeep pass).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "session/runtime/registry.hpp"

namespace qb::session::runtime {

// After a chat prompt: a title cut from the request at once, a model's title a moment later.
void title_step(const SessionManager& manager, const std::string& id, std::string_view request);

// The title upkeep thread's body: every 3 s until the manager is gone or shut down.
void run_title_upkeep(std::weak_ptr<ManagerState> manager, std::shared_ptr<StopSignal> stop);

}  // namespace qb::session::runtime
