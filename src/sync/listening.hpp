// The address of this device's long-running endpoint (`qb team listen`, the desktop app),
// published in the sync folder for the other processes of the same data folder: a command that
// only starts an endpoint for a moment, to make a team invite say, gives out this one, which
// stays reachable after the command has ended. The published address counts only while its
// publisher holds listening.lock beside it, that is while it runs.
#pragma once

#include <filesystem>
#include <optional>

#include "p2p/endpoint_addr.hpp"
#include "platform/fs/files.hpp"

namespace qb::sync {

// Held by the publisher; the address stops counting when it goes.
class ListeningMark {
 public:
  ListeningMark(LockFile lock, std::filesystem::path file) : lock_(std::move(lock)), file_(std::move(file)) {}
  // Replaces the published address (one that grew a relay, say).
  void update(const p2p::EndpointAddr& addr) const;

 private:
  LockFile lock_;
  std::filesystem::path file_;
};

// Takes listening.lock in `sync_folder` and writes `addr` to listening.json there. Nothing when
// another process publishes already (the first one keeps the place); file errors pass through.
std::optional<ListeningMark> publish_listener(const std::filesystem::path& sync_folder, const p2p::EndpointAddr& addr);

// The address published in `data_dir`'s sync folder, while its publisher runs; nothing when no
// process publishes one or the file does not read. Never fails.
std::optional<p2p::EndpointAddr> running_listener(const std::filesystem::path& data_dir);

}  // namespace qb::sync
