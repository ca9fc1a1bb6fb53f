// What the set-up screen shows of this computer: the system, Claude Code, Kiro, Chrome, Docker,
// the graph memory server and the qb command, each checked without changing anything, every
// outside program within its own time limit; and the Claude Code installer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/launcher.hpp"
#include "platform/json/json.hpp"
#include "platform/net/http_client.hpp"

namespace qb::desktop {

// The install script's address of this build (https), or "" when it offers no installer.
std::string claude_installer_url();
// The one line shown for installing by hand: "curl -fsSL {url} | bash"; "" without an address.
std::string claude_installer_line(const std::string& url);

// The first line of program output, as trimmed text (invalid UTF-8 replaced).
std::string first_output_line(std::string_view output);

// The keys of the seven checks, in the order they run and the screen lists them.
inline constexpr std::string_view kSetupChecks[] = {"macos", "claude", "kiro", "chrome", "docker", "memory_graph", "qb"};

// The seven checks in order, programs looked up on `search_path` and run with it as PATH, each
// under its key. Never fails.
Json collect_setup_status(const std::optional<std::string>& claude_path, const std::string& search_path);
// The one check of `key` (one of kSetupChecks) as {key: its object}, so that a screen can show
// each as soon as it is done. Throws "unknown check `{}`".
Json collect_setup_check(std::string_view key, const std::optional<std::string>& claude_path,
                         const std::string& search_path);

// How long the checks wait for an outside program or the graph server (tests shorten them).
struct CheckLimits {
  unsigned version_seconds = 10;  // claude --version, kiro-cli --version and whoami, each
  unsigned docker_seconds = 8;    // docker info
  std::chrono::milliseconds graph{4000};
};

// A program that was found but gave no version carries "timed_out": whether it was still running
// at the limit (a hanging program), as against ending with an error or not starting; Docker
// found but not running carries the same for `docker info`.
Json check_os();
Json check_claude(const std::optional<std::string>& claude_path, const std::string& search_path,
                  const CheckLimits& limits = {});
Json check_kiro(const std::string& search_path, const CheckLimits& limits = {});
Json check_chrome(const std::string& search_path);
Json check_docker(const std::string& search_path, const CheckLimits& limits = {});
Json check_memory_graph(const CheckLimits& limits = {});
// {"launcher", "bundled", "on_path"}: on_path when the qb that `search_path` or this process's
// PATH finds first is the launcher's own file.
Json check_qb(const std::string& search_path, const std::string& launcher = launcher_path());

// The `setup_status` command over the agents' search path: every check, or the one `check` names.
Json setup_status(const std::optional<std::string>& claude_path, const std::optional<std::string>& check = std::nullopt);

// Downloads the install script from `url` (https, certificate verified), saves it to a private
// file and runs bash on it with PATH `search_path`, for at most 600 seconds. Returns the last six
// non-blank output lines. Errors: "this build has no Claude Code installer", "could not download
// the installer: {}", "the installer could not start: {}", "the installer did not finish within
// 10 minutes", "the installer failed ({}):\n{}".
std::string install_claude(const std::string& url, const std::string& search_path,
                           const HttpClientOptions& client_options = {});

// The `setup_install_claude` command: install_claude with this build's address.
std::string setup_install_claude();

}  // namespace qb::desktop
