// `qb serve`: the local HTTP API on 127.0.0.1 (routes in serve_routes.hpp). The server follows
// the Asio examples: an acceptor coroutine and one coroutine per connection on one I/O thread,
// the store and file work of each request on the blocking pool, and stop by cancellation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "cli/command.hpp"
#include "core/llm/llm.hpp"
#include "platform/error.hpp"

namespace qb::cli::commands {

// Bounds on what clients can hold.
struct ServeLimits {
  // The time a client has to send one request, headers and body (and to take its reply).
  std::chrono::steady_clock::duration request_time = std::chrono::seconds(120);
  // Connections open at once.
  std::size_t max_connections = 256;
};

class ApiServer {
 public:
  // Opens the store at `store_path` once (its errors are thrown as they are), makes a fresh
  // access token and binds 127.0.0.1:`port` (0: any free port). Throws "port {} on 127.0.0.1 is
  // in use: stop what listens there, or choose another port with `--port` (0 = any free port)",
  // or the system's error under "listening on 127.0.0.1:{port}".
  ApiServer(const std::filesystem::path& store_path, core::llm::Llm llm,
            std::optional<std::filesystem::path> static_dir, uint16_t port, ServeLimits limits = {});
  // Stops (if serving) and waits for the work still running.
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Starts this device's sync endpoint on the server's runtime, with a store connection of its
  // own, answers the sync_* commands with it and syncs with every device every 60 s. Returns the
  // start's error (sync then stays off; the API serves on), nothing on success. Before serve().
  std::optional<Error> start_sync(const std::filesystem::path& store_path);

  // The port actually bound.
  uint16_t port() const;
  // Accepts and serves connections until stop(), then returns once every connection has ended
  // (a request whose store work runs finishes it first). A failing connection never ends it.
  void serve();
  // From any thread: cancels the accept and every open connection. Idempotent; before serve(),
  // serve() returns at once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `qb serve`: opens the store and the LLM layer, prints "Serving on http://127.0.0.1:{port}"
// and serves until the process ends.
void run_serve(const Commands::Serve& args);

}  // namespace qb::cli::commands
