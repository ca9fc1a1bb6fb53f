#include "session/runtime/session_titles.hpp"

namespace qb::session::runtime {

void title_step(const SessionManager&, const std::string&, std::string_view) {}

void run_title_upkeep(std::weak_ptr<ManagerState>, std::shared_ptr<StopSignal>) {}

}  // namespace qb::session::runtime
