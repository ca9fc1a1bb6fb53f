// The agent server's two files: `agents.json` beside the replica (the paired agents) and
// `tasks.json` in the agent folder (the tasks they handed in, at most 500 per agent). Both are
// replaced whole through a temporary file, so readers see the old or the new list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/json/record.hpp"

namespace qb::remote::agent {

inline constexpr size_t kTasksPerAgent = 500;

struct AgentPeer {
  static constexpr std::string_view json_name = "struct AgentPeer";
  std::string id;
  std::string name;
  std::string added_at;
  bool operator==(const AgentPeer&) const = default;
  template <typename V>
  void fields(V&& v) {
    v("id", id);
    v("name", name);
    v("added_at", added_at);
  }
};

struct AgentTask {
  static constexpr std::string_view json_name = "struct Task";
  std::string id;
  std::string owner;
  std::string session;
  std::string title;
  std::string created_at;
  uint64_t turn = 0;
  std::optional<std::string> continues;
  bool operator==(const AgentTask&) const = default;
  template <typename V>
  void fields(V&& v) {
    v("id", id);
    v("owner", owner);
    v("session", session);
    v("title", title);
    v("created_at", created_at);
    v("turn", turn, JsonField::trailing);
    v("continues", continues, JsonField::trailing | JsonField::omit_absent);
  }
};

// `agents.json` in the folder of the replica file.
std::filesystem::path agents_path(const std::filesystem::path& replica_path);
// The records; throws the read or parse error.
std::vector<AgentPeer> read_agents(const std::filesystem::path& path);
// The records, or none when the file is missing, unreadable or damaged.
std::vector<AgentPeer> load_agents(const std::filesystem::path& path);
// Pretty-printed, fields in order.
std::string write_agents(const std::vector<AgentPeer>& agents);

// The list of `tasks.json`; an empty list when the file is missing, else the read or parse error.
std::vector<AgentTask> load_tasks(const std::filesystem::path& dir);
std::vector<AgentTask> read_tasks_text(std::string_view text);
std::string write_tasks(const std::vector<AgentTask>& tasks);
// Appends `task` under `lock`, keeps the owner's newest 500 entries, and replaces the file.
// Never overwrites a file that could not be read.
void record_task(const std::filesystem::path& dir, std::mutex& lock, const std::string& owner, const AgentTask& task);
// {"continues"?, "created_at", "status", "task", "title"}.
Json task_view(const AgentTask& task, std::string_view status);

// Replaces the file through the atomic writer (a temporary file beside it, renamed over it).
void write_via_tmp(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qb::remote::agent
