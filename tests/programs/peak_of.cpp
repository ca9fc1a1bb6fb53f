// Runs a program as its own child and appends that child's peak resident memory (KiB, as wait4
// reports it) to a file, then ends as the child did. The child is forked from this small
// process, so the peak is the program's own: a program started straight from a large test
// process inherits that process's peak when it replaces it.
//   qb_test_peak_of REPORT PROGRAM [ARG...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: qb_test_peak_of REPORT PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    ::execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  const std::string line = std::to_string(usage.ru_maxrss) + "\n";
  const int report = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (report < 0 || ::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 125;
  ::close(report);
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    std::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
