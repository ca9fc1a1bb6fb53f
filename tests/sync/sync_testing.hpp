// Devices for the sync tests: a data folder of its own per device (relays off, a fixed port), the
// pairing fixture that records two devices in each other's device map and sync_peers as pairing
// does, `qb` run in the foreground or in the background (`qb serve` with calls to its API), and
// the synced tables read with sqlite3.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/replica/devices.hpp"
#include "core/store/store.hpp"
#include "crdt/replica.hpp"
#include "p2p/endpoint_addr.hpp"
#include "platform/net/http_client.hpp"
#include "sync/device_key.hpp"
#include "testing/async_errors.hpp"
#include "testing/poll.hpp"
#include "testing/testing.hpp"

extern char** environ;

// Assertions that end a coroutine test body (gtest's ASSERT_* use a plain return).
#define CO_ASSERT_EQ_SIZE(v, n)                                                  \
  if ((v).size() != (n)) {                                                       \
    ADD_FAILURE() << #v " holds " << (v).size() << " items, not " << (n);        \
    co_return;                                                                   \
  }

namespace qb::sync::testing {

namespace fs = std::filesystem;
using qb::testing::ProcessOptions;
using qb::testing::ProcessResult;
using qb::testing::TempDir;

// A UDP port on 127.0.0.1 that is free right now.
// A UDP port free on the loopback now, for a device's listener to bind later in its own process.
// Drawn at random below the kernel's range for sockets bound to port 0: a port from that range,
// let go here, may be handed to any other test's socket before the listener binds it, and a
// listener whose saved port is taken binds another one and is not where the test looks.
inline uint16_t free_udp_port() {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> below(10000, std::max(ephemeral_low, 10001) - 1);
  boost::asio::io_context io;
  for (;;) {
    boost::asio::ip::udp::socket s(io);
    s.open(boost::asio::ip::udp::v4());
    boost::system::error_code taken;
    const auto port = static_cast<uint16_t>(below(pick));
    s.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port), taken);
    if (!taken) return port;
  }
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The nine synced tables.
inline const std::vector<std::string>& synced_tables() {
  static const std::vector<std::string> t = {"goals",    "tasks",         "task_deps", "criteria", "attempts",
                                             "patterns", "goal_patterns", "episodes",  "test_runs"};
  return t;
}

class Device {
 public:
  // A data folder named `name` with relays off (or the given [sync] lines) and a port of its own.
  explicit Device(std::string name, std::string sync_config = "relay = false\n") : name_(std::move(name)) {
    port_ = free_udp_port();
    qb::testing::write_file(home_.path() / "config.toml",
                            "[sync]\ndevice_name = \"" + name_ + "\"\n" + sync_config);
    qb::testing::write_file(home_.path() / "sync" / "port", std::to_string(port_));
    id_ = load_device_key_in(home_.path()).public_key().to_string();
    core::store::Store::open(db_path());  // the schema, as `qb` makes it
  }

  const fs::path& home() const { return home_.path(); }
  const std::string& name() const { return name_; }
  const std::string& id() const { return id_; }
  uint16_t port() const { return port_; }
  fs::path db_path() const { return home_.path() / "quillbarrow.db"; }
  fs::path replica_path() const { return home_.path() / "sync" / "replica.automerge"; }
  // Where this device listens, as pairing records it.
  std::string addr_json() const {
    return "{\"id\":\"" + id_ + "\",\"addrs\":[{\"Ip\":\"127.0.0.1:" + std::to_string(port_) + "\"}]}";
  }

  ProcessResult qb(const std::vector<std::string>& args, ProcessOptions options = {}) const {
    options.env.emplace("QUILLBARROW_RELAY_TOKEN", std::nullopt);
    options.env.emplace("HOME", (home_.path() / "user").string());
    options.env.emplace("QUILLBARROW_HOME", home_.path().string());
    if (!options.cwd) options.cwd = home_.path();
    return qb::testing::run_process(command(args), options);
  }

  // What runs this device's `qb` (e.g. "ip netns exec NAME"); nothing by default.
  std::vector<std::string> launcher;

  // `qb` with `args`; under valgrind when QB_SYNC_VALGRIND is set (for chasing memory faults).
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = launcher;
    if (std::getenv("QB_SYNC_VALGRIND")) argv.insert(argv.end(), {"valgrind", "-q", "--num-callers=40"});
    argv.push_back(qb::testing::qb_path().string());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // One row per line, columns split by "|". Waits for a writer of the device's own as its store
  // does, rather than failing at once with "database is locked".
  std::string sql(const std::string& query) const {
    auto r = qb::testing::run_process({"sqlite3", "-cmd", ".timeout 10000", db_path().string(), query});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Every synced table's synced columns, row by row in key order, as sqlite3 prints them.
  std::string tables() const {
    std::string out;
    for (const auto& t : synced_tables()) {
      std::string cols;
      for (const auto& c : split_lines(sql("SELECT name FROM pragma_table_info('" + t + "')"))) {
        bool local = (t == "attempts" && c == "id") || (t == "patterns" && c == "seq") || (t == "episodes" && c == "id") ||
                     (t == "test_runs" && c == "episode_id");
        if (!local) cols += (cols.empty() ? "" : ", ") + c;
      }
      out += "[" + t + "]\n" + sql("SELECT " + cols + " FROM " + t + " ORDER BY " + cols);
    }
    return out;
  }

  core::store::Store store() const { return core::store::Store::open(db_path()); }

  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl - at));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
  }

 private:
  TempDir home_;
  std::string name_;
  std::string id_;
  uint16_t port_ = 0;
};

// What pairing records on one side: both devices in the device map, the other in sync_peers
// (with its address, or its id alone).
inline void record_pairing(const Device& self, const Device& other, bool knows_address) {
  crdt::Replica replica = crdt::open_replica(self.replica_path());
  core::replica::add_device(replica, self.id(), self.name(), now());
  core::replica::add_device(replica, other.id(), other.name(), now());
  crdt::save_replica(replica);
  self.store().upsert_sync_peer(other.id(),
                                knows_address ? other.addr_json() : "{\"id\":\"" + other.id() + "\",\"addrs\":[]}");
}

// Pairs two devices as the pairing commands will; with relays off only a side that holds the
// other's address can dial it.
inline void pair(const Device& a, const Device& b, bool a_knows_b = true, bool b_knows_a = true) {
  record_pairing(a, b, a_knows_b);
  record_pairing(b, a, b_knows_a);
}

// Revokes `other` in `self`'s device map (the replica only).
inline void revoke(const Device& self, const Device& other) {
  crdt::Replica replica = crdt::open_replica(self.replica_path());
  core::replica::revoke_device(replica, other.id(), now());
  crdt::save_replica(replica);
}

// A goal with `tasks` tasks, each with two criteria and a dependency on the one before.
inline std::string add_goal(const Device& d, const std::string& title, int tasks = 3) {
  auto store = d.store();
  auto goal = store.add_goal(title, "made on " + d.name(), {});
  std::vector<core::store::NewTask> plan;
  for (int i = 0; i < tasks; ++i) {
    core::store::NewTask t;
    t.key = "t" + std::to_string(i);
    t.title = title + " step " + std::to_string(i);
    t.criteria = {"first check of " + t.key, "second check of " + t.key};
    if (i > 0) t.depends_on = {"t" + std::to_string(i - 1)};
    plan.push_back(t);
  }
  store.insert_plan(goal.id, plan);
  return goal.id;
}

// `qb` with arguments in the background, its output going to files; stopped on destruction.
class Background {
 public:
  // `qb` of device `d`.
  Background(const Device& d, std::vector<std::string> args, std::map<std::string, std::string> env = {})
      : Background(d.command(args), with_home(d, env)) {}

  // Any program, with its environment changed by `env`.
  Background(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars.erase("QUILLBARROW_RELAY_TOKEN");
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
    out_path_ = out_dir_.path() / "out";
    err_path_ = out_dir_.path() / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> cargv, cenv;
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    for (auto& s : env_text) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start qb");
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read(out_path_); }
  std::string err() const { return read(err_path_); }

  // Waits until standard output holds `text`; false after `limit` or when the program ended.
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    bool found = false;
    // The answer is what was found.
    (void)qb::testing::poll_until(
        [&] {
          found = contains(out(), text);
          if (!found && ended()) found = contains(out(), text);
          return found || ended();
        },
        limit, std::chrono::milliseconds(20));
    return found;
  }

  // Sends `signal`, waits for the end (SIGKILL after `limit`) and gives the exit status.
  int stop(int signal = SIGINT, std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, signal);
    if (!qb::testing::poll_until([&] { return ended(); }, limit)) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
      status_ = 137;
    }
    return status_;
  }

  // Whether the program has ended (reaping it).
  bool ended() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  // The most memory the process has held (VmHWM), in KiB.
  long peak_kib() const { return status_field("VmHWM:"); }
  long resident_kib() const { return status_field("VmRSS:"); }

 private:
  static std::map<std::string, std::string> with_home(const Device& d, std::map<std::string, std::string> env) {
    env.emplace("QUILLBARROW_HOME", d.home().string());
    env.emplace("HOME", (d.home() / "user").string());
    return env;
  }
  long status_field(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TempDir out_dir_;
  fs::path out_path_, err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// `qb serve --port 0` of a device in the background, with the token of the page it serves.
class ServeProcess {
 public:
  explicit ServeProcess(const Device& d, std::vector<std::string> extra = {}) {
    qb::testing::write_file(d.home() / "dist" / "index.html", R"(<meta name="qb-token" content="">)");
    std::vector<std::string> args = {"serve", "--port", "0", "--static", (d.home() / "dist").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Background>(d, args);
    const std::string serving = "Serving on http://127.0.0.1:";
    if (!process_->wait_for(serving) || !process_->wait_for("\n")) {
      ADD_FAILURE() << "qb serve printed: " << process_->out() << process_->err();
      return;
    }
    const std::string out = process_->out();
    port_ = out.substr(out.find(serving) + serving.size());
    port_ = port_.substr(0, port_.find('\n'));
    const std::string page = http_.get(base() + "/").body;
    const std::string marker = "content=\"";
    token_ = page.substr(page.find(marker) + marker.size(), 32);
  }

  std::string base() const { return "http://127.0.0.1:" + port_; }
  Background& process() { return *process_; }

  // The reply body of POST /api/{name}, as the server wrote it.
  std::string call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) const {
    auto r = http_.post(base() + "/api/" + name, {{"x-qb-token", token_}, {"Content-Type", "application/json"}},
                        args.dump());
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    return r.body;
  }
  // The value of a successful reply (failing the test on any other).
  nlohmann::json value(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) const {
    const std::string body = call(name, args);
    nlohmann::json reply = nlohmann::json::parse(body);
    EXPECT_EQ(reply["ok"], true) << name << ": " << body;
    // Compact, keys in ascending order all the way down: what the server wrote is the value's
    // own dump (nlohmann's objects keep their keys sorted).
    EXPECT_EQ(body, reply.dump()) << name;
    return reply["value"];
  }

 private:
  qb::HttpClient http_{qb::HttpClientOptions{std::chrono::seconds(5), std::chrono::seconds(150)}};
  std::unique_ptr<Background> process_;
  std::string port_, token_;
};

using qb::testing::awaited_error_of;

}  // namespace qb::sync::testing

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace qb::sync::testing {

// An I/O loop run by the test's thread and a pool for blocking work, as the program has them.
struct Loop {
  boost::asio::io_context io;
  // Work done on the pool keeps a hold on `io` until its frame on the pool thread ends, which can
  // be after the awaiting body has finished and run() returned. Were that hold the loop's last, its
  // release would stop `io` for good (between two runs, say); this one keeps it running.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{io.get_executor()};
  boost::asio::thread_pool pool{2};
  ~Loop() { pool.join(); }
  boost::asio::any_io_executor ex() { return io.get_executor(); }
  boost::asio::any_io_executor work() { return pool.get_executor(); }

  // Runs `body` to its end; fails the test past `limit`. Its exception is rethrown.
  void run(std::function<boost::asio::awaitable<void>()> body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(50));
    io.restart();
    if (!done) {
      ADD_FAILURE() << "test body did not finish in time";
      return;
    }
    if (error) std::rethrow_exception(error);
  }
};

using qb::testing::awaited_error_of;

}  // namespace qb::sync::testing
