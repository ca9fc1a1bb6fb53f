// Writing to descriptors: all of a text through a pipe that cannot hold it, one write's share
// on a full non-blocking pipe, and sockets whose peer went away giving EPIPE, not SIGPIPE.
// Reading them: to the end across many reads, or one byte past a limit, and a failed read's errno.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/fs/fd.hpp"
#include "testing/errors.hpp"

namespace qb {
namespace {

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe(int flags = 0) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct SocketPair {
  UniqueFd ours, theirs;
};

SocketPair make_socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, size_t(n));
  }
  return out;
}

// Several times what a pipe holds, so that writes come back short and the reader must drain.
std::string large_text() {
  std::string text;
  for (int i = 0; text.size() < 1 << 20; ++i) text += std::to_string(i) + "\n";
  return text;
}

TEST(WriteAll, WritesTheWholeTextAcrossShortWrites) {
  const std::string text = large_text();
  for (WriteBy by : {WriteBy::write, WriteBy::send}) {
    SCOPED_TRACE(int(by));
    UniqueFd ours, theirs;
    if (by == WriteBy::write) {
      Pipe p = make_pipe();
      ours = std::move(p.write), theirs = std::move(p.read);
    } else {
      SocketPair s = make_socket_pair();
      ours = std::move(s.ours), theirs = std::move(s.theirs);
    }
    std::string got;
    std::thread reader([&] { got = read_to_end(theirs.get()); });
    write_all(ours.get(), text, "writing the text", by);
    ours.reset();
    reader.join();
    EXPECT_EQ(got, text);
  }
}

TEST(WriteSome, TakesWhatAFullNonBlockingPipeHoldsThenReportsNoRoom) {
  Pipe p = make_pipe(O_NONBLOCK);
  const std::string text = large_text();
  const ssize_t first = write_some(p.write.get(), text);
  ASSERT_GT(first, 0);
  EXPECT_LT(size_t(first), text.size());
  errno = 0;
  EXPECT_EQ(write_some(p.write.get(), std::string_view(text).substr(size_t(first))), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(WriteSome, SendNowaitDoesNotWaitForRoomOnABlockingSocket) {
  SocketPair s = make_socket_pair();
  const std::string text = large_text();
  ssize_t n;
  while ((n = write_some(s.ours.get(), text, WriteBy::send_nowait)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
}

// Without MSG_NOSIGNAL these writes would end the test program by SIGPIPE.
TEST(WriteSome, SocketWithItsPeerGoneGivesBrokenPipe) {
  for (WriteBy by : {WriteBy::send, WriteBy::send_nowait}) {
    SCOPED_TRACE(int(by));
    SocketPair s = make_socket_pair();
    s.theirs.reset();
    errno = 0;
    EXPECT_EQ(write_some(s.ours.get(), "line\n", by), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  SocketPair s = make_socket_pair();
  s.theirs.reset();
  EXPECT_EQ(testing::error_chain_of([&] { write_all(s.ours.get(), "line\n", "sending the line", WriteBy::send); }),
            "sending the line: Broken pipe (os error 32)");
}

TEST(ReadAll, ReadsToTheEndOrOneBytePastTheLimit) {
  const std::string text = large_text();
  struct Case {
    size_t most;
    size_t expected;
  };
  for (Case c : {Case{SIZE_MAX - 1, text.size()}, Case{text.size(), text.size()}, Case{text.size() - 1, text.size()},
                 Case{100000, 100001}, Case{0, 1}}) {
    SCOPED_TRACE(c.most);
    Pipe p = make_pipe();
    std::thread writer([&] {
      write_all(p.write.get(), text, "writing the text");
      p.write.reset();
    });
    std::string got, rest;
    EXPECT_EQ(read_all(p.read.get(), got, c.most), 0);
    EXPECT_EQ(read_all(p.read.get(), rest), 0);  // what the limit left unread is still there
    writer.join();
    EXPECT_EQ(got, text.substr(0, c.expected));
    EXPECT_EQ(got + rest, text);
  }
  // What the string held before stays in front and counts towards the limit.
  Pipe p = make_pipe();
  write_all(p.write.get(), "abcdef", "writing");
  p.write.reset();
  std::string out = "kept:";
  EXPECT_EQ(read_all(p.read.get(), out, 7), 0);
  EXPECT_EQ(out, "kept:abc");
}

TEST(ReadAll, AFailedReadGivesItsErrnoAndKeepsTheText) {
  std::string out = "before";
  EXPECT_EQ(read_all(-1, out), EBADF);
  EXPECT_EQ(out, "before");
  char buffer[4];
  errno = 0;
  EXPECT_EQ(read_some(-1, buffer), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace qb
