#include "cli/commands/secret_input.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/error.hpp"
#include "platform/text/unicode.hpp"

namespace qb::cli::commands {

std::string read_secret_from_terminal(std::string_view prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw os_error(errno, "opening the terminal");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Echo goes off before the prompt shows: keys typed as soon as it appears are not echoed.
  termios saved{};
  bool restore = ::tcgetattr(fd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!::write(fd, prompt.data(), prompt.size());
  std::string line;
  char c;
  ssize_t n;
  int read_errno = 0;
  while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') line.push_back(c);
  if (n < 0) read_errno = errno;
  if (restore) ::tcsetattr(fd, TCSAFLUSH, &saved);
  if (read_errno) throw os_error(read_errno, "reading the key");
  return line;
}

std::string read_stdin_line(std::string_view what) {
  // Read with stdio: pulling in iostreams would set up their locales at every start.
  std::string line;
  for (int c; (c = std::getc(stdin)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  if (std::ferror(stdin)) fail("reading {} from standard input failed", what);
  return line;
}

std::string read_secret(std::string_view label) {
  if (::isatty(STDIN_FILENO)) return read_secret_from_terminal(std::string(label) + ": ");
  return std::string(trim_white_space(read_stdin_line("the secret")));
}

}  // namespace qb::cli::commands
