// `qb serve`: the local HTTP API on 127.0.0.1. POST /api/{name} runs a core command (or a sync
// command) for callers that show the per-process access token and a loopback Host; every other
// path serves the built web UI from --static, with the token written into its index.html.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "core/llm/llm.hpp"

namespace qb::cli {

struct ServeState;

class ApiServer {
 public:
  // Opens the store at `store_path` once (its errors are returned as they are), makes a fresh
  // access token from the system's secure random source and binds 127.0.0.1:`port` (0: any
  // free port); a bind failure carries the context "binding 127.0.0.1".
  ApiServer(const std::filesystem::path& store_path, core::llm::Llm llm, std::optional<std::filesystem::path> static_dir,
            uint16_t port);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // The port actually bound.
  uint16_t port() const;
  // Accepts connections until stop(); each connection is served on its own thread.
  void serve();
  // Makes serve() return; connections already open finish on their own.
  void stop();

 private:
  std::shared_ptr<ServeState> state_;
  struct Listener;
  // Shared with the connection threads: their sockets belong to its io_context, which must
  // outlive them even when the server object goes first.
  std::shared_ptr<Listener> listener_;
  std::atomic<bool> stopping_{false};
};

// Runs `qb serve`: opens the store and the LLM layer, prints "Serving on http://127.0.0.1:{port}"
// and serves until the process ends.
void run_serve(const Commands::Serve& args);

}  // namespace qb::cli
