// The native-messaging host as Chrome runs it: the built program over pipes, byte for byte.
// Requests that start the relay run in a network namespace of their own (port 3340).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "browser_link/host_process.hpp"
#include "browser_link/tunnel_host.hpp"
#include "testing/netns.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb::browser_link {
namespace {

using testing_host::frame_of;
using testing_host::HostProcess;
using testing_host::status_of;
using namespace std::chrono_literals;

// The form in which Chrome passes the caller to a native-messaging host: scheme, extension id and
// a closing slash.
const std::string kHostOrigin = "chrome-extension://" + std::string(browser_link_extension_id()) + "/";

// An executable shell script in `dir`.
std::string th_script(const qb::testing::TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  // `body` starts right after the interpreter line and is written as given, so it brings its own
  // line feeds.
  qb::testing::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// Polls, because a process that was told to stop may still be on its way out when the test asks.
bool th_process_gone(pid_t pid, std::chrono::milliseconds limit = 5s) {
  return qb::testing::poll_until(
      [&] {
        // Signal 0 delivers nothing and only checks whether the pid can be signalled.
        if (::kill(pid, 0) != 0) return true;
        // A zombie that nobody reaps (its parent was killed) is dead too.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // If the process goes away between the kill and this read, the line stays empty, the check
        // says "not gone", and the next round's kill settles it.
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold spaces or parentheses, so the
        // search is for the last one. In "12 (sleep) S 1" it is at index 9, and the state letter
        // is two further on, at 11.
        auto close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
      },
      limit);
}

TEST(TunnelHost, RefusesEveryOtherCaller) {
  const std::string id(browser_link_extension_id());
  std::string upper = id;
  // Right only for an id made of lower-case letters, which extension ids are.
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  // Near misses: wrong case, one character short, one too many, a well-formed id that is
  // another's, and no id at all. The last is spelled as std::string because all elements of the
  // list must have one type.
  for (const std::string& origin : {"chrome-extension://" + upper + "/", "chrome-extension://" + id.substr(1) + "/",
                                    "chrome-extension://" + id + "a/", "chrome-extension://" + std::string(32, 'b') + "/",
                                    std::string("chrome-extension://")}) {
    HostProcess host({}, origin);
    auto end = host.finish();
    EXPECT_EQ(end.status, 1) << origin;
    // The refusal goes out twice: framed on standard output for the extension, and as a plain line
    // on standard error. No next() was called, so `rest` holds the frame's length bytes too.
    EXPECT_EQ(end.rest, frame_of(status_of("error", "", "unknown extension"))) << origin;
    EXPECT_EQ(end.err, "Error: refusing " + origin + ": not the Browser Link extension\n");
  }
}

// Pins how loosely the origin is read: the closing slash may be missing or repeated, and so may
// the scheme prefix be repeated.
TEST(TunnelHost, AcceptsTheExtensionAndEndsWithItsInput) {
  const std::string id(browser_link_extension_id());
  for (const std::string& origin : {kHostOrigin, "chrome-extension://" + id, "chrome-extension://" + id + "///",
                                    "chrome-extension://chrome-extension://" + id + "/"}) {
    HostProcess host({}, origin);
    // Taken before finish() closes the input, so the span covers the whole time from the end of
    // input to the exit.
    auto started = std::chrono::steady_clock::now();
    auto end = host.finish();
    EXPECT_EQ(end.status, 0) << origin << ": " << end.err;
    EXPECT_EQ(end.rest, "") << origin;
    EXPECT_EQ(end.err, "") << origin;
    // The grace period for tunnels to stop.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  }
}

// This host runs on the machine's own network, not in a namespace, so each request here has to be
// settled before a relay would be started.
TEST(TunnelHost, AnswersRequestsThatNeedNoRelay) {
  HostProcess host({}, kHostOrigin);
  // Ignored without a reply: another type, no type, an array, a bare string, a number type.
  host.send({{"type", "status"}});
  host.send({{"host", "h"}});
  host.send(Json::array({"start"}));
  host.send("start");
  host.send({{"type", 1}});
  // Marks the end of the silent requests. Had one of the five before it been answered, next()
  // would return that reply instead of "off". It also shows that a stop is answered when no tunnel
  // runs.
  host.send({{"type", "stop"}});
  EXPECT_EQ(host.next(), status_of("off", ""));
  struct Case {
    Json request;
    std::string host;
  };
  // A host that is absent or not a string is reported as empty, and one with blanks around it is
  // reported trimmed. The name with a leading dash must be refused because ssh could take it for
  // an option. 256 characters is one past the longest name allowed.
  const Case bad_hosts[] = {
      {{{"type", "start"}}, ""},
      {{{"type", "start"}, {"host", 5}}, ""},
      {{{"type", "start"}, {"host", "  "}}, ""},
      {{{"type", "start"}, {"host", " -oProxyCommand=touch /tmp/x "}}, "-oProxyCommand=touch /tmp/x"},
      {{{"type", "start"}, {"host", "a;b"}}, "a;b"},
      {{{"type", "start"}, {"host", std::string(256, 'h')}}, std::string(256, 'h')},
  };
  for (const auto& c : bad_hosts) {
    host.send(c.request);
    EXPECT_EQ(host.next(), status_of("error", c.host, "that isn't a host name or IP address")) << c.request;
  }
  host.send({{"type", "stop"}, {"host", "ignored"}, {"extra", true}});
  EXPECT_EQ(host.next(), status_of("off", ""));
  auto end = host.finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.rest, "");
  EXPECT_EQ(end.err, "");
}

TEST(TunnelHost, UnreadableInputEndsTheHostQuietly) {
  const std::string body = "{\"type\":\"stop\"}";
  struct Case {
    std::string name, bytes;
  };
  // Little-endian length: 1048577 is 0x100001 and gives the bytes 01 00 10 00. The braces build
  // the string from single characters, so zero bytes are kept.
  auto le = [](uint32_t n) {
    return std::string{char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16 & 0xff), char(n >> 24 & 0xff)};
  };
  // "cut body" announces 100 bytes and sends 15. The stop sent behind it adds 19 more, which are
  // taken as body, and at 34 bytes the input ends.
  const Case cases[] = {
      {"too large", le(1048577) + body},
      {"empty body", le(0)},
      {"not JSON", le(3) + "{x}"},
      {"cut body", le(100) + body},
      {"cut length", std::string("\x05\0", 2)},
  };
  for (const auto& c : cases) {
    HostProcess host({}, kHostOrigin);
    // A stop first is answered; what follows ends the host without a word.
    host.send({{"type", "stop"}});
    EXPECT_EQ(host.next(), status_of("off", "")) << c.name;
    host.send_raw(c.bytes);
    // If the host skipped the unreadable message and read on, the "off" for this stop would turn
    // up in `end.rest`.
    host.send({{"type", "stop"}});
    auto end = host.finish();
    EXPECT_EQ(end.status, 0) << c.name;
    EXPECT_EQ(end.rest, "") << c.name;
    EXPECT_EQ(end.err, "") << c.name;
  }
  // Exactly the limit is read and handled.
  HostProcess host({}, kHostOrigin);
  // 24 is what the rest of the JSON takes: 8 bytes for {"pad":" and 16 for ","type":"stop"}. The
  // assertion below guards this sum against a change in the message.
  Json big = {{"type", "stop"}, {"pad", std::string(1048576 - 24, 'x')}};
  ASSERT_EQ(big.dump().size(), 1048576u);
  host.send(big);
  EXPECT_EQ(host.next(), status_of("off", ""));
  EXPECT_EQ(host.finish().status, 0);
}

// Hosts whose requests start the relay and the tunnel: each in a namespace of its own, with
// QUILLBARROW_SSH standing in for ssh where a real server can't give the case.
class TunnelHostNs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto made = nets_.try_add("qbweb", why);
    // A skip in SetUp keeps the test body from running, so `ns_` is set whenever a test uses it.
    if (!made) GTEST_SKIP() << "cannot make network namespaces: " << why;
    ns_ = *made;
  }
  std::unique_ptr<HostProcess> start_host(EnvChanges env) {
    return std::make_unique<HostProcess>(qb::testing::NetNamespaces::exec_in(ns_), kHostOrigin, std::move(env));
  }
  // Whether something answers HTTP on 127.0.0.1:3340 inside the namespace.
  bool relay_answers() {
    auto argv = qb::testing::NetNamespaces::exec_in(ns_);
    argv.insert(argv.end(), {"curl", "-s", "-o", "/dev/null", "-m", "5", "-w", "%{http_code}", "http://127.0.0.1:3340/"});
    auto r = qb::testing::run_process(argv);
    // Any HTTP status counts as an answer. curl prints 000 when it got no response, and the output
    // is empty when curl itself did not run.
    return r.out != "000" && !r.out.empty();
  }

  // A test's local HostProcess is destroyed before these members, so its child has been ended by
  // the time the scripts' folder and the namespace go.
  qb::testing::NetNamespaces nets_;
  std::string ns_;
  qb::testing::TempDir dir_;
};

TEST_F(TunnelHostNs, TunnelComesUpAndStops) {
  std::string args_file = (dir_ / "args").string(), pid_file = (dir_ / "pid").string();
  // The arguments and the pid are written before the forward's success line, so both files are
  // complete once "up" is reported. `exec` keeps the shell's pid for the sleep, which makes the
  // recorded pid the one to watch.
  std::string ssh = th_script(dir_, "ssh",
                              "printf '%s\\n' \"$@\" > " + args_file + "\necho $$ > " + pid_file +
                                  "\necho 'debug1: Authenticated to h' >&2\n"
                                  "echo 'debug1: remote forward success for: listen 127.0.0.1:3340, connect 127.0.0.1:3340' >&2\n"
                                  "exec sleep 600\n");
  auto host = start_host({{"QUILLBARROW_SSH", ssh}});
  host->send({{"type", "start"}, {"host", "  dev@build.example  "}});
  auto seen = host->until_state("up");
  EXPECT_EQ(seen, (std::vector<Json>{status_of("connecting", "dev@build.example"), status_of("up", "dev@build.example")}));
  // One argument per line, in order. `-v` makes ssh print the debug lines the script imitates,
  // BatchMode rules out prompts, and `--` ends the options before the host name.
  EXPECT_EQ(qb::testing::read_file(args_file),
            "-v\n-N\n-T\n-o\nBatchMode=yes\n-o\nExitOnForwardFailure=yes\n-o\nConnectTimeout=20\n-o\n"
            "ServerAliveInterval=15\n-o\nServerAliveCountMax=3\n-R\n127.0.0.1:3340:127.0.0.1:3340\n--\ndev@build.example\n");
  EXPECT_TRUE(relay_answers());
  pid_t ssh_pid = std::stoi(qb::testing::read_file(pid_file));
  host->send({{"type", "stop"}});
  EXPECT_EQ(host->next(), status_of("off", ""));
  EXPECT_TRUE(th_process_gone(ssh_pid)) << "the stopped tunnel's ssh still runs";
  auto end = host->finish();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.rest, "");
  EXPECT_EQ(end.err, "");
}

TEST_F(TunnelHostNs, SecondStartStopsTheFirstAndKeepsTheRelay) {
  // Each run appends its pid, so the file lists the attempts in order. The success line alone is
  // enough for "up".
  std::string ssh = th_script(dir_, "ssh",
                              "echo $$ >> " + (dir_ / "pids").string() +
                                  "\necho 'debug1: remote forward success for: listen 127.0.0.1:3340' >&2\nexec sleep 600\n");
  auto host = start_host({{"QUILLBARROW_SSH", ssh}});
  host->send({{"type", "start"}, {"host", "one"}});
  EXPECT_EQ(host->until_state("up").size(), 2u);
  host->send({{"type", "start"}, {"host", "two"}});
  // The exact list also shows that replacing a tunnel sends no "off" for the first one.
  EXPECT_EQ(host->until_state("up"), (std::vector<Json>{status_of("connecting", "two"), status_of("up", "two")}));
  // stoi stops at the line feed, so this is the first line: the pid of tunnel "one".
  pid_t first = std::stoi(qb::testing::read_file(dir_ / "pids"));
  EXPECT_TRUE(th_process_gone(first)) << "the first tunnel's ssh still runs";
  // Started once and still held: a second start must not have let the first relay go.
  EXPECT_TRUE(relay_answers());
  EXPECT_EQ(host->finish().status, 0);
}

TEST_F(TunnelHostNs, SshDiesWithAKilledHost) {
  std::string pid_file = (dir_ / "pid").string();
  std::string ssh = th_script(dir_, "ssh",
                              "echo $$ > " + pid_file +
                                  "\necho 'debug1: remote forward success for: listen 127.0.0.1:3340' >&2\nexec sleep 600\n");
  auto host = start_host({{"QUILLBARROW_SSH", ssh}});
  host->send({{"type", "start"}, {"host", "h"}});
  // Has to hold before the kill: only after "up" is the pid file sure to be written and the script
  // past its start.
  ASSERT_EQ(host->until_state("up").size(), 2u);
  pid_t ssh_pid = std::stoi(qb::testing::read_file(pid_file));
  // As Chrome may: SIGKILL, with no chance to clean up.
  ::kill(host->pid(), SIGKILL);
  EXPECT_TRUE(th_process_gone(ssh_pid)) << "ssh outlived the killed host";
  // A process ended by a signal has no exit code, so finish() gives 128 + 9 = 137.
  EXPECT_EQ(host->finish().status, 128 + SIGKILL);
}

TEST_F(TunnelHostNs, SshFailures) {
  // Lines of standard error, then an exit: what the extension is told.
  std::string debug_only;
  for (int i = 0; i < 5; ++i) debug_only += "echo 'debug1: step " + std::to_string(i) + "' >&2\n";
  // 100 plain lines, then 150 debug lines, as `i` runs on from 101 to 250. A tail of even 151
  // lines would still hold "early 100" and report that instead of the bare exit.
  std::string long_tail = "i=1\nwhile [ $i -le 100 ]; do echo \"early $i\" >&2; i=$((i+1)); done\n"
                          "while [ $i -le 250 ]; do echo \"debug1: late $i\" >&2; i=$((i+1)); done\n";
  struct Case {
    std::string name, script, error;
  };
  // The error is the last two lines that are neither blank nor debug output, trimmed and joined by
  // a space. With no such line it falls back to the exit code, or to "?" when a signal ended ssh.
  const Case cases[] = {
      {"permission", "echo 'debug1: Offering public key' >&2\necho 'Warning: Permanently added h' >&2\n"
                     "echo 'dev@h: Permission denied (publickey).' >&2\nexit 255\n",
       "Warning: Permanently added h dev@h: Permission denied (publickey). (ssh can't sign in without a prompt: check "
       "your key, or for a dev desktop run ssh-add)"},
      {"bare exit", debug_only + "exit 255\n", "ssh stopped (exit 255)"},
      {"signal", "echo 'debug1: x' >&2\nkill -9 $$\n", "ssh stopped (exit ?)"},
      {"crlf and blanks", "printf 'first\\r\\n   \\r\\n  second  \\r\\n\\t\\r\\n' >&2\nexit 1\n", "first second"},
      // 250 lines: the tail keeps the last 150, all debug, so the early lines are gone.
      {"long stderr", long_tail + "exit 3\n", "ssh stopped (exit 3)"},
      {"last line without line feed", "printf 'one\\ntwo\\nthree' >&2\nexit 1\n", "two three"},
  };
  for (const auto& c : cases) {
    // The case's index names its script, from ssh-0 on, so no case overwrites another's.
    auto host = start_host({{"QUILLBARROW_SSH", th_script(dir_, "ssh-" + std::to_string(&c - cases), c.script)}});
    host->send({{"type", "start"}, {"host", "h"}});
    EXPECT_EQ(host->until_state("error"), (std::vector<Json>{status_of("connecting", "h"), status_of("error", "h", c.error)}))
        << c.name;
    // No retry after a first attempt that never came up.
    EXPECT_EQ(host->next(300ms), std::nullopt) << c.name;
    EXPECT_EQ(host->finish().status, 0) << c.name;
  }
  // Here ssh can't be started at all, so the text is the system's error and not a line from ssh.
  // "connecting" is still sent first.
  auto host = start_host({{"QUILLBARROW_SSH", (dir_ / "no-such-ssh").string()}});
  host->send({{"type", "start"}, {"host", "h"}});
  EXPECT_EQ(host->until_state("error"),
            (std::vector<Json>{status_of("connecting", "h"),
                               status_of("error", "h", "couldn't run ssh: No such file or directory (os error 2)")}));
}

TEST_F(TunnelHostNs, LostTunnelIsRetried) {
  // Up, then lost; the next attempt comes up again and stays.
  std::string count = (dir_ / "count").string();
  // The line is appended before the count is taken: the first run sees 1, reports success and
  // exits with 255; the second sees 2 and stays up. The "bye" line is debug output and so must not
  // show in the reported error.
  std::string ssh = th_script(dir_, "ssh",
                              "echo x >> " + count + "\necho 'debug1: remote forward success for: listen 127.0.0.1:3340' >&2\n"
                              "if [ $(wc -l < " + count + ") -eq 1 ]; then echo 'debug1: bye' >&2; "
                              "echo 'Connection to h closed by remote host.' >&2; exit 255; fi\nexec sleep 600\n");
  auto host = start_host({{"QUILLBARROW_SSH", ssh}});
  host->send({{"type", "start"}, {"host", "h"}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(host->until_state("up", 30s),
            (std::vector<Json>{status_of("connecting", "h"), status_of("up", "h")}));
  // until_state() stopped at the first "up", so this list starts with the loss. The first
  // "retrying" carries ssh's last words, the second has no error, and then the tunnel is up again.
  EXPECT_EQ(host->until_state("up", 30s),
            (std::vector<Json>{status_of("retrying", "h", "Connection to h closed by remote host."),
                               status_of("retrying", "h"), status_of("up", "h")}));
  // The retry must not come at once: at least five seconds lie between the start request and the
  // second "up".
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  // A stop ends the task without a word of its own: the host's "off" is the last.
  host->send({{"type", "stop"}});
  EXPECT_EQ(host->next(), status_of("off", ""));
  EXPECT_EQ(host->next(300ms), std::nullopt);
}

TEST_F(TunnelHostNs, RelayThatCannotStartIsReported) {
  // A socket bound to 127.0.0.1:3340 that does not listen: nothing answers there, and the relay
  // cannot bind.
  SpawnOptions holder;
  holder.argv = qb::testing::NetNamespaces::exec_in(ns_);
  holder.argv.insert(holder.argv.end(), {"python3", "-c",
                                         "import socket, time\ns = socket.socket()\ns.bind(('127.0.0.1', 3340))\n"
                                         "print('bound', flush=True)\ntime.sleep(120)\n"});
  holder.pipe_stdout = true;
  ChildProcess bound = ChildProcess::spawn(holder);
  UniqueFd bound_out = bound.take_stdout();
  // Waits until the port is really taken; without this the host could bind it first. The script
  // flushes its output because Python buffers what it writes to a pipe.
  ASSERT_EQ(testing_host::read_exactly(bound_out.get(), 6), "bound\n");
  auto host = start_host({{"QUILLBARROW_SSH", "/bin/false"}});
  host->send({{"type", "start"}, {"host", "h"}});
  // The first reply is already the error, with no "connecting" before it: the relay comes first,
  // and the ssh command is not reached.
  auto reply = host->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["state"], "error");
  std::string error = (*reply)["error"];
  // rfind() from position 0 tests for a prefix. The system's reason follows it and is left open.
  EXPECT_EQ(error.rfind("couldn't start the local relay on 127.0.0.1:3340: ", 0), 0u) << error;
  EXPECT_EQ(host->next(300ms), std::nullopt);
  EXPECT_EQ(host->finish().status, 0);
  // The holder would otherwise sleep on for up to two minutes inside the namespace.
  bound.kill();
  bound.wait();
}

}  // namespace
}  // namespace qb::browser_link
