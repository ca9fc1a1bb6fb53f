// The address a long-running endpoint publishes for the other processes of its data folder: it
// counts while its publisher holds the lock (another process's flock, or another open file of
// this one), never once the publisher is gone, and only the first publisher gets the place.
#include "sync/listening.hpp"

#include <gtest/gtest.h>

#include "platform/fs/files.hpp"
#include "sync/sync_testing.hpp"
#include "testing/testing.hpp"

namespace qb::sync {
namespace {

namespace fs = std::filesystem;

p2p::EndpointAddr listening_addr(uint16_t port) {
  return p2p::EndpointAddr{p2p::SecretKey::generate().public_key(), {}, {{boost::asio::ip::address_v4::loopback(), port}}, {}};
}

TEST(ListeningAddress, CountsWhileItsPublisherRuns) {
  qb::testing::TempDir data;
  const fs::path folder = data.path() / "sync";
  fs::create_directories(folder);
  EXPECT_EQ(running_listener(data.path()), std::nullopt);

  const p2p::EndpointAddr first = listening_addr(4001);
  std::optional<ListeningMark> mark = publish_listener(folder, first);
  ASSERT_TRUE(mark);
  EXPECT_EQ(running_listener(data.path()), first);
  EXPECT_FALSE(publish_listener(folder, listening_addr(4002)));  // the first keeps the place
  EXPECT_EQ(running_listener(data.path()), first);
  const p2p::EndpointAddr grown{first.id, {"https://relay.example/"}, first.ip_addrs, {}};
  mark->update(grown);
  EXPECT_EQ(running_listener(data.path()), grown);

  // Held by another process, as the listener of another command holds it.
  mark.reset();
  EXPECT_EQ(running_listener(data.path()), std::nullopt);  // what it wrote stays, and counts no more
  testing::Background holder({"flock", (folder / "listening.lock").string(), "sh", "-c", "echo held; exec sleep 30"},
                             {});
  ASSERT_TRUE(holder.wait_for("held\n"));
  EXPECT_EQ(running_listener(data.path()), grown);
  qb::testing::write_file(folder / "listening.json", "not an address");
  EXPECT_EQ(running_listener(data.path()), std::nullopt);
}

}  // namespace
}  // namespace qb::sync
