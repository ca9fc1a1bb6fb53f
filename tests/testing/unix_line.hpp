// One line to a local stream socket (the app's live.sock) and the reply line, for tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/fs/fd.hpp"

namespace qb::testing {

// Sends `line` and reads one reply line, waiting up to `wait_ms` for it (0: none is read); empty
// when none came, "<no connection>" when nothing listens.
inline std::string exchange_unix_line(const std::filesystem::path& socket, const std::string& line, int wait_ms = 3000) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return "<no connection>";
  write_all(fd.get(), line, "send");
  std::string reply;
  char c;
  pollfd p{fd.get(), POLLIN, 0};
  while (wait_ms && ::poll(&p, 1, wait_ms) > 0 && ::read(fd.get(), &c, 1) == 1 && c != '\n') reply += c;
  return reply;
}

}  // namespace qb::testing
