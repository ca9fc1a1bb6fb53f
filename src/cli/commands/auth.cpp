#include "cli/commands/auth.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <variant>

#include "cli/commands/output.hpp"
#include "core/api_key.hpp"
#include "core/store/store.hpp"
#include "platform/error.hpp"

namespace qb::cli::commands {

namespace {

constexpr std::string_view kKeyPrefix = "sk-ant-";

// Writes `prompt` to the terminal and reads one line without echo.
std::string read_secret_from_terminal(std::string_view prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw os_error(errno, "opening the terminal");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  (void)!::write(fd, prompt.data(), prompt.size());
  termios saved{};
  bool restore = ::tcgetattr(fd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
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

std::string read_key() {
  if (::isatty(STDIN_FILENO)) return read_secret_from_terminal("Anthropic API key: ");
  // One line, read with stdio: pulling in iostreams would set up their locales at every start.
  std::string line;
  for (int c; (c = std::getc(stdin)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  if (std::ferror(stdin)) throw Error("reading the key from standard input failed");
  return line;
}

}  // namespace

std::string checked_api_key(std::string_view text) {
  std::string key = core::store::trim_white(text);
  if (key.size() < kKeyPrefix.size() || key.compare(0, kKeyPrefix.size(), kKeyPrefix) != 0)
    fail("that doesn't look like an Anthropic API key (expected {}…)", kKeyPrefix);
  return key;
}

void auth_command(const AuthCommand& action) {
  std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, AuthCommand::SetKey>) {
          std::string key = checked_api_key(read_key());
          core::save_api_key(key);
          out("Saved to the OS keychain.\n");
        } else if constexpr (std::is_same_v<T, AuthCommand::ClearKey>) {
          out(core::delete_api_key() ? "Removed key from the OS keychain.\n" : "No key stored in the OS keychain.\n");
        } else {
          auto key = core::load_api_key();
          if (!key) out("No key. Claude is unavailable; set one with `qb auth set-key`.\n");
          else if (key->source == core::KeySource::environment) out("Using ANTHROPIC_API_KEY from the environment.\n");
          else out("Using key from the OS keychain.\n");
        }
      },
      action.value);
}

}  // namespace qb::cli::commands
