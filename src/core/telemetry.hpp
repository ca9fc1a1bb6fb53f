// Usage counting: each event becomes one compact JSON line appended to telemetry/outbox.jsonl
// in the data folder, which the desktop app's sender reads and empties from the front. Events
// carry only their name and values from small fixed sets, never user content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/enum_words.hpp"

namespace qb::core {

// One usage event. Build it with the named constructors; `text`, `count` and `success` are
// the payload of the kinds that have one.
struct TelemetryEvent {
  enum class Kind {
    app_opened,
    learning_recorded,
    recall_served,
    research_reused,
    microbrowser_run,
    panel_viewed,
    session_started,
    turn_finished,
    learning_flagged,
    team_created,
    team_joined,
  };
  // The event's name in the outbox.
  friend constexpr auto enum_words(Kind) {
    using enum Kind;
    return word_table<Kind>("Kind", {{app_opened, "app_opened"},
                                     {learning_recorded, "learning_recorded"},
                                     {recall_served, "recall_served"},
                                     {research_reused, "research_reused"},
                                     {microbrowser_run, "microbrowser_run"},
                                     {panel_viewed, "panel_viewed"},
                                     {session_started, "session_started"},
                                     {turn_finished, "turn_finished"},
                                     {learning_flagged, "learning_flagged"},
                                     {team_created, "team_created"},
                                     {team_joined, "team_joined"}});
  }
  Kind kind = Kind::app_opened;
  std::string text;
  uint64_t count = 0;
  bool success = false;

  static TelemetryEvent of(Kind kind, std::string text = {}, uint64_t count = 0, bool success = false) {
    TelemetryEvent event;
    event.kind = kind;
    event.text = std::move(text);
    event.count = count;
    event.success = success;
    return event;
  }
  static TelemetryEvent app_opened() { return of(Kind::app_opened); }
  static TelemetryEvent learning_recorded(std::string kind) { return of(Kind::learning_recorded, std::move(kind)); }
  static TelemetryEvent recall_served(uint64_t learnings) { return of(Kind::recall_served, {}, learnings); }
  static TelemetryEvent research_reused() { return of(Kind::research_reused); }
  static TelemetryEvent microbrowser_run(bool succeeded) { return of(Kind::microbrowser_run, {}, 0, succeeded); }
  static TelemetryEvent panel_viewed(std::string panel) { return of(Kind::panel_viewed, std::move(panel)); }
  static TelemetryEvent session_started() { return of(Kind::session_started); }
  static TelemetryEvent turn_finished(std::string outcome) { return of(Kind::turn_finished, std::move(outcome)); }
  static TelemetryEvent learning_flagged(std::string reason) { return of(Kind::learning_flagged, std::move(reason)); }
  static TelemetryEvent team_created() { return of(Kind::team_created); }
  static TelemetryEvent team_joined() { return of(Kind::team_joined); }
};

// The most lines the outbox keeps; older ones are dropped on append.
inline constexpr size_t kOutboxMaxLines = 1000;

// The properties recorded for the event, or nothing when its payload is outside the fixed set
// (such an event is not recorded at all).
std::optional<nlohmann::ordered_json> event_properties(const TelemetryEvent& event);

// Appends the event to the outbox of data_dir(). Never fails: a lost event is no error.
void track_event(const TelemetryEvent& event);

// Appends the event's line ({"e":name,"ep":"<properties as JSON text>"}) to the outbox of
// `data_dir`, creating folders, then cuts the outbox to its newest kOutboxMaxLines lines.
void append_event(const std::filesystem::path& data_dir, const TelemetryEvent& event);

// The outbox lines, oldest first, without blank lines; empty when there is no outbox.
// Errors: "reading {path}" (also for text that is not UTF-8).
std::vector<std::string> read_outbox(const std::filesystem::path& data_dir);

// Removes the first (oldest) `n` lines, all when there are fewer; the file is replaced atomically.
// Appends, trims and drains hold the lock file telemetry/outbox.lock, shared by every process.
void drain_outbox(const std::filesystem::path& data_dir, size_t n);

// The installation id: telemetry/install-id when it holds 32 hex digits (returned as written),
// else a new random lower-case one, stored there first. Errors: creating the folder or file.
std::string install_id(const std::filesystem::path& data_dir);

}  // namespace qb::core
