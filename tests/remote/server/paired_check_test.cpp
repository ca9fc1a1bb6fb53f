// The paired check against a real replica file: paired, revoked, unknown and own ids, a file
// changed between checks, and a file that cannot be loaded.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/replica/devices.hpp"
#include "crdt/replica.hpp"
#include "platform/time.hpp"
#include "remote/paired_check.hpp"
#include "testing/testing.hpp"

namespace qb::remote::server {
namespace {

const std::string kOwnId(64, 'a');
const std::string kPhoneId(64, 'b');
const std::string kOldPhoneId(64, 'c');
const std::string kStrangerId(64, 'd');

// Runs `body` on an io_context whose replica loads go to a pool, the pool outliving the loop.
void run_paired_checks(const std::filesystem::path& replica_path,
                       const std::function<boost::asio::awaitable<void>(sync::Inner&)>& body) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  sync::Inner inner{.replica_path = replica_path,
                    .id = kOwnId,
                    .io = io.get_executor(),
                    .work = pool.get_executor(),
                    .devices = sync::DeviceMapCache(replica_path, io.get_executor(), pool.get_executor())};
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(inner), [&](std::exception_ptr e) { failure = e; });
  io.run_for(std::chrono::seconds(30));
  pool.join();
  if (failure) std::rethrow_exception(failure);
}

TEST(PairedCheck, OnlyUnrevokedOthersOfTheDeviceMap) {
  qb::testing::TempDir dir;
  const auto path = dir / "replica.automerge";
  {
    crdt::Replica replica = crdt::open_replica(path);
    core::replica::add_device(replica, kOwnId, "me", now());
    core::replica::add_device(replica, kPhoneId, "phone", now());
    core::replica::add_device(replica, kOldPhoneId, "old phone", now());
    core::replica::revoke_device(replica, kOldPhoneId, now());
    crdt::save_replica(replica);
  }
  run_paired_checks(path, [&](sync::Inner& inner) -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await peer_is_paired(inner, kPhoneId));
    EXPECT_FALSE(co_await peer_is_paired(inner, kOldPhoneId));
    EXPECT_FALSE(co_await peer_is_paired(inner, kStrangerId));
    // Our own key is refused though the map lists it.
    EXPECT_FALSE(co_await peer_is_paired(inner, kOwnId));
    // A revocation written by another process applies from the next check.
    crdt::Replica replica = crdt::open_replica(path);
    core::replica::revoke_device(replica, kPhoneId, now());
    crdt::save_replica(replica);
    EXPECT_FALSE(co_await peer_is_paired(inner, kPhoneId));
  });
}

TEST(PairedCheck, AReplicaThatCannotBeLoadedIsAnError) {
  qb::testing::TempDir dir;
  const auto path = dir / "replica.automerge";
  qb::testing::write_file(path, "not a document");
  run_paired_checks(path, [&](sync::Inner& inner) -> boost::asio::awaitable<void> {
    std::string error;
    try {
      co_await peer_is_paired(inner, kPhoneId);
    } catch (const Error& e) {
      error = e.message();
    }
    EXPECT_EQ(error, "loading " + path.string());
    // Our own id needs no look at the file.
    EXPECT_FALSE(co_await peer_is_paired(inner, kOwnId));
  });
}

}  // namespace
}  // namespace qb::remote::server
