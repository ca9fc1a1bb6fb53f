#include "cli/commands/notify.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli/commands/output.hpp"
#include "core/webtest/app_sink.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"

namespace qb::cli::commands {

namespace {

// An answer is one short line; anything longer is not the app talking.
constexpr size_t kMaxAnswer = size_t{64} << 10;

// One line from the socket, read through an 8 KiB buffer; end of stream ends the line. Throws
// on a read error, a time-out, nothing at all, or a line over kMaxAnswer.
std::string read_answer_line(int fd) {
  std::string line;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) fail("no answer within 3 seconds");
      throw os_error(errno, "reading the answer");
    }
    if (n == 0) {
      if (line.empty()) fail("the connection closed without an answer");
      return line;
    }
    const std::string_view got(buffer, size_t(n));
    const size_t nl = got.find('\n');
    line.append(got.substr(0, nl));
    if (line.size() > kMaxAnswer) fail("the answer is longer than 64 KiB");
    if (nl != std::string_view::npos) return line;
  }
}

}  // namespace

Json send_notification(const std::optional<std::string>& title, const std::string& message) {
  const char* session = std::getenv("CLAUDE_CODE_SESSION_ID");
  if (!session || !*session) fail("notifications work only in sessions started in Quillbarrow");

  UniqueFd socket = with_context("Quillbarrow isn't running, so it can't show a notification",
                                 [] { return core::webtest::connect_app_socket(); });
  const timeval limit{3, 0};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
    throw os_error(errno, "setting the answer time limit");

  const Json request = {{"message", message},
                        {"session", session},
                        {"title", title ? Json(*title) : Json(nullptr)},
                        {"type", "notify"}};
  // A closed app gives EPIPE here, not a SIGPIPE that ends the process.
  write_all(socket.get(), dump_json(request) + "\n",
            "sending the notification", WriteBy::send);

  const Json answer = with_context("Quillbarrow didn't answer", [&] { return parse_json_strict(read_answer_line(socket.get())); });
  if (answer.is_object()) {
    auto ok = answer.find("ok");
    if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) return Json{{"sent", true}};
    auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) fail("not sent: {}", error->get<std::string>());
  }
  fail("not sent: refused");
}

void notify_command(const Commands::Notify& args) {
  send_notification(args.title, args.message);
  out("Sent.\n");
}

}  // namespace qb::cli::commands
