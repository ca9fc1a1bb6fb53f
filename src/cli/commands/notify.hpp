// `qb notify` and the agents' notify tool: a notification for the agent's session, shown by the
// running desktop app after one request line on its control socket live.sock.
#pragma once

#include <optional>
#include <string>

#include "cli/command.hpp"
#include "platform/json/json.hpp"

namespace qb::cli::commands {

// Sends the notify message for CLAUDE_CODE_SESSION_ID and reads the app's one-line answer
// (3 seconds, at most 64 KiB); {"sent": true} when the app showed it. Throws the sessions,
// not-running, didn't-answer and "not sent: {}" errors.
Json send_notification(const std::optional<std::string>& title, const std::string& message);

// Prints "Sent." once the app showed the notification.
void notify_command(const Commands::Notify& args);

}  // namespace qb::cli::commands
