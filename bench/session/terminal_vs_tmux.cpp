// Terminal sessions against tmux 3.3a, same run, the sides taking turns run by run (key by key):
//  - throughput: `cat` of 64 MiB of coloured text in a session until its exit note, against the
//    same `cat` in a detached tmux session (signalled with `wait-for`);
//  - round trip: one key written to a session running `cat` until its echo comes back as a `pty`
//    event, against tmux control mode (`send-keys` until `%output`), 1,000 keys each.
// A bare forkpty reader gives the floor of both. tmux runs with its defaults (no config file)
// and a server started before timing. Figures: medians with the min-max spread (throughput)
// or the 10th-90th percentiles (round trip), printed as counters.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/child_process.hpp"
#include "session/live/login_shell.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/lifecycle.hpp"
#include "session/runtime/loader.hpp"
#include "support/processes.hpp"
#include "support/terminal_text.hpp"
#include "support/turns.hpp"
#include "testing/testing.hpp"

namespace {
namespace fs = std::filesystem;
namespace rt = qb::session::runtime;
namespace live = qb::session::live;
using Clock = std::chrono::steady_clock;

constexpr size_t kTotal = 64u << 20;
constexpr int kRuns = 5;
constexpr int kKeys = 1000;
// A socket name of its own gives the benchmarks a tmux server apart from the user's, so
// kill-server ends no other sessions.
const std::string kSocket = "qbbench";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Picks from a sorted copy, at index p * (n - 1) rounded: five runs at 0.5 give 2.5, cut to 2, the
// middle one; 1,000 keys at 0.9 give 899.6, cut to 899. `v` must hold at least one value.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// Events of one runtime: exits and pty chunks, waited for.
struct Watch {
  std::mutex mutex;
  std::condition_variable cv;
  // Ids are kept, not just signalled, so an exit that comes before anyone waits for it is still
  // found.
  std::vector<std::string> exited;
  uint64_t chunks = 0;
  // The handler captures `this`, so the Watch must outlive the manager it is given to; both
  // benchmarks declare it first.
  live::EventSink sink() {
    return [this](const qb::session::SessionEvent& e) {
      std::lock_guard lock(mutex);
      if (auto* s = std::get_if<qb::session::event::StatusChanged>(&e); s && s->status == qb::session::Status::exited) {
        exited.push_back(s->id);
      } else if (std::holds_alternative<qb::session::event::Pty>(e)) {
        ++chunks;
      } else {
        return;
      }
      cv.notify_all();
    };
  }
};

// Registers `command` under a fresh id, then creates a session by that id. The counter is static,
// so ids do not repeat between the two benchmarks of one process.
qb::session::SessionInfo open_command(const live::SessionManager& manager, const fs::path& folder, const std::string& command) {
  static int n = 0;
  const std::string id = "bench-" + std::to_string(++n);
  {
    auto lock = live::lock_registry(manager);
    manager->registry.settings.custom_commands.push_back({id, "bench", command, std::nullopt});
  }
  rt::CreateArgs args;
  args.folder = folder.string();
  args.custom_command = id;
  return rt::create_session(manager, args);
}

double ours_cat(const live::SessionManager& manager, Watch& watch, const fs::path& folder, const fs::path& file) {
  auto t0 = Clock::now();
  // `exec` puts cat in the shell's place, so the session's exit is cat's own. Creating the session
  // is timed, as new-session and forkpty are on the other sides.
  qb::session::SessionInfo info = open_command(manager, folder, "exec cat " + file.string());
  std::unique_lock lock(watch.mutex);
  watch.cv.wait(lock, [&] { return std::find(watch.exited.begin(), watch.exited.end(), info.id) != watch.exited.end(); });
  return seconds(Clock::now() - t0);
}

double tmux_cat(const fs::path& file, int run) {
  // A channel for each run (done0 to done4) keeps one run's signal from releasing another's wait.
  // tmux remembers a signal sent while no one waits, so a cat that ends before the wait-for below
  // does not hang it.
  const std::string signal = "done" + std::to_string(run);
  auto t0 = Clock::now();
  qb::bench::run_quiet({"tmux", "-L", kSocket, "new-session", "-d", "-x", "100", "-y", "30",
                        "cat " + file.string() + "; tmux -L " + kSocket + " wait-for -S " + signal});
  qb::bench::run_quiet({"tmux", "-L", kSocket, "wait-for", signal});
  return seconds(Clock::now() - t0);
}

double floor_cat(const fs::path& file) {
  auto t0 = Clock::now();
  int master = -1;
  winsize size{30, 100, 0, 0};
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::array<char, 16384> buffer;
  // On Linux this read fails with EIO once the child's side is closed, so the end shows as -1
  // rather than 0; both stop the loop.
  while (::read(master, buffer.data(), buffer.size()) > 0) {
  }
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return seconds(Clock::now() - t0);
}

void BM_CatThroughput(benchmark::State& state) {
  qb::testing::TempDir temp;
  const fs::path file = temp / "coloured.txt";
  // The stream is a temporary, closed at the end of this statement, so its buffer is written out
  // before a run reads the file.
  std::ofstream(file, std::ios::binary) << qb::bench::coloured_text(kTotal);
  ::setenv("SHELL", "/bin/sh", 1);
  (void)live::login_path();  // computed once per process, before timing
  Watch watch;
  fs::create_directories(temp / "data");
  live::SessionManager manager = rt::load_sessions(temp / "data", watch.sink());
  // Without this idle session the server would, by tmux's default, exit with each cat session, and
  // the next run would pay for starting it again.
  qb::bench::run_quiet({"tmux", "-L", kSocket, "-f", "/dev/null", "new-session", "-d", "-s", "keep"});
  std::vector<double> ours, tmux, floor;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      qb::bench::in_turn(static_cast<size_t>(run),
                         {[&] { ours.push_back(ours_cat(manager, watch, temp.path(), file)); },
                          [&] { tmux.push_back(tmux_cat(file, run)); }, [&] { floor.push_back(floor_cat(file)); }});
    }
  }
  qb::bench::run_quiet({"tmux", "-L", kSocket, "kill-server"});
  live::shutdown_sessions(manager);
  auto mbps = [](double s) { return static_cast<double>(kTotal) / 1e6 / s; };
  auto report = [&](const std::string& name, const std::vector<double>& v) {
    state.counters[name + "_MBps"] = mbps(percentile(v, 0.5));
    // Time and throughput run opposite ways, so the slowest run gives the min. 64 MiB in 0.5 s is
    // about 134 MB/s.
    state.counters[name + "_MBps_min"] = mbps(*std::max_element(v.begin(), v.end()));
    state.counters[name + "_MBps_max"] = mbps(*std::min_element(v.begin(), v.end()));
  };
  report("ours", ours);
  report("tmux", tmux);
  report("forkpty", floor);
  // tmux's time over ours: 2 means ours took half as long.
  state.counters["x_tmux"] = percentile(tmux, 0.5) / percentile(ours, 0.5);
}

// Reads lines of tmux's control mode.
class ControlClient {
 public:
  ControlClient()
      : child_(qb::ChildProcess::spawn([] {
          qb::SpawnOptions o;
          o.argv = {"tmux", "-L", kSocket, "-C", "attach", "-t", "rt"};
          o.pipe_stdin = true;
          o.pipe_stdout = true;
          o.discard_stderr = true;
          return o;
        }())) {
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
  }
  ~ControlClient() {
    // Closing stdin first lets the control client end by itself. Exceptions from the two calls
    // below are swallowed, since one leaving a destructor would terminate the program.
    in_.reset();
    try {
      child_.kill();
      child_.wait();
    } catch (...) {
    }
  }
  void send(const std::string& line) { (void)!::write(in_.get(), line.data(), line.size()); }
  // Waits for a line starting with `prefix`; false at end of output.
  bool wait_for(std::string_view prefix) {
    // Lines already held are searched before more is read, and each is dropped once looked at.
    // With "%begin", "%output x" and an unfinished "%end" held, a wait for "%output" drops the
    // first two and leaves "%end" for the next call.
    for (;;) {
      size_t end;
      while ((end = pending_.find('\n')) != std::string::npos) {
        bool hit = std::string_view(pending_).substr(0, end).starts_with(prefix);
        pending_.erase(0, end + 1);
        if (hit) return true;
      }
      char buffer[4096];
      ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  void drain(std::chrono::milliseconds quiet) {
    pollfd p{out_.get(), POLLIN, 0};
    char buffer[4096];
    // The wait starts afresh after each read, so this ends after `quiet` ms without output, not
    // `quiet` ms in total.
    while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
      if (::read(out_.get(), buffer, sizeof buffer) <= 0) break;
    }
    // Held lines go too, so a stale %output cannot answer the next wait_for.
    pending_.clear();
  }

 private:
  qb::ChildProcess child_;
  qb::UniqueFd in_, out_;
  std::string pending_;
};

void BM_KeyRoundTrip(benchmark::State& state) {
  qb::testing::TempDir temp;
  ::setenv("SHELL", "/bin/sh", 1);
  (void)live::login_path();
  Watch watch;
  fs::create_directories(temp / "data");
  live::SessionManager manager = rt::load_sessions(temp / "data", watch.sink());
  qb::session::SessionInfo info = open_command(manager, temp.path(), "exec cat");
  qb::bench::run_quiet({"tmux", "-L", kSocket, "-f", "/dev/null", "new-session", "-d", "-s", "rt", "-x", "100",
                        "-y", "30", "exec cat"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  int master = -1;
  winsize size{30, 100, 0, 0};
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<double> ours, tmux, floor;
  for (auto _ : state) {
    ControlClient control;
    control.drain(std::chrono::milliseconds(300));
    for (int key = 0; key < kKeys; ++key) {
      auto ours_key = [&] {
        auto t0 = Clock::now();
        uint64_t before;
        {
          std::lock_guard lock(watch.mutex);
          // Taken before the key is written: from 7, the echo makes it 8 and the wait ends. Taken
          // afterwards, it could already include the echo, and the wait would have nothing to
          // come. The lock is released before the write because the sink needs it to count.
          before = watch.chunks;
        }
        rt::write_to_terminal(manager, info.id, "x");
        std::unique_lock lock(watch.mutex);
        watch.cv.wait(lock, [&] { return watch.chunks > before; });
        ours.push_back(seconds(Clock::now() - t0) * 1e6);
      };
      auto tmux_key = [&] {
        auto t0 = Clock::now();
        control.send("send-keys -t rt x\n");
        control.wait_for("%output");
        tmux.push_back(seconds(Clock::now() - t0) * 1e6);
      };
      // The pty's line discipline echoes the key; cat itself gets nothing until the line ends.
      auto floor_key = [&] {
        auto t0 = Clock::now();
        char c = 'x', back[64];
        (void)!::write(master, &c, 1);
        (void)!::read(master, back, sizeof back);
        floor.push_back(seconds(Clock::now() - t0) * 1e6);
      };
      qb::bench::in_turn(static_cast<size_t>(key), {ours_key, tmux_key, floor_key});
      // True at keys 499 and 999. Enter ends the line being typed and hands it to cat.
      if (key % 500 == 499) {  // stay clear of the terminal's line limit
        rt::write_to_terminal(manager, info.id, "\r");
        control.send("send-keys -t rt Enter\n");
        char c = '\r', back[256];
        (void)!::write(master, &c, 1);
        // cat now writes the whole line back. The pause lets that be counted before the next key
        // takes `before`; arriving later, it could end that key's wait early.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)!::read(master, back, sizeof back);
        // Clears away the %output lines that Enter caused, which the next key's wait would
        // otherwise match.
        control.drain(std::chrono::milliseconds(100));
      }
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  qb::bench::run_quiet({"tmux", "-L", kSocket, "kill-server"});
  live::shutdown_sessions(manager);
  for (const auto& [name, v] : {std::pair<std::string, const std::vector<double>&>{"ours", ours},
                                {"tmux", tmux},
                                {"forkpty", floor}}) {
    state.counters[name + "_us"] = percentile(v, 0.5);
    state.counters[name + "_us_p10"] = percentile(v, 0.1);
    state.counters[name + "_us_p90"] = percentile(v, 0.9);
  }
  // Ours over tmux, the other way round from x_tmux: 0.5 means a key takes ours half the time.
  state.counters["of_tmux"] = percentile(ours, 0.5) / percentile(tmux, 0.5);
}

}  // namespace

// One iteration each: the repeats are loops inside, and the medians come from their own samples.
BENCHMARK(BM_CatThroughput)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_KeyRoundTrip)->Iterations(1)->Unit(benchmark::kSecond);
// main(): in file_search_vs_rg.cpp, the one of bench_session.
