#include "remote/agent/records.hpp"

#include <algorithm>
#include <array>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/cursor.hpp"
#include "platform/json/writer.hpp"

namespace qb::remote::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kPeerFields = {"id", "name", "added_at"};
constexpr std::array<std::string_view, 7> kTaskFields = {"id", "owner", "session", "title", "created_at", "turn",
                                                         "continues"};

std::vector<AgentPeer> read_agents_text(std::string_view text) {
  JsonCursor c(text);
  std::vector<AgentPeer> out;
  c.begin_array("a sequence");
  while (c.next_element()) {
    AgentPeer peer;
    read_json_record(c, "struct AgentPeer", kPeerFields, 0b111, 3, [&](size_t k) {
      std::string value = c.string();
      (k == 0 ? peer.id : k == 1 ? peer.name : peer.added_at) = std::move(value);
    });
    out.push_back(std::move(peer));
  }
  c.finish();
  return out;
}

}  // namespace

fs::path agents_path(const fs::path& replica_path) { return replica_path.parent_path() / "agents.json"; }

std::vector<AgentPeer> read_agents(const fs::path& path) {
  auto text = read_file_if_exists(path);
  if (!text) return {};
  return read_agents_text(*text);
}

std::vector<AgentPeer> load_agents(const fs::path& path) {
  try {
    return read_agents(path);
  } catch (const std::exception&) {
    return {};
  }
}

std::string write_agents(const std::vector<AgentPeer>& agents) {
  std::string out;
  JsonWriter w(out, JsonLayout::indented);
  w.begin_array();
  for (const auto& a : agents) {
    w.begin_object();
    w.field("id", a.id);
    w.field("name", a.name);
    w.field("added_at", a.added_at);
    w.end_object();
  }
  w.end_array();
  return out;
}

std::vector<AgentTask> read_tasks_text(std::string_view text) {
  JsonCursor c(text);
  std::vector<AgentTask> out;
  c.begin_array("a sequence");
  while (c.next_element()) {
    AgentTask t;
    read_json_record(c, "struct Task", kTaskFields, 0b11111, 5, [&](size_t k) {
      switch (k) {
        case 0: t.id = c.string(); break;
        case 1: t.owner = c.string(); break;
        case 2: t.session = c.string(); break;
        case 3: t.title = c.string(); break;
        case 4: t.created_at = c.string(); break;
        case 5: t.turn = c.u64(); break;
        default:
          if (!c.take_null()) t.continues = c.string();
      }
    });
    out.push_back(std::move(t));
  }
  c.finish();
  return out;
}

std::vector<AgentTask> load_tasks(const fs::path& dir) {
  auto text = read_file_if_exists(dir / "tasks.json");
  if (!text) return {};
  return read_tasks_text(*text);
}

std::string write_tasks(const std::vector<AgentTask>& tasks) {
  std::string out;
  out.reserve(128);
  JsonWriter w(out, JsonLayout::indented);
  w.begin_array();
  for (const auto& t : tasks) {
    w.begin_object();
    w.field("id", t.id);
    w.field("owner", t.owner);
    w.field("session", t.session);
    w.field("title", t.title);
    w.field("created_at", t.created_at);
    w.key("turn");
    w.u64(t.turn);
    if (t.continues) w.field("continues", *t.continues);
    w.end_object();
  }
  w.end_array();
  return out;
}

void record_task(const fs::path& dir, std::mutex& lock, const std::string& owner, const AgentTask& task) {
  std::lock_guard hold(lock);
  std::vector<AgentTask> tasks = load_tasks(dir);
  tasks.push_back(task);
  size_t mine = std::count_if(tasks.begin(), tasks.end(), [&](const AgentTask& t) { return t.owner == owner; });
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
