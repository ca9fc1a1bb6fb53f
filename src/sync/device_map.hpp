// Which devices the replica's device map holds, kept in memory for as long as the replica file is
// unchanged. It answers the pairing check of every incoming connection, so a stranger costs a
// look at the file's identity and nothing more: no replica load, no lock, no store.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crdt/replica.hpp"
#include "platform/async/signal.hpp"

namespace qb::sync {

// What identifies one content of a file that is only ever replaced whole (rename): its device,
// inode, size and change time; `exists` false for a missing file.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` now. Throws the system error when it cannot be looked at (a missing file
// is not an error).
FileStamp stamp_of(const std::filesystem::path& path);

enum class DeviceStanding { paired, revoked, unknown };

// The ids of a replica's device map, each with whether it is revoked.
using DeviceMap = std::map<std::string, bool>;
// Reads the device map of `replica` (replica work: call it off the I/O thread).
DeviceMap device_map_of(const crdt::Replica& replica);
// Where `id` stands in `map`.
DeviceStanding standing_in(const DeviceMap& map, const std::string& id);

class DeviceMapCache {
 public:
  // `ex` is the executor of every caller (one thread or strand); `pool` runs the loads.
  DeviceMapCache(std::filesystem::path replica_path, boost::asio::any_io_executor ex, boost::asio::any_io_executor pool);

  // Where `id` stands in the device map of the replica file as it is now: paired (present, not
  // revoked), revoked, or unknown. Loads the file only when its stamp differs from the one last
  // seen; callers arriving during a load wait for it. Throws the load's error ("loading {}").
  boost::asio::awaitable<DeviceStanding> standing(const std::string& id);

  // Records `map`, the device map of the file with `stamp` (a replica loaded or saved under the
  // sync lock).
  void remember(DeviceMap map, const FileStamp& stamp);

  // How many times the file was loaded (for tests).
  size_t loads() const;

 private:
  std::filesystem::path path_;
  boost::asio::any_io_executor pool_;
  mutable std::mutex m_;
  std::optional<FileStamp> stamp_;
  DeviceMap revoked_;
  bool loading_ = false;
  size_t loads_ = 0;
  async::Signal loaded_;
};

}  // namespace qb::sync
