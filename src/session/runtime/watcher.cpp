/*
 * Polls the running terminal programs, turning what their screens and transcript files show into
 * prompt, status and chat-reset events. On each tick read_screens updates the sessions under the
 * registry lock and lists the transcripts to follow; file lookups and event delivery come after
 * the lock is released. The transcripts map outlives the ticks and holds the last size seen for
 * each session id, which is how a change is noticed. The manager is held only weakly while
 * waiting.
 */
#include "session/runtime/watcher.hpp"

#include <sys/stat.h>

#include <map>

#include "session/agents/antigravity_transcripts.hpp"
#include "session/agents/claude/transcripts.hpp"
#include "session/agents/kiro_sessions.hpp"
#include "session/runtime/discovery.hpp"
#include "session/terminal/screen_readings.hpp"

namespace qb::session::runtime {
namespace fs = std::filesystem;

namespace {

// Whose transcript a watch entry follows and under which of its ids.
struct WatchEntry {
  std::string id;
  CliEngine kind = CliEngine::claude;
  std::string key;
};

// A transcript already located, with the size it had at the last look. kind and key are kept to
// notice when the session moves to another transcript.
struct Watched {
  CliEngine kind = CliEngine::claude;
  std::string key;
  fs::path path;
  uint64_t size = 0;
};

// The agent's transcript file for its own session id, when it can be found.
std::optional<fs::path> engine_transcript_path(CliEngine kind, const std::string& key) {
  switch (kind) {
    case CliEngine::claude: return agents::claude::find_claude_transcript(key);
    case CliEngine::kiro: {
      std::optional<fs::path> sessions = agents::kiro_sessions_dir();
      if (!sessions) return std::nullopt;
      return agents::kiro_transcript_path(*sessions, key);
    }
    case CliEngine::antigravity: return agents::antigravity_transcript_path(key);
  }
  return std::nullopt;
}

// A missing file counts as size 0, so a transcript that disappears or comes back shows up as a
// size change.
uint64_t size_or_zero(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Claude transcripts are looked up by the session's own id. The other two engines use an id of
// their own, and until that is known there is nothing to watch.
std::optional<WatchEntry> watch_entry(const live::LiveSession& session) {
  const SessionInfo& info = session.info;
  if (!info.shell) {
    if (info.engine == "kiro") {
      if (!session.engine_session) return std::nullopt;
      return WatchEntry{info.id, CliEngine::kiro, *session.engine_session};
    }
    if (info.engine == "antigravity") {
      if (!session.engine_session) return std::nullopt;
      return WatchEntry{info.id, CliEngine::antigravity, *session.engine_session};
    }
    return WatchEntry{info.id, CliEngine::claude, info.id};
  }
  // A shell tab's hand-started agent, once the discovery pass knows its session.
  if (!info.cli_agent || !session.cli_agent_session) return std::nullopt;
  return WatchEntry{info.id, info.cli_agent->engine, *session.cli_agent_session};
}

// One tick under the registry lock: watch entries and the prompt and status events to raise.
void read_screens(live::ManagerState& state, std::vector<WatchEntry>& entries, std::vector<SessionEvent>& events) {
  for (live::LiveSession& session : state.registry.sessions) {
    if (!std::holds_alternative<TerminalProcess>(session.process) || session.info.custom_command) continue;
    if (auto entry = watch_entry(session)) entries.push_back(std::move(*entry));

    Status status = session.info.status;
    std::optional<ScreenQuestion> question;
    if (session.info.shell && !session.info.cli_agent) {
      // A plain shell has no agent screen to read. One still marked busy or waiting, as after its
      // agent ended, goes back to ready, and its leftover question is cleared below.
      if (status != Status::busy && status != Status::waiting) continue;
      status = Status::ready;
    } else {
      const std::string text = session.screen.text();
      question = terminal::detect_question(text);
      // A question outranks the busy check: an agent showing a menu is waiting, whatever else is
      // on its screen.
      if (question) {
        status = Status::waiting;
      } else {
        status = terminal::screen_busy(session.info, text) ? Status::busy : Status::ready;
      }
    }
    // Only differences raise events, so an unchanged screen is silent however often it is read.
    if (question != session.info.prompt) {
      session.info.prompt = question;
      events.push_back(event::Prompt{session.info.id, std::move(question)});
    }
    if (status != session.info.status) {
      session.info.status = status;
      events.push_back(event::StatusChanged{session.info.id, status, session.info.mode});
    }
  }
}

}  // namespace

void run_session_watcher(std::weak_ptr<live::ManagerState> weak, std::shared_ptr<live::StopSignal> stop) {
  std::map<std::string, Watched> transcripts;
  uint64_t tick = 0;
  for (;;) {
    if (stop->wait_for(kWatchTick)) return;
    std::shared_ptr<live::ManagerState> state = weak.lock();
    if (!state) return;
    std::vector<WatchEntry> entries;
    std::vector<SessionEvent> events;
    // Every fifth tick (the first included): agents started by hand in shell tabs.
    if (tick % kDiscoveryEvery == 0) discover_cli_agent_sessions(live::SessionManager(state), events);
    {
      std::lock_guard lock(state->mutex);
      ++tick;
      read_screens(*state, entries, events);
    }
    // Forgets transcripts whose session is no longer listed or now has another engine or key; the
    // latter is looked up afresh in the loop below.
    std::erase_if(transcripts, [&](const auto& item) {
      for (const WatchEntry& e : entries) {
        if (e.id == item.first && e.kind == item.second.kind && e.key == item.second.key) return false;
      }
      return true;
    });
    for (const WatchEntry& entry : entries) {
      auto known = transcripts.find(entry.id);
      if (known != transcripts.end()) {
        uint64_t size = size_or_zero(known->second.path);
        // Growth and shrinkage both count: 500 to 800 bytes raises one reset, and so does 800 to
        // 0.
        if (size != known->second.size) {
          known->second.size = size;
          events.push_back(event::ChatReset{entry.id});
        }
        continue;
      }
      std::optional<fs::path> path = engine_transcript_path(entry.kind, entry.key);
      // Not found yet, so nothing is stored and the next tick tries again.
      if (!path) continue;
      // The first sighting records the current size without an event; only later changes raise a
      // reset.
      transcripts[entry.id] = Watched{entry.kind, entry.key, *path, size_or_zero(*path)};
    }
    // Sent once the registry mutex is free, in the order gathered: discovery, then screens, then
    // transcripts.
    for (const SessionEvent& e : events) state->emit(e);
  }
}

}  // namespace qb::session::runtime
