// The device's peer endpoint in the desktop app: started in the background at the end of the
// set-up, it serves pairing and device sync, syncs with the paired devices every minute and then
// publishes itself in AppState, from when on the sync_* commands work. When it cannot start,
// "sync is off: {}" goes to standard error and sync stays off for the run.
#pragma once

#include <memory>

#include "desktop/context.hpp"

namespace qb::desktop {

// Starts the endpoint and the periodic sync; returns once the endpoint is published or has
// failed (the error is written, not thrown).
void start_peer_endpoint(DesktopContext& context);

}  // namespace qb::desktop
