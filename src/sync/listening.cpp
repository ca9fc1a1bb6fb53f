#include "sync/listening.hpp"

#include <chrono>
#include <thread>

#include "platform/json/json.hpp"

namespace qb::sync {

namespace fs = std::filesystem;

namespace {

fs::path lock_path(const fs::path& sync_folder) { return sync_folder / "listening.lock"; }
fs::path addr_path(const fs::path& sync_folder) { return sync_folder / "listening.json"; }

}  // namespace

void ListeningMark::update(const p2p::EndpointAddr& addr) const {
  write_file_atomic(file_, p2p::endpoint_addr_text(addr));
}

std::optional<ListeningMark> publish_listener(const fs::path& sync_folder, const p2p::EndpointAddr& addr) {
  // A reader holds the lock for a moment while it looks; a publisher holds it for good.
  std::optional<LockFile> lock;
  for (int tries = 0; tries < 10 && !lock; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock = LockFile::try_lock(lock_path(sync_folder));
  }
  if (!lock) return std::nullopt;
  ListeningMark mark(std::move(*lock), addr_path(sync_folder));
  mark.update(addr);
  return mark;
}

std::optional<p2p::EndpointAddr> running_listener(const fs::path& data_dir) {
  const fs::path folder = data_dir / "sync";
  try {
    if (!fs::exists(lock_path(folder))) return std::nullopt;
    // The lock taken here means its publisher is gone, and what it wrote no longer counts.
    if (LockFile::try_lock(lock_path(folder))) return std::nullopt;
    const std::optional<std::string> text = read_file_if_exists(addr_path(folder));
    if (!text) return std::nullopt;
    return p2p::endpoint_addr_from_json(parse_json_strict(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qb::sync
