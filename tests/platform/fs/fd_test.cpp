// Writing to descriptors: all of a text through a pipe that cannot hold it, one write's share
// on a full non-blocking pipe, and sockets whose peer went away giving EPIPE, not SIGPIPE.
// Reading them: to the end across many reads, or one byte past a limit, and a failed read's errno.
// Making room for many: the descriptor table grown at once, within the process's limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fs/fd.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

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

// The size of this process's descriptor table, as the kernel reports it.
long descriptor_table_size() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("FDSize:")) return std::stol(line.substr(7));
  return -1;
}

TEST(ReserveDescriptors, GrowsTheTableOnceWithinTheLimitAndLeavesNothingOpen) {
  struct Case {
    size_t count;
    rlim_t limit;     // the soft limit the process runs with
    long at_least;    // the table's size after; 0: the size it had
    long below;
  };
  const Case cases[] = {
      {1000, 4096, 1000, 4096},  // room for all of them
      {5000, 300, 300, 5000},    // as many as the limit lets the process open, without failing
      {0, 4096, 0, 0},           // nothing asked: the table as it was
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // In a child of its own: its table starts as small as its open descriptors allow, and the
    // limit changes nobody else.
    Pipe report = make_pipe();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = c.limit;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
      const long table = descriptor_table_size(), open = testing::open_descriptors();
      reserve_descriptors(c.count);
      const std::string line = std::to_string(table) + " " + std::to_string(descriptor_table_size()) + " " +
                               std::to_string(testing::open_descriptors() - open) + "\n";
      ::_exit(::write(report.write.get(), line.data(), line.size()) == ssize_t(line.size()) ? 0 : 1);
    }
    report.write.reset();
    const std::string line = read_to_end(report.read.get());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    long before = 0, size = 0, left_open = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%ld %ld %ld", &before, &size, &left_open), 3) << line;
    if (c.at_least == 0) {
      EXPECT_EQ(size, before);
    } else {
      EXPECT_LT(before, c.at_least);  // else the case shows nothing
      EXPECT_GE(size, c.at_least);
      EXPECT_LT(size, c.below);
    }
    EXPECT_EQ(left_open, 0);
  }
}

}  // namespace
}  // namespace qb
