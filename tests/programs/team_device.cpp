// One team device for the scenario tests: a data folder, its team context and an endpoint that
// serves the team protocol, driven by one command per line on standard input. Each answer is
// printed as lines ending with a line holding ".". Relays come from the [sync] settings given in
// TEAM_DEVICE_RELAY_URL, TEAM_DEVICE_RELAY_TOKEN and TEAM_DEVICE_RELAY_CA.
//
//   qb_test_team_device DATA_DIR
// Commands: id | addr | create NAME MEMBER | invite TEAM | join LINK NAME | sync TEAM |
// remove TEAM MEMBER | learn TEXT | learnings | add FOLDER ID | collections | fetch HASH |
// pull COLLECTION DEST | rss (peak KiB) | file TEAM
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "library/catalogue.hpp"
#include "library/indexing.hpp"
#include "library/read_out.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "memory/ledger/ledger.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "sync/relay_settings.hpp"
#include "team/connect.hpp"
#include "team/invite.hpp"
#include "team/join.hpp"
#include "team/library_exchange.hpp"
#include "team/membership.hpp"
#include "team/serve_connection.hpp"
#include "team/store.hpp"
#include "team/team_sync.hpp"
#include "team/teammate_fetch.hpp"

namespace asio = boost::asio;
using namespace qb;

namespace {

// Runs a coroutine on `io` and blocks the caller until it ends, handing back its result or
// rethrowing its exception through the promise. Call it only from a thread that is not running
// `io`: `get()` would otherwise block the loop that has to finish `op`. The handler refers to
// `done` on this stack frame, which `get()` keeps in place until a result is set.
template <typename T>
  requires(!std::is_void_v<T>)
T wait_on(asio::io_context& io, asio::awaitable<T> op) {
  std::promise<T> done;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T r) {
    if (e) done.set_exception(e);
    else done.set_value(std::move(r));
  });
  return done.get_future().get();
}

// A void coroutine completes with an exception pointer alone, so its handler takes one parameter
// and the template above excludes void.
void wait_on(asio::io_context& io, asio::awaitable<void> op) {
  std::promise<void> done;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    if (e) done.set_exception(e);
    else done.set_value();
  });
  done.get_future().get();
}

// An unset or empty URL turns relaying off and returns at once, so the token and CA variables
// count only beside a URL.
core::SyncConfig relay_settings() {
  core::SyncConfig sync;
  const char* url = std::getenv("TEAM_DEVICE_RELAY_URL");
  if (!url || !*url) {
    sync.relay = false;
    return sync;
  }
  sync.relay_urls = {url};
  if (const char* token = std::getenv("TEAM_DEVICE_RELAY_TOKEN")) sync.relay_token = std::string(token);
  if (const char* ca = std::getenv("TEAM_DEVICE_RELAY_CA")) sync.relay_ca_file = std::filesystem::path(ca);
  return sync;
}

// The outcome pairs a member with either an error text or a report, giving `ann error timed out`
// or `ann ok entries 3 received 2 sent 1 collections 0`. A library error is appended to an `ok`
// line, as the report itself still arrived.
std::string outcome_line(const team::MemberOutcome& outcome) {
  if (const auto* error = std::get_if<std::string>(&outcome.second)) return outcome.first + " error " + *error;
  const auto& r = std::get<team::TeamSyncReport>(outcome.second);
  std::string line = outcome.first + " ok entries " + std::to_string(r.entries) + " received " +
                     std::to_string(r.received) + " sent " + std::to_string(r.sent) + " collections " +
                     std::to_string(r.collections);
  if (r.library_error) line += " library_error " + *r.library_error;
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qb_test_team_device DATA_DIR\n");
    return 2;
  }
  const std::filesystem::path data = argv[1];
  auto teams = team::open_teams(data, data / "ledger.db");
  teams->library_home = data / "library";

  asio::io_context io;
  // Keeps `io.run()` from returning while nothing is queued; the thread below starts before any
  // work has been posted.
  auto guard = asio::make_work_guard(io);
  asio::thread_pool pool(2);
  std::thread thread([&] { io.run(); });

  const core::SyncConfig sync = relay_settings();
  p2p::EndpointConfig cfg =
      sync::build_endpoint(sync::relay_map(sync), sync, sync::relay_ca_roots(sync), teams->key);
  // Port 0 lets the system pick a free port, so several devices can run on one machine.
  cfg.bind_addr_v4 = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  p2p::Endpoint endpoint = p2p::Endpoint::bind(io.get_executor(), cfg);
  auto ex = pool.get_executor();
  // `serve_limits` is called once, when this handler is built, so the connections accepted later
  // are all served under that one result.
  p2p::Router router = p2p::Router::builder(endpoint)
                           .accept(std::string(team::kTeamAlpn),
                                   [teams, ex, limits = team::serve_limits(io.get_executor())](
                                       p2p::Connection conn) { return team::serve_connection(teams, conn, ex, limits); })
                           .spawn();
  if (!sync.relay_urls.empty()) wait_on(io, endpoint.online());
  // What the library reads through teammates goes over this endpoint.
  auto fetchers = team::teammate_fetchers(teams, endpoint, io.get_executor());
  library::set_teammate_fetcher(std::move(fetchers.one), std::move(fetchers.many));
  // Printed only once the router accepts and the fetchers are set, so a driver that waits for this
  // block can send commands straight away. The flush matters because output to a pipe is buffered.
  std::cout << "ready\n.\n" << std::flush;

  // Commands run one at a time on this thread, while `io` keeps serving teammates on its own. End
  // of input leaves the loop and starts the shutdown.
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string rest;
    // `rest` keeps its inner spaces, so `learn` stores a whole sentence, while `arg` splits it at
    // whitespace: `join LINK ann` gives `LINK` for `arg(0)` and `ann` for `arg(1)`.
    std::getline(in >> std::ws, rest);
    auto arg = [&](size_t i) {
      std::istringstream words(rest);
      std::string word;
      for (size_t k = 0; k <= i; ++k) words >> word;
      return word;
    };
    // The answer is gathered here and printed after the command, so the closing dot follows on
    // success and on failure alike.
    std::ostringstream out;
    try {
      if (command == "id") {
        out << teams->id << "\n";
      } else if (command == "create") {
        out << team::create_team(*teams, arg(0), arg(1)).id << "\n";
      } else if (command == "invite") {
        out << team::invite_link(team::make_invite(*teams, arg(0), team::Role::member, endpoint.addr())) << "\n";
      } else if (command == "join") {
        const auto report =
            wait_on(io, team::join_team(teams, endpoint, ex, team::parse_invite_link(arg(0)), arg(1)));
        out << "joined through " << report.peer << "\n";
      } else if (command == "sync") {
        // A member that could not be synced shows up in its own line; only an exception turns into
        // the command's `error` line.
        for (const auto& outcome : wait_on(io, team::sync_team(teams, endpoint, ex, arg(0))))
          out << outcome_line(outcome) << "\n";
      } else if (command == "remove") {
        team::remove_member(*teams, arg(0), arg(1));
        out << "removed\n";
      } else if (command == "learn") {
        auto ledger = memory::ledger::open_ledger(teams->ledger_file);
        auto e = memory::new_episode("device", memory::Space::team, memory::Kind::worked, std::nullopt, rest);
        memory::learnlog::insert_episode(ledger, e, false, std::nullopt);
        out << e.uuid << "\n";
      } else if (command == "learnings") {
        auto ledger = memory::ledger::open_ledger(teams->ledger_file);
        std::vector<std::string> texts;
        for (const auto& e : memory::ledger::episodes_in_space(ledger, memory::Space::team))
          texts.push_back(e.author + ": " + e.text);
        // Sorted so that the answer does not depend on the order in which the ledger returns
        // episodes.
        std::sort(texts.begin(), texts.end());
        for (const auto& t : texts) out << t << "\n";
      } else if (command == "add") {
        auto lib = team::open_team_library(*teams);
        const auto r = library::add_folder(lib, arg(0), arg(1), std::nullopt, std::nullopt);
        out << r.collection << " " << r.files << "\n";
      } else if (command == "collections") {
        auto lib = team::open_team_library(*teams);
        for (const auto& m : library::all_manifests(lib)) out << m.collection << " " << m.author << " " << m.files.size() << "\n";
      } else if (command == "fetch") {
        const std::string bytes = wait_on(io, team::fetch_from_teammates(teams, endpoint, arg(0)));
        // Size and hash stand in for the content, whose raw bytes could break the line-based
        // answer.
        out << "bytes " << bytes.size() << " " << sha256_hex(bytes) << "\n";
      } else if (command == "pull") {
        auto lib = team::open_team_library(*teams);
        const auto r = library::pull_to_folder(lib, arg(0), arg(1), std::nullopt);
        out << "written " << r.written << " bytes " << r.bytes_downloaded << "\n";
      } else if (command == "rss") {
        // The peak of this program's own memory: getrusage's maximum also counts the memory of
        // the process that started it, as it stood before the exec.
        std::ifstream status("/proc/self/status");
        // `substr(6)` drops `VmHWM:`, and `stol` skips the blanks and stops at the unit: `VmHWM:
        // 5120 kB` gives 5120.
        for (std::string field; std::getline(status, field);)
          if (field.rfind("VmHWM:", 0) == 0) out << std::stol(field.substr(6)) << "\n";  // KiB
      } else if (command == "file") {
        out << read_file(team::team_file_path(*teams, arg(0)));
        // The file may lack a final newline, and the closing dot must stand on a line of its own.
        out << "\n";
      } else {
        out << "error unknown command\n";
      }
    } catch (const std::exception& e) {
      // A failed command ends only itself. Lines already written to `out` stay ahead of the error
      // line.
      out << "error " << chain_text(e) << "\n";
    }
    std::cout << out.str() << ".\n" << std::flush;
  }
  // The shutdown coroutine needs `io` still running, so it comes before the guard is released and
  // the loop stopped. The thread must be joined before `main` returns, since destroying a joinable
  // `std::thread` terminates the program.
  wait_on(io, router.shutdown());
  guard.reset();
  io.stop();
  thread.join();
  pool.join();
  return 0;
}
