#include "cli/entry/entry.hpp"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "browser_link/tunnel_host.hpp"
#include "cli/commands/output.hpp"
#include "cli/entry/dispatch.hpp"
#include "cli/extract.hpp"
#include "platform/async/runtime.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/legacy/legacy_names.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/printable.hpp"
#include "platform/text/text.hpp"

namespace qb::cli::entry {

namespace {

void write_all(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int report_failure(const Error& e) {
  // Errors carry outside text (a model's answer, a peer's refusal, a page's address).
  write_all(stderr, "Error: " + printable_lines(error_report(e)) + "\n");
  return 1;
}

// The first write to standard output that failed. The stream itself keeps only a mark and drops
// what it could not write, so its writes come through here (keep_standard_output_failures).
std::optional<Error> g_stdout_failure;

ssize_t write_standard_output(void*, const char* data, size_t size) {
  try {
    qb::write_all(STDOUT_FILENO, std::string_view(data, size), "writing standard output");
    return static_cast<ssize_t>(size);
  } catch (const Error& e) {
    if (!g_stdout_failure) g_stdout_failure = e;
    return -1;
  }
}

// Puts a stream of ours in place of standard output, buffered as the C library would (by line
// on a terminal), writing to the same descriptor.
void keep_standard_output_failures() {
  FILE* stream = ::fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, write_standard_output, nullptr, nullptr});
  if (!stream) return;
  std::setvbuf(stream, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  stdout = stream;
}

// Whether the reader of `fd` (a pipe, a socket, a terminal) has gone away.
bool reader_gone(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Standard output's end, after the command (or the parser) gave `status`: what is still buffered
// is written out. When a write failed, now or earlier, a command that had succeeded fails
// (status 1) with the system's reason, except that a reader who went away (`qb list | head -1`)
// ends the program quietly, as other tools end: by SIGPIPE, also where it is ignored.
int finish_standard_output(int status) {
  std::fflush(stdout);
  if (!g_stdout_failure || status != 0) return status;
  if (reader_gone(STDOUT_FILENO)) {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    return 128 + SIGPIPE;
  }
  return report_failure(*g_stdout_failure);
}

// The width help pages wrap to: COLUMNS when it holds a width, else that of the terminal on
// standard output, else 100 (a pipe or a file).
size_t help_columns() {
  if (const char* columns = std::getenv("COLUMNS"))
    if (auto width = parse_unsigned(columns, 10000); width && *width > 0) return static_cast<size_t>(*width);
  return terminal_columns(STDOUT_FILENO).value_or(100);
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
  } catch (const commands::ReportedFailure&) {
    return 1;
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
  keep_standard_output_failures();
  std::variant<Cli, ParseExit> parsed = parse_cli(args, help_columns());
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    // A parse error quotes the words it was given, which may come from anywhere.
    write_all(exit->to_stdout ? stdout : stderr, printable_lines(exit->text));
    return finish_standard_output(exit->status);
  }
  Cli cli = std::move(std::get<Cli>(parsed));
  return finish_standard_output(run_on_runtime([&](async::Runtime& runtime) { return run(std::move(cli), runtime); },
                                               async::Runtime::CallerThread{}));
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

}  // namespace qb::cli::entry
