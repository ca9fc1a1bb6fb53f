/*
 * Answers where a device stands from a copy of the device map that is tied to the file's stamp. On
 * a mismatch one caller loads the file on the pool while the others wait for the signal, then each
 * starts over with a fresh stamp. The mutex guards the copy, its stamp and the load state, and is
 * not held across a co_await.
 */
#include "sync/device_map.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/replica/devices.hpp"
#include "platform/async/blocking.hpp"
#include "platform/error.hpp"

namespace qb::sync {

DeviceMap device_map_of(const crdt::Replica& replica) {
  DeviceMap out;
  for (const auto& d : core::replica::list_devices(replica)) out.emplace(d.id, d.revoked_at.has_value());
  return out;
}

DeviceStanding standing_in(const DeviceMap& map, const std::string& id) {
  auto it = map.find(id);
  if (it == map.end()) return DeviceStanding::unknown;
  return it->second ? DeviceStanding::revoked : DeviceStanding::paired;
}

FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    throw os_error(errno, path.string());
  }
  // Seconds and nanoseconds in one number: 2 s and 5 ns give 2'000'000'005.
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size,
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

DeviceMapCache::DeviceMapCache(std::filesystem::path replica_path, boost::asio::any_io_executor ex,
                               boost::asio::any_io_executor pool)
    : path_(std::move(replica_path)), pool_(std::move(pool)), loaded_(ex) {}

boost::asio::awaitable<DeviceStanding> DeviceMapCache::standing(const std::string& id) {
  for (;;) {
    FileStamp now = stamp_of(path_);
    bool load = false;
    {
      std::lock_guard lock(m_);
      // stamp_ is empty until a first load or remember(), so even a missing file's default stamp
      // does not match before then.
      if (stamp_ && *stamp_ == now) co_return standing_in(revoked_, id);
      if (!loading_) load = loading_ = true;
    }
    if (!load) {
      // Waiters look again instead of taking a result: after a failed load, one of them becomes
      // the next loader.
      co_await loaded_.wait();
      continue;
    }
    // Also runs when the load throws; otherwise loading_ would stay true and later callers would
    // wait for good. The flag is cleared before the signal, so a woken caller can claim the load.
    struct Done {
      DeviceMapCache* cache;
      ~Done() {
        {
          std::lock_guard lock(cache->m_);
          cache->loading_ = false;
        }
        cache->loaded_.notify();
      }
    } done{this};
    // The stamp is taken before the read: a file replaced in between is read again next time,
    // never remembered under the newer stamp.
    auto [stamp, devices] = co_await async::run_blocking(pool_, [this] {
      FileStamp stamp = stamp_of(path_);
      return std::make_pair(stamp, device_map_of(crdt::open_replica(path_)));
    });
    // Declared after `done`, so it is released first; ~Done locks the same non-recursive mutex.
    std::lock_guard lock(m_);
    stamp_ = stamp;
    revoked_ = std::move(devices);
    ++loads_;
  }
}

void DeviceMapCache::remember(DeviceMap map, const FileStamp& stamp) {
  std::lock_guard lock(m_);
  stamp_ = stamp;
  revoked_ = std::move(map);
}

size_t DeviceMapCache::loads() const {
  std::lock_guard lock(m_);
  return loads_;
}

}  // namespace qb::sync
