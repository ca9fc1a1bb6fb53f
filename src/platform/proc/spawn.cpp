/*
 * Starts child programs in two ways, by fork and exec or by posix_spawnp, and waits for them to
 * end. Both build the argument and environment arrays in the parent, over strings that must
 * outlive the start. The fork path exists for the parent-death signal, which posix_spawn has no
 * attribute for, and learns through a pipe whether exec worked. A returned pid is not yet reaped,
 * so the caller still owes it a wait.
 */
#include "platform/proc/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"

extern char** environ;

namespace qb {

namespace {

// The pointers aim into the strings' own buffers, so `strings` must stay alive and unchanged while
// they are used. The null at the end is how exec finds the array's length.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The file that execvp would run for `name`: itself when it holds a "/", else the first
// executable regular file of that name on PATH. Found before fork, so the child only execs.
std::optional<std::string> resolve_program(const std::string& name, int& why) {
  // Becomes EACCES once a file of that name is found but may not be executed; the search goes on,
  // and a later match still wins.
  why = ENOENT;
  if (name.empty()) return std::nullopt;
  // Not checked here: a bad path shows up as execve's error, and a relative one is resolved after
  // the child's chdir.
  if (name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      why = EACCES;
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

pid_t spawn_dying_with_parent(const std::vector<std::string>& argv, const EnvChanges& env, const int (&stdio)[3],
                              const std::optional<std::string>& cwd, const std::string& what) {
  int why = 0;
  std::optional<std::string> program = resolve_program(argv.empty() ? std::string() : argv[0], why);
  if (!program) throw os_error(why, what);
  // Built before fork because the child may not allocate: another thread could have held the
  // heap's lock when fork copied it.
  std::vector<std::string> env_strings = environment_with(env);
  std::vector<char*> envp = pointers_to(env_strings);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers = pointers_to(args);
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw os_error(errno, what);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw os_error(e, what);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before prctl took effect triggers no signal; the changed parent pid
    // reveals it.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    ::setsid();
    // Exec resets handlers but keeps ignored signals ignored, and keeps the mask, so both are
    // reset here.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Copies above 2 first, so that moving one into place never overwrites another.
    int moved[3];
    // With `stdio` {1, 0, 2}, a direct dup2 of 1 onto 0 would lose the old 0 before it reached 1.
    // The copies close at exec; the dup2 results stay open.
    for (int i = 0; i < 3; ++i) moved[i] = ::fcntl(stdio[i], F_DUPFD_CLOEXEC, 3);
    for (int i = 0; i < 3; ++i) ::dup2(moved[i], i);
    int err = 0;
    if (cwd && ::chdir(cwd->c_str()) != 0) err = errno;
    if (!err) {
      ::execve(program->c_str(), arg_pointers.data(), envp.data());
      err = errno;
    }
    (void)write_some(report[1], std::string_view(reinterpret_cast<const char*>(&err), sizeof err));
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent's write end had to be closed first, or this read would never see end of file. Zero
  // bytes mean that exec succeeded.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    // The child is exiting after its report; reaping it here leaves no zombie, as the caller gets
    // no pid.
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    throw os_error(err, what);
  }
  return pid;
}

int reap_child(pid_t pid) {
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw os_error(errno, "waiting for process " + std::to_string(pid));
  return raw;
}

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // Splits at the first "=", so "A=b=c" gives A the value "b=c"; an entry without one is
    // dropped.
    if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

SessionSpawn::SessionSpawn() {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attr_);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setsigmask(&attr_, &none);
  // The signal set and mask stored above take effect only with their flags set here.
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

SessionSpawn::~SessionSpawn() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

pid_t SessionSpawn::spawn(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& what) {
  std::vector<std::string> env_strings = environment_with(env);
  std::vector<char*> envp = pointers_to(env_strings);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers = pointers_to(args);
  // posix_spawn reports a failed exec (or a failed file action) as its result, so a missing
  // program is an error here and no child is left behind.
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, arg_pointers[0], &actions_, &attr_, arg_pointers.data(), envp.data()); rc != 0) {
    throw os_error(rc, what);
  }
  return pid;
}

}  // namespace qb
