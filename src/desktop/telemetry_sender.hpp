// Sending the usage outbox: every five minutes the desktop app posts the outbox lines in batches
// of 50 to the collection endpoint (a build setting; none by default, and then nothing is ever
// sent) and removes the lines the endpoint accepted. The web UI records which panel was opened.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/net/http_client.hpp"

namespace qb::desktop {

// The collection endpoint of this build (".../collect/batch"), or "" when the build sends nothing.
std::string telemetry_endpoint();

// One outbox line as sent: `ep` with "v" set to the app version, `pf` "linux", `uid` the install
// id; nothing when the line is not JSON, has no text `ep`, or `ep` is not a JSON object.
std::optional<Json> outbox_line_to_hit(std::string_view line, const std::string& install_id);

// The accepted panel name equal to `name` (exact), or nothing.
std::optional<std::string> panel_name(std::string_view name);

// `telemetry_panel`: records panel_viewed for an accepted name; always answers null.
Json telemetry_panel(const std::string& panel);

// One pass over the outbox of `data_dir`: batches of at most 50 hits while the endpoint accepts
// them (status 200-299), unusable lines dropped with their batch. Ends quietly at the first
// failure; lines not accepted stay for the next pass. Nothing when `endpoint` is empty.
void send_telemetry_pass(const std::filesystem::path& data_dir, const std::string& endpoint,
                         const HttpClient& client);

// Runs a pass at once and then every 300 seconds on the runtime, for the life of the app.
void start_telemetry_sender(const std::shared_ptr<async::Runtime>& runtime);

}  // namespace qb::desktop
