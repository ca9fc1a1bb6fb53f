/*
 * Reads and writes the JSON lists of paired agents and of tasks. A missing file is an empty list
 * and a damaged one throws, except in the lenient read meant for lookups. Updates start from a
 * throwing read and end in an atomic replacement, so a list that failed to parse is left as it is.
 */
#include "remote/agent/records.hpp"

#include <algorithm>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"

namespace qb::remote::agent {

namespace fs = std::filesystem;

namespace {

std::vector<AgentPeer> read_agents_text(std::string_view text) { return read_json_text<std::vector<AgentPeer>>(text); }

}  // namespace

fs::path agents_path(const fs::path& replica_path) { return replica_path.parent_path() / "agents.json"; }

std::vector<AgentPeer> read_agents(const fs::path& path) {
  auto text = read_file_if_exists(path);
  if (!text) return {};
  return read_agents_text(*text);
}

// Not for updates: writing back a list that came from here could replace a damaged file with an
// almost empty one.
std::vector<AgentPeer> load_agents(const fs::path& path) {
  try {
    return read_agents(path);
  } catch (const std::exception&) {
    return {};
  }
}

std::string write_agents(const std::vector<AgentPeer>& agents) { return json_text(agents, JsonLayout::indented); }

std::vector<AgentTask> read_tasks_text(std::string_view text) { return read_json_text<std::vector<AgentTask>>(text); }

std::vector<AgentTask> load_tasks(const fs::path& dir) {
  auto text = read_file_if_exists(dir / "tasks.json");
  if (!text) return {};
  return read_tasks_text(*text);
}

std::string write_tasks(const std::vector<AgentTask>& tasks) { return json_text(tasks, JsonLayout::indented); }

void record_task(const fs::path& dir, std::mutex& lock, const std::string& owner, const AgentTask& task) {
  // The lock spans the read and the write; otherwise two tasks recorded at once could each miss
  // the other's entry.
  std::lock_guard hold(lock);
  std::vector<AgentTask> tasks = load_tasks(dir);
  tasks.push_back(task);
  size_t mine = std::count_if(tasks.begin(), tasks.end(), [&](const AgentTask& t) { return t.owner == owner; });
  // New entries go at the end, so the owner's first match is its oldest. With 501 of its own, one
  // is dropped, and other owners' entries keep their order.
  for (auto it = tasks.begin(); mine > kTasksPerAgent && it != tasks.end();) {
    if (it->owner == owner) {
      it = tasks.erase(it);
      --mine;
    } else {
      ++it;
    }
  }
  write_via_tmp(dir / "tasks.json", write_tasks(tasks));
}

Json task_view(const AgentTask& task, std::string_view status) {
  Json view{{"created_at", task.created_at}, {"status", status}, {"task", task.id}, {"title", task.title}};
  if (task.continues) view["continues"] = *task.continues;
  return view;
}

void write_via_tmp(const fs::path& path, std::string_view bytes) { write_file_atomic(path, bytes); }

}  // namespace qb::remote::agent
