/*
 * Starts programs for tests and captures what they print, and supplies the paths, files,
 * certificates, sockets and memory measurements those tests need. run_process does the central
 * work: run_qb and make_test_certificates only build an argument list and options for it, then
 * read its result. Memory is measured in a forked child, so settings changed there, such as
 * peak_report, never reach the test process. While peak_report is set, run_process puts the peak
 * reporter in front of the command, and grandchild_peak_kb reads the numbers back from that file.
 */
#include "testing/testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/poll.hpp"

extern char** environ;

namespace qb::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "qbtest-XXXXXX").string();
  // mkdtemp replaces the X's inside the buffer itself, so pattern holds the real folder name only
  // after this call.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable first so read-only fixtures do not survive the test.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // This runs before the iterator steps on, so a folder without read or search permission is
    // opened up before the walk enters it.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

// A variable that is set but empty counts as unset, so the path built in at compile time is used.
static std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

fs::path bin_dir() { return env_or("QB_TEST_BIN", QB_BUILT_BIN_DIR); }
fs::path qb_path() { return bin_dir() / "qb"; }
fs::path source_dir() { return env_or("QB_SOURCE_DIR", QB_BUILT_SOURCE_DIR); }
fs::path node_modules() { return env_or("QB_NODE_MODULES", QB_BUILT_NODE_MODULES); }

std::vector<std::string> on_own_desktop(const std::vector<std::string>& command, const std::string& screen) {
  std::vector<std::string> words = {"dbus-run-session", "--", "python3",
                                    (source_dir() / "tests" / "programs" / "own_display.py").string(), screen};
  words.insert(words.end(), command.begin(), command.end());
  return words;
}

namespace {

// Set in grandchild_peak_kb's child: each program run_process starts goes through the peak
// reporter, which appends the program's peak to this file.
std::optional<fs::path> peak_report;

}  // namespace

ProcessResult run_process(const std::vector<std::string>& given_argv, const ProcessOptions& options) {
  std::vector<std::string> argv = given_argv;
  // The list becomes reporter, report file, program, arguments. From here on argv[0] is the
  // reporter, which the lookup and the start error below then refer to.
  if (peak_report) argv.insert(argv.begin(), {QB_TEST_PEAK_OF, peak_report->string()});
  // Keyed by name, so an entry in options.env replaces the inherited one instead of adding a
  // second.
  std::map<std::string, std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      // Splits at the first '=' only, so A=b=c gives the name A and the value b=c.
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : options.env) {
    if (v) env[k] = *v; else env.erase(k);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // The pointers go into env_text's own strings, so they are taken only once that vector has
  // stopped growing, and it must live until the spawn.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of the program; only the dup2 copies on 0, 1 and 2
  // survive exec. If the program inherited in_pipe[1], it would hold its own input open and never
  // see its end.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 means a new group numbered after the child, so kill(-pid) at the deadline also
  // reaches helpers the program started, as long as they stay in the group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid;
  int rc = argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data())
               : posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends. With out_pipe[1] or err_pipe[1] still
  // open here, the reads below would never report end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }

  ProcessResult result;
  std::string input = options.stdin_text.value_or("");
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (!options.stdin_text || input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // With a blocking write, a large input could fill the pipe while the program is itself stuck
    // on full output, and both would wait forever.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // A program may exit without reading its input. With the signal ignored, write fails instead of
  // ending the tests, and the loop closes in_fd. The setting covers the whole process and stays
  // after the return.
  signal(SIGPIPE, SIG_IGN);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool out_open = true, err_open = true, killed = false;
  // Runs until both outputs reach end of file, not until the program exits: a background helper
  // that keeps an output open holds the loop until the deadline.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000)));
    for (int i = 0; i < n; ++i) {
      // revents also reports a hang-up that was not asked for, so a closed output leads to the
      // read of 0 bytes that marks it finished.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_pipe[0];
      if (r <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Tested before the wait status, because the program may have exited normally while a helper
  // held its output until the deadline; that still counts as a timeout. 137 is 128 + 9 (SIGKILL).
  if (killed) result.status = 137;
  else if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

bool make_test_certificates(const fs::path& dir, const std::string& name, const std::vector<std::string>& alt_names,
                            std::string* why) {
  // Runs in dir, so the bare file names below land there. The && chain stops at the first failing
  // step, so why keeps that step's message.
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    ProcessOptions options;
    options.cwd = dir;
    ProcessResult r = run_process(args, options);
    if (r.status != 0 && why) *why = r.err;
    return r.status == 0;
  };
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < alt_names.size(); ++i) san += (i ? "," : "") + alt_names[i];
  write_file(dir / (name + ".ext"), san + "\n");
  // Takes the text after the first colon: DNS:installer.test gives installer.test. Without a
  // colon, npos + 1 wraps to 0 and the whole name is used.
  const std::string cn = alt_names.empty() ? name : alt_names[0].substr(alt_names[0].find(':') + 1);
  // The order matters: signing needs the authority's key and the server's request. The alternative
  // names enter only at signing, through the .ext file. Another call in the same dir replaces
  // ca.pem and ca.key, so certificates made earlier there no longer match the authority.
  return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=quillbarrow test CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) &&
         openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
                  "-out", name + ".csr", "-subj", "/CN=" + cn}) &&
         openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                  name + ".pem", "-days", "2", "-extfile", name + ".ext"});
}

ProcessResult run_qb(const std::vector<std::string>& args, const fs::path& data_dir, ProcessOptions options) {
  std::vector<std::string> argv{qb_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // count also finds an entry holding nullopt, so a test can run qb with the variable unset.
  if (!options.env.count("QUILLBARROW_HOME")) options.env["QUILLBARROW_HOME"] = data_dir.string();
  return run_process(argv, options);
}

unsigned mode_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot stat " << path;
    return 0;
  }
  return st.st_mode & 07777;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  // Copies until end of file without asking for the size, which matters for /proc files, as they
  // report a size of 0.
  s << in.rdbuf();
  return s.str();
}

int open_descriptors() {
  int count = 0;
  // The open directory is itself a descriptor and is counted on every call, so it cancels out when
  // two counts are compared.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::vector<ProcessFile> process_files(const std::string& file) {
  std::vector<ProcessFile> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names in /proc are processes; others, such as self or meminfo, are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      out.push_back({pid_t(std::stoi(name)), read_file(entry.path() / file)});
    } catch (const std::exception&) {
      // Gone, or not ours to read.
    }
  }
  return out;
}

int wait_for_pid_file(const fs::path& file) {
  int pid = -1;
  if (poll_until(
          [&] {
            std::ifstream in(file);
            std::string text;
            if (!std::getline(in, text) || text.empty()) return false;
            pid = std::stoi(text);
            return true;
          },
          std::chrono::seconds(10)))
    return pid;
  ADD_FAILURE() << "no pid in " << file;
  return -1;
}

void write_file(const fs::path& path, const std::string& contents) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

ListeningSocket::ListeningSocket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  // The path must leave room for its terminating zero: with the 108 bytes Linux gives sun_path,
  // 107 characters is the longest accepted.
  if (fd_ < 0 || name.size() >= sizeof address.sun_path) throw std::runtime_error("no socket at " + name);
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0) {
    ::close(fd_);
    throw std::runtime_error("no socket at " + name + ": " + std::strerror(errno));
  }
}

// Closes the descriptor but leaves the socket file, so binding to the same path again fails until
// that file is removed.
ListeningSocket::~ListeningSocket() { ::close(fd_); }

namespace {

// Runs `body` in a forked child, which answers measure() after it; -1 when `body` answered false
// or threw, or the child did not answer.
long in_forked_child(const std::function<bool()>& body, const std::function<long()>& measure) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  // The child works on a copy of memory, so variables that body sets and test failures it records
  // stay there. Only the number sent through the pipe comes back.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // An exception must not leave this branch, or the child would carry on as a second copy of the
    // test run. Ending by _exit also skips destructors, so the child does not delete a TempDir its
    // parent still uses.
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
    }
    const long answer = ok ? measure() : -1;
    (void)!::write(fds[1], &answer, sizeof answer);
    ::_exit(0);
  }
  ::close(fds[1]);
  long answer = -1;
  // A child that dies before answering closes the pipe, the read comes up short, and the answer is
  // -1.
  if (::read(fds[0], &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) answer = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return answer;
}

long peak_rss_kb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux this is in KiB, and it is a high-water mark that does not fall when memory is freed.
  return usage.ru_maxrss;
}

}  // namespace

long child_peak_extra_kb(const std::function<bool()>& body) {
  long before = 0;
  return in_forked_child(
      [&] {
        // Both lambdas run in the child and share its copy of before. A peak of 50000 before and
        // 82000 after gives 32000; a body that stays under the earlier peak gives 0.
        before = peak_rss_kb();
        return body();
      },
      [&] { return peak_rss_kb() - before; });
}

// A program started straight from the test's child would count the child's own peak as its
// start (the peak survives exec), so each goes through the peak reporter, a small process.
long grandchild_peak_kb(const std::function<bool()>& body) {
  // Created before the fork, so the parent owns the folder and removes it after the child has
  // answered.
  TempDir dir;
  const fs::path report = dir.path() / "peaks";
  return in_forked_child(
      [&] {
        peak_report = report;
        return body();
      },
      [&] {
        // Stays -1 when no program reported. Otherwise the largest entry wins: 1800, 2400 and 2000
        // give 2400, not their sum.
        long peak = -1;
        std::ifstream in(report);
        for (long kb; in >> kb;) peak = std::max(peak, kb);
        return peak;
      });
}

}  // namespace qb::testing
