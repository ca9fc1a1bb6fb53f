/*
 * Checks the two steps that find wake targets: `adapter_address_lines` lists adapter addresses as
 * lines of hardware address, IPv4 address and prefix length, and `wake_targets_from_lines` turns
 * such lines into pairs of hardware and broadcast address. The parser is tried on fixed text and
 * needs no network. The lister runs in a forked child with a network namespace of its own; its
 * lines come back through a pipe, are compared exactly and then go through the parser.
 */
#include "session/api/wake_targets.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qb::session::api {
namespace {

struct WakeLineCase {
  const char* output;
  std::vector<WakeTarget> targets;
};

TEST(WakeTargets, LinesAreFilteredAsTheCommandAnswers) {
  const WakeLineCase cases[] = {
      {"AA-BB-CC-DD-EE-FF 192.168.1.20 24\n", {{"aa:bb:cc:dd:ee:ff", "192.168.1.255"}}},
      {"AA-BB-CC-DD-EE-FF 10.0.0.5 8", {{"aa:bb:cc:dd:ee:ff", "10.255.255.255"}}},
      {"AA-BB-CC-DD-EE-FF 172.16.5.4 30\r\n", {{"aa:bb:cc:dd:ee:ff", "172.16.5.7"}}},
      {"AA-BB-CC-DD-EE-FF 64.1.2.3 1", {{"aa:bb:cc:dd:ee:ff", "127.255.255.255"}}},
      {"AA-BB-CC-DD-EE-FF 169.1.2.3 16", {{"aa:bb:cc:dd:ee:ff", "169.1.255.255"}}},
      {"AA-BB-CC-DD-EE-FF 192.168.1.20 +24", {{"aa:bb:cc:dd:ee:ff", "192.168.1.255"}}},
      {"  AA-BB-CC-DD-EE-FF\t192.168.1.20   24  ", {{"aa:bb:cc:dd:ee:ff", "192.168.1.255"}}},
      // Prefixes that name no broadcast network, loopback and link-local addresses.
      {"AA-BB-CC-DD-EE-FF 192.168.1.20 0\nAA-BB-CC-DD-EE-FF 192.168.1.20 31\nAA-BB-CC-DD-EE-FF 192.168.1.20 32", {}},
      {"AA-BB-CC-DD-EE-FF 127.0.0.1 8\nAA-BB-CC-DD-EE-FF 169.254.10.2 16", {}},
      // Hardware addresses that cannot be woken or are not 17 bytes.
      {"00-00-00-00-00-00 192.168.1.20 24\n 192.168.1.20 24\nAA-BB-CC-DD-EE 192.168.1.20 24", {}},
      // Malformed fields.
      {"AA-BB-CC-DD-EE-FF 192.168.1.20 24 extra\nAA-BB-CC-DD-EE-FF 192.168.1.20 24.0\n"
       "AA-BB-CC-DD-EE-FF 192.168.1.20 -24\nAA-BB-CC-DD-EE-FF 192.168.1.20 +\n"
       "AA-BB-CC-DD-EE-FF 192.168.1.20 ++24\nAA-BB-CC-DD-EE-FF 192.168.1.20 4294967296\n"
       "AA-BB-CC-DD-EE-FF 192.168.1 24\nAA-BB-CC-DD-EE-FF 192.168.1.256 24\nAA-BB-CC-DD-EE-FF 192.168.01.2 24",
       {}},
      {"AA-BB-CC-DD-EE-FF 192.168.1.20 4294967295", {}},
      // One network of an adapter gives one target; two networks give two, in output order.
      {"AA-BB-CC-DD-EE-FF 192.168.1.20 24\nAA-BB-CC-DD-EE-FF 192.168.1.21 24\nAA-BB-CC-DD-EE-FF 10.0.0.5 8\n",
       {{"aa:bb:cc:dd:ee:ff", "192.168.1.255"}, {"aa:bb:cc:dd:ee:ff", "10.255.255.255"}}},
      {"", {}},
      {"\xff\xfe garbage\nAA-BB-CC-DD-EE-FF 192.168.1.20 24", {{"aa:bb:cc:dd:ee:ff", "192.168.1.255"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(wake_targets_from_lines(c.output), c.targets) << c.output;
}

TEST(WakeTargets, JsonHasBothFields) {
  // The text is compared exactly; the JSON library writes keys in sorted order, so `broadcast`
  // precedes `mac`.
  EXPECT_EQ(wake_target_json({"aa:bb:cc:dd:ee:ff", "10.255.255.255"}).dump(),
            R"({"broadcast":"10.255.255.255","mac":"aa:bb:cc:dd:ee:ff"})");
}

// The adapters of a network namespace of the test's own: one link up with two networks, one down.
TEST(WakeTargets, AdaptersThatAreUpAreReadFromTheSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must leave through `_exit` on each path. Returning would run the remaining tests a
  // second time, so it also uses no assertions; exit codes 2, 3 and 4 name the step that failed.
  if (child == 0) {
    close(pipe_ends[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    // qbwake0 holds three addresses in two networks. qbwake2 has an address but is never set up,
    // so it must not be listed.
    const char* setup =
        "ip link add qbwake0 type veth peer name qbwake1 && ip link set qbwake0 address 02:aa:bb:cc:dd:01 && "
        "ip addr add 192.168.77.2/24 dev qbwake0 && ip addr add 10.9.8.7/8 dev qbwake0 && "
        "ip addr add 192.168.77.3/24 dev qbwake0 && ip link set qbwake0 up && ip link set qbwake1 up && "
        "ip link add qbwake2 type veth peer name qbwake3 && ip link set qbwake2 address 02:aa:bb:cc:dd:02 && "
        "ip addr add 192.168.88.2/24 dev qbwake2 && ip link set lo up";
    if (std::system(setup) != 0) _exit(3);
    std::string lines = adapter_address_lines();
    if (write(pipe_ends[1], lines.data(), lines.size()) != ssize_t(lines.size())) _exit(4);
    _exit(0);
  }
  // The read loop ends only once all write ends are closed, the parent's copy included.
  close(pipe_ends[1]);
  std::string lines;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, size_t(n));
  close(pipe_ends[0]);
  int status = 0;
  // Waiting comes after the pipe is drained; a child blocked on a full pipe would never exit.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Loopback is listed here with its zero hardware address, as filtering is the parser's work.
  EXPECT_EQ(lines,
            "00-00-00-00-00-00 127.0.0.1 8\n"
            "02-AA-BB-CC-DD-01 192.168.77.2 24\n"
            "02-AA-BB-CC-DD-01 10.9.8.7 8\n"
            "02-AA-BB-CC-DD-01 192.168.77.3 24\n");
  EXPECT_EQ(wake_targets_from_lines(lines),
            (std::vector<WakeTarget>{{"02:aa:bb:cc:dd:01", "192.168.77.255"}, {"02:aa:bb:cc:dd:01", "10.255.255.255"}}));
}

}  // namespace
}  // namespace qb::session::api
