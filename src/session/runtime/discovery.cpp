/*
 * Finds out which agent conversation belongs to which tab by comparing the files and processes
 * agents leave behind with start times and with ids already taken. For agent tabs a thread looks
 * repeatedly and stores the id in engine_session. For shell tabs discover_cli_agent_sessions makes
 * one pass per call, detecting the agent below the shell and then searching for its session. Slow
 * work runs without the registry lock, so results are checked against the live record again before
 * they are stored.
 */
#include "session/runtime/discovery.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "platform/text/text.hpp"
#include "session/agents/antigravity_transcripts.hpp"
#include "session/agents/candidates.hpp"
#include "session/agents/claude/config_dir.hpp"
#include "session/agents/kiro_sessions.hpp"
#include "session/agents/process_info.hpp"
#include "session/live/login_shell.hpp"
#include "session/model/agent_id.hpp"

namespace qb::session::runtime {
namespace fs = std::filesystem;
using agents::Candidate;

namespace {

using namespace std::chrono_literals;

// Ids owned by agent tabs: what a discovery thread must not take.
std::vector<std::string> engine_sessions(const live::SessionRegistry& registry) {
  std::vector<std::string> claimed;
  for (const live::LiveSession& s : registry.sessions) {
    if (s.engine_session) claimed.push_back(*s.engine_session);
  }
  return claimed;
}

// Ids owned by any tab: what the discovery pass must not take.
std::vector<std::string> all_claimed(const live::SessionRegistry& registry) {
  std::vector<std::string> claimed;
  for (const live::LiveSession& s : registry.sessions) {
    claimed.push_back(s.info.id);
    if (s.engine_session) claimed.push_back(*s.engine_session);
    if (s.cli_agent_session) claimed.push_back(*s.cli_agent_session);
  }
  return claimed;
}

using Gather = std::function<std::vector<Candidate>()>;

// One discovery thread: up to kDiscoveryAttempts looks, kDiscoveryPause apart.
void await_engine_session(std::weak_ptr<live::ManagerState> weak, std::shared_ptr<live::StopSignal> stop, std::string id,
                          uint64_t generation, Time since, Gather gather) {
  for (int attempt = 0; attempt < kDiscoveryAttempts; ++attempt) {
    // The pause comes before the look, so even the first look is delayed, and a stop signal ends
    // the thread during the wait.
    if (stop->wait_for(kDiscoveryPause)) return;
    std::vector<Candidate> candidates = gather();
    // Only a weak reference is held while waiting and gathering, so this thread does not keep the
    // manager's state alive; once the state is gone there is nothing left to fill.
    std::shared_ptr<live::ManagerState> state = weak.lock();
    if (!state) return;
    live::SessionManager manager(state);
    auto lock = lock_registry(manager);
    // Claims are read under the same lock that stores the result, so two discovery threads cannot
    // both take one id.
    std::vector<std::string> claimed = engine_sessions(manager->registry);
    live::LiveSession* session = find_session(manager->registry, id);
    if (!session || session->generation != generation || session->engine_session) return;
    // Done before the pick, so that an unsafe id which happens to be newest cannot hide an older
    // usable one.
    std::erase_if(candidates, [](const Candidate& c) { return !model::is_safe_agent_id(c.id); });
    if (std::optional<std::string> found = agents::pick_newest_unclaimed(candidates, since, claimed)) {
      session->engine_session = std::move(found);
      save_sessions(manager, std::move(lock));
      return;
    }
  }
}

void start_discovery_thread(const live::SessionManager& manager, const std::string& id, uint64_t generation, Time since,
                            Gather gather) {
  try {
    manager->threads.spawn([weak = manager.weak(), stop = manager->stop, id, generation, since,
                            gather = std::move(gather)] { await_engine_session(weak, stop, id, generation, since, gather); });
  } catch (const std::exception& e) {
    std::fputs(fmt::format("could not start the session discovery: {}\n", e.what()).c_str(), stderr);
  }
}

// How much earlier than the agent process a hand-started agent's session file may be written.
constexpr auto kShellAgentSlack = 3s;

// A change the discovery pass makes to one shell tab.
struct Change {
  std::string id;
  std::optional<live::AgentDiscovery> discovery;  // none: the agent is gone
  std::optional<CliEngine> kind;
  std::optional<std::string> session_id;
};

}  // namespace

void start_kiro_discovery(const live::SessionManager& manager, const std::string& id, uint64_t generation,
                          const fs::path& folder, Time since, const fs::path& program) {
  start_discovery_thread(manager, id, generation, since, [folder, program] {
    return agents::kiro_list_sessions(program, folder, live::login_path());
  });
}

void watch_antigravity_brain(const live::SessionManager& manager, const std::string& id, uint64_t generation, Time since) {
  std::optional<fs::path> brain = agents::antigravity_brain_dir();
  if (!brain) return;
  start_discovery_thread(manager, id, generation, since,
                         [brain = *brain] { return agents::list_brain_conversations(brain); });
}

// Each ASCII letter or digit is kept and every other character becomes one dash, however many
// bytes it has: "/home/é/my.app" gives "-home---my-app".
std::string claude_project_folder_name(std::string_view folder) {
  std::string out;
  size_t i = 0;
  while (i < folder.size()) {
    unsigned char c = static_cast<unsigned char>(folder[i]);
    if (c < 0x80) {
      out.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    size_t n = utf8_length(folder, i);
    out.push_back('-');
    // A length of zero still advances by one byte, otherwise the loop would never end on such
    // input.
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::optional<std::string> find_claude_cli_session(const std::string& folder, Time threshold,
                                                   const std::vector<std::string>& claimed) {
  std::optional<fs::path> config = agents::claude::claude_config_dir();
  if (!config) return std::nullopt;
  std::optional<std::pair<Time, std::string>> best;
  std::error_code ec;
  fs::directory_iterator it(*config / "projects" / claude_project_folder_name(folder), ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Six is the length of ".jsonl", so "abc.jsonl" yields the id "abc".
    if (!is_utf8(name) || name.size() < 6 || !name.ends_with(".jsonl")) continue;
    std::string id = name.substr(0, name.size() - 6);
    std::error_code time_ec;
    fs::file_time_type written = it->last_write_time(time_ec);
    // A file whose time cannot be read is skipped; its separate error code keeps that from ending
    // the whole listing.
    if (time_ec) continue;
    Time time = std::chrono::file_clock::to_sys(written);
    if (time < threshold || std::ranges::find(claimed, id) != claimed.end()) continue;
    std::pair<Time, std::string> candidate{time, std::move(id)};
    // Pairs compare by time first and then by id, so of two files written at the same instant the
    // greater id wins, whatever order the directory lists them in.
    if (!best || candidate >= *best) best = std::move(candidate);
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::optional<std::string> find_antigravity_session(Time threshold, const std::vector<std::string>& claimed) {
  std::optional<fs::path> brain = agents::antigravity_brain_dir();
  if (!brain) return std::nullopt;
  return agents::pick_newest_unclaimed(agents::list_brain_conversations(*brain), threshold, claimed);
}

// Works in four steps: copy the shell tabs under the lock, inspect processes without it, apply the
// changes under it, then search for missing session ids. Events are only appended to `events`;
// raising them is left to the caller.
void discover_cli_agent_sessions(const live::SessionManager& manager, std::vector<SessionEvent>& events) {
  struct Shell {
    std::string id;
    std::string folder;
    uint32_t terminal_pid = 0;
    std::optional<uint32_t> known_pid;  // the agent process its discovery names
  };
  std::vector<Shell> shells;
  {
    auto lock = lock_registry(manager);
    for (const live::LiveSession& s : manager->registry.sessions) {
      if (!s.info.shell) continue;
      const auto* terminal = std::get_if<TerminalProcess>(&s.process);
      std::optional<uint32_t> known = s.discovery ? std::optional<uint32_t>(s.discovery->pid) : std::nullopt;
      if (!terminal || !terminal->pid) {
        // A shell without a running terminal is kept only if it still has a discovery. Its pid of
        // 0 skips the process lookup, so the discovery gets cleared below.
        if (s.discovery) shells.push_back({s.info.id, s.info.cwd, 0, known});
        continue;
      }
      shells.push_back({s.info.id, s.info.cwd, *terminal->pid, known});
    }
  }
  if (shells.empty()) return;

  // Which agent runs below each shell, without the lock.
  const agents::ProcessSnapshot snapshot = agents::process_snapshot();
  std::vector<Change> changes;
  for (const Shell& shell : shells) {
    std::optional<uint32_t> child =
        shell.terminal_pid ? agents::find_agent_child(snapshot, shell.terminal_pid) : std::nullopt;
    std::optional<agents::DetectedAgent> agent;
    std::optional<Time> started;
    if (child) {
      std::optional<std::vector<std::string>> words = agents::process_command_line(*child);
      started = agents::process_start_time(*child);
      if (words && started) agent = agents::identify_agent(*words);
    }
    if (agent) {
      // The same process as last time needs no change. If pid 410 was known and 520 is found now,
      // the discovery is replaced and the chat reset.
      if (shell.known_pid == child) continue;
      std::optional<std::string> named = agent->session_id;
      // An unsafe id is dropped but the agent is still recorded, which leaves the tab among those
      // awaiting a search.
      if (named && !model::is_safe_agent_id(*named)) named.reset();
      changes.push_back({shell.id, live::AgentDiscovery{shell.folder, *started, *child}, agent->kind, std::move(named)});
    } else if (shell.known_pid) {
      changes.push_back({shell.id, std::nullopt, std::nullopt, std::nullopt});
    }
  }

  struct Awaiting {
    std::string id;
    CliEngine kind;
    std::string folder;
    Time started_at;
    uint32_t pid;
  };
  std::vector<Awaiting> awaiting;
  std::vector<std::string> claimed;
  {
    auto lock = lock_registry(manager);
    bool applied = false;
    for (Change& change : changes) {
      live::LiveSession* session = find_session(manager->registry, change.id);
      if (!session) continue;
      session->discovery = change.discovery;
      session->info.cli_agent =
          change.kind ? std::optional<model::CliAgent>(model::CliAgent{*change.kind}) : std::nullopt;
      session->cli_agent_session = change.session_id;
      events.push_back(event::ChatReset{change.id});
      applied = true;
    }
    if (applied) events.push_back(event::SessionsChanged{});
    // Collected after the changes are applied, so ids just read from command lines count as taken.
    claimed = all_claimed(manager->registry);
    for (const live::LiveSession& s : manager->registry.sessions) {
      // Covers tabs from earlier passes too, so a session file that did not exist yet is looked
      // for again on each call.
      if (s.info.cli_agent && !s.cli_agent_session && s.discovery) {
        awaiting.push_back({s.info.id, s.info.cli_agent->engine, s.discovery->folder, s.discovery->started_at,
                            s.discovery->pid});
      }
    }
  }

  for (const Awaiting& a : awaiting) {
    // With a process started at 12:00:10, files written from 12:00:07 on are accepted.
    const Time threshold = a.started_at - kShellAgentSlack;
    std::optional<std::string> found;
    switch (a.kind) {
      case CliEngine::claude: found = find_claude_cli_session(a.folder, threshold, claimed); break;
      case CliEngine::kiro: found = agents::find_kiro_cli_session(a.folder, threshold, claimed); break;
      case CliEngine::antigravity: found = find_antigravity_session(threshold, claimed); break;
    }
    if (!found || !model::is_safe_agent_id(*found)) continue;
    auto lock = lock_registry(manager);
    live::LiveSession* session = find_session(manager->registry, a.id);
    // The search ran unlocked, so the tab may have closed or its agent changed; a different pid
    // means the id found belongs to a former agent.
    if (!session || !session->discovery || session->discovery->pid != a.pid || !session->info.cli_agent) continue;
    session->cli_agent_session = *found;
    // Keeps a later tab in this loop, perhaps in the same folder, from being given the same
    // session.
    claimed.push_back(*found);
    events.push_back(event::ChatReset{a.id});
  }
}

}  // namespace qb::session::runtime
