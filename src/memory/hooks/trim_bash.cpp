#include "memory/hooks/trim_bash.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "memory/home_files.hpp"
#include "memory/procedure.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::hooks {

namespace fs = std::filesystem;

namespace {

// Characters a log path may hold to stand unquoted in the shell text.
bool shell_safe_path(std::string_view path) {
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return !path.empty();
}

// A folder only the user can enter, so nobody else reads or plants build output.
bool private_folder(const settings::MemoryConfig& config, const fs::path& folder) {
  try {
    create_home_folder(config.home, folder);
  } catch (const std::exception&) {
    return false;
  }
  ::chmod(folder.c_str(), 0700);  // one made before the home's folders were all private
  struct stat st{};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

bool is_simple_command(std::string_view cmd) {
  for (std::string_view bad : {"\n", "&&", "||", ";", "|", "`", "$(", ">", "<", "&", "#", "'", "\"", "\\"})
    if (cmd.find(bad) != std::string_view::npos) return false;
  return true;
}

std::string log_file_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (out.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') out += c;
  }
  return out;
}

fs::path trim_log_folder(const settings::MemoryConfig& config) { return config.home / "cache" / "bash-out"; }

std::string trimmed_command(std::string_view cmd, const fs::path& log) {
  const std::string l = log.string();
  const size_t n = kKeptOutputLines;
  return fmt::format(
      "( umask 077; set -o pipefail; {cmd} 2>&1 | tee {log} | tail -n {n}; s=$?; n=$(wc -l < {log} | tr -d ' '); "
      "[ \"$n\" -gt {n} ] && echo \"[Quillbarrow: showing the last {n} of $n lines; full output in {log}]\"; exit $s )",
      fmt::arg("cmd", cmd), fmt::arg("log", l), fmt::arg("n", n));
}

std::optional<Json> trim_bash(const settings::MemoryConfig& config, const Json& input) {
  if (!input.is_object()) return std::nullopt;
  auto str = [&](const Json& o, const char* key) -> const std::string* {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* tool = str(input, "tool_name");
  if (!tool || *tool != "Bash") return std::nullopt;
  const std::string* mode = str(input, "permission_mode");
  if (!mode || *mode != "bypassPermissions") return std::nullopt;
  auto tool_input = input.find("tool_input");
  if (tool_input == input.end() || !tool_input->is_object()) return std::nullopt;
  const std::string* command = str(*tool_input, "command");
  if (!command) return std::nullopt;
  const std::string cmd(trim_white_space(*command));
  if (auto bg = tool_input->find("run_in_background"); bg != tool_input->end() && bg->is_boolean() && bg->get<bool>())
    return std::nullopt;
  if (!is_simple_command(cmd) || !is_check_command(cmd)) return std::nullopt;

  const fs::path folder = trim_log_folder(config);
  if (!private_folder(config, folder)) return std::nullopt;
  // Without an id every call would share one log; a random name keeps them apart.
  const std::string* id = str(input, "tool_use_id");
  std::string name = id ? log_file_id(*id) : random_hex(12);
  const fs::path log = folder / fmt::format("qb-out-{}.log", name);
  if (!shell_safe_path(log.string())) return std::nullopt;

  Json updated = *tool_input;
  updated["command"] = trimmed_command(cmd, log);
  return Json{{"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"updatedInput", updated}}}};
}

}  // namespace qb::memory::hooks
