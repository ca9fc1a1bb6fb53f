// The device's peer endpoint in the desktop app: started in the background at the end of the
// set-up, it serves pairing, device sync, the session server for paired phones, the agent server
// for paired outside agents and the team protocol; syncs with the paired devices and the teams
// every minute; keeps keep-awake and the start at login in step with whether another device is
// paired (paired_watch.hpp); and then publishes itself in AppState, from when on the sync_*
// commands work.
// When it cannot start, "sync is off: {}" goes to standard error and sync stays off for the run;
// web push and the agent server can each be off alone ("web push is off: {}", "agent tasks are
// off: {}").
#pragma once

#include <memory>

#include "desktop/context.hpp"

namespace qb::desktop::app {

// Starts the endpoint and its background work; returns once the endpoint is published or has
// failed (the error is written, not thrown).
void start_peer_endpoint(DesktopContext& context);

}  // namespace qb::desktop::app
