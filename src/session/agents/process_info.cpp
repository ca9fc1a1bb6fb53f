/*
 * Finds a running agent through /proc and works out from its command line which engine it is and
 * which session it was told to use. The parts fit together in order: process_snapshot lists the
 * user's processes, find_agent_child picks a child by name, process_command_line reads its words
 * and identify_agent interprets them. Since the system reuses pids, a process is identified by pid
 * and start time together. Command lines are kept in one cache shared by all threads under a
 * mutex; the functions that interpret words work on their arguments alone.
 */
#include "session/agents/process_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "platform/fs/files.hpp"
#include "platform/proc/proc_stat.hpp"
#include "platform/text/text.hpp"

namespace qb::session::agents {
namespace fs = std::filesystem;

namespace {

// A process can end between finding its folder and reading it, and a read then fails ("No such
// process"): like a file that is gone, that is no text, never an error for the caller's scan.
std::optional<std::string> read_small(const fs::path& path) {
  try {
    return read_file_if_exists(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool owned_by_me(uint32_t pid) {
  struct stat st {};
  const std::string path = "/proc/" + std::to_string(pid);
  // The folder's owner stands for the process's user. A process that has ended fails the stat call
  // and counts as not owned.
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

// The process's stat line split, its fields viewing `keep`.
std::optional<ProcStatLine> read_stat(uint32_t pid, std::string& keep) {
  std::optional<std::string> text = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The text must be moved before the split: views into the local string would dangle after the
  // return.
  keep = std::move(*text);
  return split_proc_stat(keep);
}

std::optional<uint64_t> boot_time() {
  std::optional<std::string> text = read_small("/proc/stat");
  if (!text) return std::nullopt;
  // The leading line break ties the match to the start of a line. The pattern has 7 characters, so
  // the number begins at + 7.
  size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + 7, end = text->find('\n', start);
  return parse_unsigned(std::string_view(*text).substr(start, end - start));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The casts matter because tolower is undefined for negative values, which a plain char can
  // hold. Texts of different length are unequal.
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

// A pid used again by a new process has another start time, so it does not find the words of the
// old one.
struct CacheKey {
  uint32_t pid;
  Time start;
  auto operator<=>(const CacheKey&) const = default;
};

std::mutex g_cache_mutex;
// The reference leads to shared data, so it may be used just while g_cache_mutex is held.
std::map<CacheKey, std::vector<std::string>>& command_line_cache() {
  static std::map<CacheKey, std::vector<std::string>> cache;
  return cache;
}

}  // namespace

ProcessSnapshot process_snapshot() {
  ProcessSnapshot snapshot;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return snapshot;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Names such as "self" or "meminfo" are no numbers and drop out here. The upper bound makes
    // the casts to 32 bits lossless.
    std::optional<uint64_t> pid = parse_unsigned(it->path().filename().string(), UINT32_MAX);
    if (!pid || !owned_by_me(static_cast<uint32_t>(*pid))) continue;
    std::string line;
    auto stat = read_stat(static_cast<uint32_t>(*pid), line);
    if (!stat || stat->fields.size() < 2) continue;
    // The fields begin after the name: in "42 (claude) S 17" field 0 is the state "S" and field 1
    // the parent, 17.
    std::optional<uint64_t> parent = parse_unsigned(stat->fields[1], UINT32_MAX);
    if (!parent) continue;
    snapshot[static_cast<uint32_t>(*pid)] = {static_cast<uint32_t>(*parent), stat->name};
  }
  return snapshot;
}

// Looks at direct children only, so an agent started through a wrapper that stays alive is not
// found under the outer parent. Names must match in full, apart from case.
std::optional<uint32_t> find_agent_child(const ProcessSnapshot& snapshot, uint32_t parent) {
  static constexpr std::string_view kNames[] = {"claude", "kiro-cli", "kiro-cli-chat", "agy", "antigravity"};
  for (const auto& [pid, entry] : snapshot) {  // ascending pids: the first found is the smallest
    if (entry.parent_pid != parent) continue;
    for (std::string_view name : kNames) {
      if (ascii_iequals(entry.exe_name, name)) return pid;
    }
  }
  return std::nullopt;
}

std::optional<Time> process_start_time(uint32_t pid) {
  if (!owned_by_me(pid)) return std::nullopt;
  std::string line;
  auto stat = read_stat(pid, line);
  // Field 22 of the whole line is the 20th after the name (state is field 3).
  if (!stat || stat->fields.size() < 20) return std::nullopt;
  std::optional<uint64_t> ticks = parse_unsigned(stat->fields[19]);
  std::optional<uint64_t> boot = boot_time();
  long per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || per_second <= 0) return std::nullopt;
  // With 100 ticks per second a tick is 10,000,000 ns, so 250 ticks put the start 2.5 seconds
  // after boot.
  auto since_boot = std::chrono::nanoseconds(static_cast<int64_t>(*ticks) * (1'000'000'000 / per_second));
  return from_unix_seconds(static_cast<int64_t>(*boot)) + since_boot;
}

// The start time is read before and after the words; equal values show that both reads met the
// same process, so the words are not filed under another one's key.
std::optional<std::vector<std::string>> process_command_line(uint32_t pid) {
  std::optional<Time> start = process_start_time(pid);
  if (!start) return std::nullopt;
  const CacheKey key{pid, *start};
  std::lock_guard lock(g_cache_mutex);
  auto& cache = command_line_cache();
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  std::optional<std::string> text = read_small("/proc/" + std::to_string(pid) + "/cmdline");
  // An empty command line, as a zombie has, is not cached, so the next call reads it again.
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> words = split_nul_separated(*text);
  // The process may have ended while it was read: a second look at its start time says so.
  if (process_start_time(pid) != start) return std::nullopt;
  // Entries of ended processes are dropped when a new one is added, which keeps the cache from
  // growing without end. This reads the start time of every cached process while the lock is held.
  std::erase_if(cache, [](const auto& item) { return process_start_time(item.first.pid) != item.first.start; });
  cache[key] = words;
  return words;
}

void read_command_lines(std::map<uint32_t, std::vector<std::string>>& lines, const std::vector<uint32_t>& pids) {
  for (uint32_t pid : pids) {
    // A pid that cannot be read leaves an entry already present in the map untouched.
    if (std::optional<std::vector<std::string>> words = process_command_line(pid)) lines[pid] = std::move(*words);
  }
}

// "/usr/local/bin/claude" gives "claude", a login shell's "-zsh" gives "zsh", and "Claude.EXE"
// gives "claude". Case is lowered just for names that end in ".exe".
std::string program_name(std::string_view word) {
  size_t slash = word.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  if (name.size() >= 4 && ascii_iequals(name.substr(name.size() - 4), ".exe")) {
    std::string out(name.substr(0, name.size() - 4));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  return std::string(name);
}

// The earliest usable word wins, whatever the order of the names. A following word that begins
// with "-" is taken for another flag, so "--resume --verbose" has no value, whereas the "=" form
// accepts whatever follows it.
std::optional<std::string> flag_value(const std::vector<std::string>& words, const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < words.size(); ++i) {
    for (std::string_view name : names) {
      if (words[i] == name && i + 1 < words.size()) {
        const std::string& next = words[i + 1];
        if (next.empty() || next.front() != '-') return next;
      }
      // The "=" must come right after the name, so "--resume-id=7" is no value for "--resume". The
      // size test keeps the index in range.
      if (words[i].size() > name.size() && words[i].starts_with(name) && words[i][name.size()] == '=') {
        return words[i].substr(name.size() + 1);
      }
    }
  }
  return std::nullopt;
}

// Gives nothing for other programs and for uses that are no interactive session. A detected agent
// may still lack a session id, when the command line names none.
std::optional<DetectedAgent> identify_agent(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  std::string name = program_name(words[0]);
  size_t first_arg = 1;
  static constexpr std::string_view kInterpreters[] = {"sh", "zsh", "bash", "node", "python", "python3"};
  if (std::ranges::find(kInterpreters, name) != std::end(kInterpreters) && words.size() > 1) {
    const std::string& script = words[1];
    // A script is recognised by a slash, so "bash -c" stays a shell. {"node",
    // "/opt/claude-code/cli.js", "-r", "a1"} gives claude with session "a1".
    if (script.find('/') != std::string::npos) {
      name = program_name(script);
      first_arg = 2;
      // "cli.js" is too common a name to go by, so the path has to mention the package as well.
      if (name == "cli.js" && script.find("claude-code") != std::string::npos) name = "claude";
    }
  }
  const std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(first_arg), words.end());
  auto has = [&](std::string_view w) { return std::ranges::find(args, w) != args.end(); };
  if (name == "claude") {
    if (!args.empty()) {
      const std::string& sub = args[0];
      static constexpr std::string_view kSubcommands[] = {"mcp",    "config",      "doctor",           "update",
                                                          "install", "setup-token", "migrate-installer"};
      // A first word outside the list is taken for a prompt: "claude mcp" is rejected, "claude
      // explain" is accepted.
      if (!sub.starts_with("-") && sub.size() > 1 &&
          (sub.starts_with("__") || std::ranges::find(kSubcommands, sub) != std::end(kSubcommands))) {
        return std::nullopt;
      }
    }
    if (has("--print") || has("-p")) return std::nullopt;
    return DetectedAgent{CliEngine::claude, flag_value(args, {"--session-id", "--resume", "-r"})};
  }
  if (name == "kiro-cli") {
    // Here "chat" has to be the first argument, while kiro-cli-chat below is accepted with
    // whatever arguments it has.
    if (args.empty() || args[0] != "chat" || has("--no-interactive") || has("--list-sessions")) return std::nullopt;
    return DetectedAgent{CliEngine::kiro, flag_value(args, {"--resume-id"})};
  }
  if (name == "kiro-cli-chat") return DetectedAgent{CliEngine::kiro, flag_value(args, {"--resume-id"})};
  if (name == "agy" || name == "antigravity") {
    // Unlike claude, a plain first word rules the process out without a list of subcommands.
    if (!args.empty() && !args[0].starts_with("-")) return std::nullopt;
    for (const std::string& a : args) {
      if (a == "--prompt" || a == "-p" || a.starts_with("--prompt=") || a.starts_with("--print=") || a == "--print") {
        return std::nullopt;
      }
    }
    return DetectedAgent{CliEngine::antigravity, flag_value(args, {"--conversation", "--resume", "-r"})};
  }
  return std::nullopt;
}

}  // namespace qb::session::agents
