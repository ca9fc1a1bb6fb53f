#include "desktop/setup_status.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

#include "core/webtest/chrome.hpp"
#include "desktop/launcher.hpp"
#include "desktop/run_with_limit.hpp"
#include "memory/graph/client.hpp"
#include "memory/graph/tools.hpp"
#include "memory/settings/config.hpp"
#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/claude/launch.hpp"
#include "session/live/login_shell.hpp"

#ifndef QB_CLAUDE_INSTALLER_URL
#define QB_CLAUDE_INSTALLER_URL ""
#endif

namespace qb::desktop {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kInstallerLimit = 600;  // the installer script
constexpr size_t kTailLines = 6;

// One run of a tool: its output, or none, and then whether it was still running at the limit.
struct ToolRun {
  std::optional<ProgramOutput> output;
  bool timed_out = false;
};

ToolRun run_tool(const fs::path& program, std::vector<std::string> args, const std::string& search_path,
                 unsigned limit) {
  SpawnOptions options;
  options.argv = {program.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"PATH", search_path}};
  std::string start_error;
  ToolRun run{run_with_limit(std::move(options), limit, &start_error)};
  run.timed_out = !run.output && start_error.empty();
  return run;
}

// The first output line of a successful run, or null.
Json version_of(const ToolRun& run) {
  if (!run.output || !run.output->success()) return nullptr;
  return first_output_line(run.output->out);
}

// The value of one key of /etc/os-release, quotes removed.
std::optional<std::string> os_release_value(const std::string& text, std::string_view key) {
  for (const auto& line : non_blank_lines(text)) {
    std::string_view l = line;
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    std::string_view value = l.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::vector<std::string> non_blank_output_lines(const std::string& text) {
  std::vector<std::string> kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!trim_white_space(line).empty()) kept.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return kept;
}

std::string exit_status_text(uint32_t code) {
  if (code >= 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(code);
}

// A private temporary file holding `contents`, removed with the value.
class ScriptFile {
 public:
  explicit ScriptFile(const std::string& contents) {
    std::string pattern = (fs::temp_directory_path() / "qb-claude-install-XXXXXX").string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw os_error(errno, "creating the installer file");
    ::close(fd);
    path_ = pattern;
    write_file_atomic(path_, contents, fs::perms::owner_read | fs::perms::owner_write);
  }
  ~ScriptFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

std::string claude_installer_url() { return QB_CLAUDE_INSTALLER_URL; }

std::string claude_installer_line(const std::string& url) {
  if (url.empty()) return "";
  return "curl -fsSL " + url + " | bash";
}

std::string first_output_line(std::string_view output) {
  std::string text = utf8_lossy(output);
  size_t nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return std::string(trim_white_space(text));
}

Json check_os() {
  std::string name = "Linux", version = "Linux";
  try {
    if (auto text = read_file_if_exists("/etc/os-release")) {
      std::string lossy = utf8_lossy(*text);
      if (auto n = os_release_value(lossy, "NAME")) name = *n;
      version = os_release_value(lossy, "PRETTY_NAME").value_or(name);
    }
  } catch (const std::exception&) {
    // Unreadable: the generic name stands.
  }
  struct utsname uts {};
  if (::uname(&uts) == 0) version += std::string(" (kernel ") + uts.release + ")";
  return {{"name", name}, {"version", version}, {"supported", true}, {"minimum", 10}};
}

Json check_claude(const std::optional<std::string>& claude_path, const std::string& search_path,
                  const CheckLimits& limits) {
  std::string installer = claude_installer_line(claude_installer_url());
  session::model::Settings settings;
  settings.claude_path = claude_path;
  fs::path program;
  try {
    program = session::agents::claude::find_claude_cli(
        settings, [&](std::string_view name) { return session::live::find_program(name, search_path); });
  } catch (const std::exception&) {
    return {{"found", false}, {"installer", installer}};
  }
  ToolRun run = run_tool(program, {"--version"}, search_path, limits.version_seconds);
  Json version = version_of(run);
  return {{"found", !version.is_null()}, {"path", program.string()}, {"version", version},
          {"timed_out", run.timed_out}, {"installer", installer}};
}

Json check_kiro(const std::string& search_path, const CheckLimits& limits) {
  auto program = session::live::find_program("kiro-cli", search_path);
  if (!program) return {{"found", false}};
  ToolRun run = run_tool(*program, {"--version"}, search_path, limits.version_seconds);
  Json version = version_of(run);
  auto whoami = run_tool(*program, {"whoami"}, search_path, limits.version_seconds);
  return {{"found", !version.is_null()},
          {"path", program->string()},
          {"version", version},
          {"timed_out", run.timed_out},
          {"signed_in", whoami.output && whoami.output->success()}};
}

Json check_chrome(const std::string& search_path) {
  for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"})
    if (auto found = session::live::find_program(name, search_path)) return {{"found", true}, {"path", found->string()}};
  return {{"found", false}, {"path", nullptr}};
}

Json check_docker(const std::string& search_path, const CheckLimits& limits) {
  auto program = session::live::find_program("docker", search_path);
  if (!program) return {{"found", false}, {"running", false}};
  auto info = run_tool(*program, {"info", "--format", "{{.ServerVersion}}"}, search_path, limits.docker_seconds);
  return {{"found", true},
          {"path", program->string()},
          {"running", info.output && info.output->success()},
          {"timed_out", info.timed_out}};
}

namespace {

// The memory-graph probes that outlast the screen's wait: each ends within the graph client's
// time limit, and those still running are joined at exit.
async::ThreadGroup& graph_probes() {
  static async::ThreadGroup probes;
  return probes;
}

}  // namespace

Json check_memory_graph(const CheckLimits& limits) {
  memory::settings::MemoryConfig config;
  try {
    config = memory::settings::load_memory_config();
  } catch (const std::exception&) {
    return {{"up", false}};
  }
  if (config.features_off & memory::settings::feature_bit(memory::settings::AgentFeature::memory_graph))
    return {{"up", false}, {"off", true}};
  // The probe may take longer than the screen waits; its late answer is dropped.
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  try {
    graph_probes().spawn([answer, config] {
      bool up = false;
      try {
        auto client = memory::graph::graph_enabled(config);
        memory::graph::graph_status(client);
        up = true;
      } catch (const std::exception&) {
        // A probe that fails is the answer: the graph is not up.
      }
      answer->set_value(up);
    });
  } catch (const Error&) {
    return {{"up", false}, {"url", config.graph_url}};
  }
  bool up = future.wait_for(limits.graph) == std::future_status::ready && future.get();
  return {{"up", up}, {"url", config.graph_url}};
}

Json check_qb(const std::string& search_path, const std::string& launcher) {
  const fs::path launcher_file(launcher);
  // The qb a shell runs is this launcher when it is the same file, whatever path leads there (a
  // link in ~/.local/bin, the hard link in the install prefix): compared by identity.
  auto runs_launcher = [&](std::string_view path) {
    std::error_code ec;
    auto found = session::live::find_program("qb", path);
    return found && launcher_file.is_absolute() && fs::equivalent(*found, launcher_file, ec);
  };
  const char* path = std::getenv("PATH");
  const bool on_path = runs_launcher(search_path) || (path && runs_launcher(path));
  return {{"launcher", launcher}, {"bundled", launcher_file.is_absolute()}, {"on_path", on_path}};
}

namespace {

Json run_check(std::string_view key, const std::optional<std::string>& claude_path, const std::string& search_path) {
  if (key == "macos") return check_os();
  if (key == "claude") return check_claude(claude_path, search_path);
  if (key == "kiro") return check_kiro(search_path);
  if (key == "chrome") return check_chrome(search_path);
  if (key == "docker") return check_docker(search_path);
  if (key == "memory_graph") return check_memory_graph();
  if (key == "qb") return check_qb(search_path);
  fail("unknown check `{}`", key);
}

}  // namespace

Json collect_setup_status(const std::optional<std::string>& claude_path, const std::string& search_path) {
  Json status = Json::object();
  for (std::string_view key : kSetupChecks) status[std::string(key)] = run_check(key, claude_path, search_path);
  return status;
}

Json collect_setup_check(std::string_view key, const std::optional<std::string>& claude_path,
                         const std::string& search_path) {
  Json status = Json::object();
  status[std::string(key)] = run_check(key, claude_path, search_path);
  return status;
}

Json setup_status(const std::optional<std::string>& claude_path, const std::optional<std::string>& check) {
  if (check) return collect_setup_check(*check, claude_path, session::live::login_path());
  return collect_setup_status(claude_path, session::live::login_path());
}

std::string install_claude(const std::string& url, const std::string& search_path,
                           const HttpClientOptions& client_options) {
  if (url.empty()) throw Error("this build has no Claude Code installer");
  // The script runs as the user: only over https, with the server's certificate checked.
  if (!url.starts_with("https://")) throw Error("could not download the installer: not an https address");
  std::string script;
  try {
    HttpClientOptions options = client_options;
    options.total_timeout = std::chrono::seconds(60);
    auto response = HttpClient(options).get(url);
    if (response.status != 200) fail("{}", status_text(response.status));
    if (response.body_error) fail("{}", *response.body_error);
    script = std::move(response.body);
  } catch (const std::exception& e) {
    throw Error("could not download the installer: " + chain_text(e));
  }
  auto bash = session::live::find_program("bash", search_path);
  if (!bash) throw Error("the installer could not start: bash is not on the PATH");
  ScriptFile file(script);
  SpawnOptions options;
  options.argv = {bash->string(), file.path().string()};
  options.env = {{"PATH", search_path}};
  std::string start_error;
  auto run = run_with_limit(std::move(options), kInstallerLimit, &start_error);
  if (!run) {
    if (!start_error.empty()) throw Error("the installer could not start: " + start_error);
    throw Error("the installer did not finish within 10 minutes");
  }
  auto lines = non_blank_output_lines(utf8_lossy(run->out) + utf8_lossy(run->err));
  std::string tail;
  for (size_t i = lines.size() > kTailLines ? lines.size() - kTailLines : 0; i < lines.size(); ++i)
    tail += (tail.empty() ? "" : "\n") + lines[i];
  if (!run->success()) throw Error("the installer failed (" + exit_status_text(run->exit_code) + "):\n" + tail);
  return tail;
}

std::string setup_install_claude() { return install_claude(claude_installer_url(), session::live::login_path()); }

}  // namespace qb::desktop
