// Devices whose sync endpoints run in the test's own process, on one loop, each with a data folder,
// store connection and port of its own. A device is stopped at a chosen moment of a sync by its step
// hook, which throws there as if the process had been killed: it does nothing more of that sync (the
// hook runs between the steps that write, never inside one), and once its task has let go of its
// locks it is started again with nothing of it kept in memory. Replica files are damaged as a disk
// or a person would damage them.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <random>

#include "platform/fs/files.hpp"
#include "sync/sync_all.hpp"
#include "sync/sync_endpoint.hpp"
#include "sync/sync_lock.hpp"
#include "sync/sync_testing.hpp"

namespace qb::sync::testing {

// What a step hook throws to stop its device.
struct Killed : std::exception {
  const char* what() const noexcept override { return "killed"; }
};

class LiveDevice {
 public:
  LiveDevice(Loop& loop, std::string name) : dev(std::move(name)), loop_(loop) { start(); }
  ~LiveDevice() {
    // Stopped by the test body (stop()); a device left running is closed with the loop.
  }

  Device dev;

  Inner& inner() { return endpoint_->inner(); }
  SyncEndpoint& endpoint() { return *endpoint_; }

  // Stops the endpoint, waits until its sync tasks have let go of the sync lock, and starts it
  // again: a process killed and run anew.
  boost::asio::awaitable<void> restart() {
    co_await stop();
    start();
  }
  boost::asio::awaitable<void> stop() {
    co_await endpoint_->shutdown();
    co_await idle();
    endpoint_.reset();
  }
  // Waits until no sync of this device holds its sync lock.
  boost::asio::awaitable<void> idle() {
    boost::asio::steady_timer pause(loop_.ex());
    while (!LockFile::try_lock(sync_lock_path(dev.replica_path()))) {
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }

  // Runs `sql` (statements) on a connection of the test's own, foreign keys enforced as the store does.
  void write(const std::string& sql) const { dev.sql("PRAGMA foreign_keys = ON; " + sql); }

 private:
  void start() {
    core::SyncConfig sync;
    sync.relay = false;
    sync.device_name = dev.name();
    SyncStart s;
    s.data_dir = dev.home();
    s.sync = sync;
    s.io = loop_.ex();
    s.work = loop_.work();
    s.bind_address = boost::asio::ip::address_v4::loopback();
    endpoint_ = start_sync_endpoint(s, std::make_shared<SharedStore>(core::store::Store::open(dev.db_path())));
  }

  Loop& loop_;
  std::shared_ptr<SyncEndpoint> endpoint_;
};

// Where a side is stopped: at its `at`-th moment (from 1) of the next sync.
struct KillPlan {
  bool initiator = true;
  int at = 0;
};

// `from` syncs with `to`, the side of `kill` (when given) stopped at its moment and started again
// once it has let go. Returns the initiator's error text ("" for a sync that went through) and
// whether the stop came.
inline boost::asio::awaitable<std::pair<std::string, bool>> live_sync(LiveDevice& from, LiveDevice& to,
                                                                     std::optional<KillPlan> kill = std::nullopt) {
  bool killed = false;
  LiveDevice* victim = kill ? (kill->initiator ? &from : &to) : nullptr;
  if (victim) {
    victim->inner().step_hook = [left = kill->at, &killed](SyncStep, int, bool) mutable {
      if (--left == 0) {
        killed = true;
        throw Killed();
      }
    };
  }
  std::string error;
  try {
    co_await sync_with_timeout(from.endpoint(), to.dev.id());
  } catch (const std::exception& e) {
    error = chain_text(e);
  }
  co_await from.idle();
  co_await to.idle();
  if (victim) {
    victim->inner().step_hook = nullptr;
    if (killed) co_await victim->restart();
  }
  co_return std::make_pair(error, killed);
}

// How a replica file is damaged.
enum class Damage { cut_short, emptied, bytes_flipped, replaced, missing };
inline constexpr Damage kDamages[] = {Damage::cut_short, Damage::emptied, Damage::bytes_flipped, Damage::replaced,
                                      Damage::missing};
inline const char* damage_name(Damage d) {
  switch (d) {
    case Damage::cut_short: return "cut short";
    case Damage::emptied: return "emptied";
    case Damage::bytes_flipped: return "bytes flipped";
    case Damage::replaced: return "replaced";
    case Damage::missing: return "missing";
  }
  return "";
}

inline void damage_replica(const std::filesystem::path& replica, Damage kind, std::mt19937& random) {
  std::string bytes = qb::testing::read_file(replica);
  switch (kind) {
    case Damage::cut_short: bytes.resize(std::min<size_t>(bytes.size(), 100)); break;
    case Damage::emptied: bytes.clear(); break;
    case Damage::bytes_flipped:
      // Past the header, so that the file still looks like a document.
      for (size_t i = 20; i < bytes.size(); i += 1 + random() % 97) bytes[i] = static_cast<char>(~bytes[i]);
      break;
    case Damage::replaced:
      for (char& c : bytes) c = static_cast<char>(random());
      break;
    case Damage::missing: std::filesystem::remove(replica); return;
  }
  std::ofstream(replica, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace qb::sync::testing
