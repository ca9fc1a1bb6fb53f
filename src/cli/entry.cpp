#include "cli/entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "cli/dispatch.hpp"
#include "cli/extract.hpp"
#include "platform/async/runtime.hpp"
#include "platform/error.hpp"
#include "platform/legacy_names.hpp"
#include "platform/text/text.hpp"
#include "browser_link/tunnel_host.hpp"

namespace qb::cli {

namespace {

void write_all(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int report_failure(const Error& e) {
  write_all(stderr, "Error: " + error_report(e) + "\n");
  return 1;
}

// The running executable's own path, as the kernel reports it; nothing when unknown.
std::optional<std::string> own_executable_path() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

// Runs `body` on a fresh runtime, waits for blocking work, and reports the outcome. A command's
// handler blocks and runs alone (servers drive their own io_context), so the main thread drives
// the runtime itself: a worker thread is start-up time that every command would pay.
template <typename F, typename... RuntimeArgs>
int run_on_runtime(F&& body, RuntimeArgs... runtime_args) {
  try {
    async::Runtime runtime(runtime_args...);
    try {
      runtime.block_on(body(runtime));
    } catch (...) {
      runtime.shutdown();
      throw;
    }
    runtime.shutdown();
    return 0;
  } catch (const Error& e) {
    return report_failure(e);
  } catch (const std::exception& e) {
    return report_failure(Error(e.what()));
  }
}

}  // namespace

std::optional<std::string> is_extension_origin(const std::vector<std::string>& args) {
  static constexpr std::string_view kPrefix = "chrome-extension://";
  if (args.size() < 2) return std::nullopt;
  const std::string& first = args[1];
  if (first.size() < kPrefix.size() || first.compare(0, kPrefix.size(), kPrefix) != 0 || !is_utf8(first))
    return std::nullopt;
  return first;
}

bool is_qb_file_name(std::string_view name) {
  std::string_view stem = name;
  if (name != "..") {
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
  }
  return stem.size() == 2 && (stem[0] == 'q' || stem[0] == 'Q') && (stem[1] == 'b' || stem[1] == 'B');
}

int cli_main(const std::vector<std::string>& args) {
  if (auto origin = is_extension_origin(args)) {
    // The native-messaging host of the browser extension: nothing is parsed. It runs the relay
    // and tunnels beside the host loop, so it gets a worker per processor.
    return run_on_runtime([&](async::Runtime&) { return browser_link::run_tunnel_host(*origin); }, 0u);
  }
  std::variant<Cli, ParseExit> parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    write_all(exit->to_stdout ? stdout : stderr, exit->text);
    return exit->status;
  }
  Cli cli = std::move(std::get<Cli>(parsed));
  return run_on_runtime([&](async::Runtime& runtime) { return run(std::move(cli), runtime); },
                        async::Runtime::CallerThread{});
}

int program_main(int argc, char** argv, DesktopApp desktop_app) {
  migrate_legacy_env();
  home_fallback();
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && args[1] == "qb") return cli_main(std::vector<std::string>(args.begin() + 1, args.end()));
  if (auto exe = own_executable_path()) {
    auto slash = exe->find_last_of('/');
    if (is_qb_file_name(std::string_view(*exe).substr(slash == std::string::npos ? 0 : slash + 1)))
      return cli_main(args);
  }
  if (!desktop_app) return report_failure(Error("the desktop application is not available yet: it is not built"));
  return desktop_app(args);
}

}  // namespace qb::cli
