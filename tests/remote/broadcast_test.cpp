// The broadcast channel: every receiver gets each value once in order, a receiver that fell behind
// is told how many it lost and goes on with the oldest kept value, values sent before a receiver
// subscribed never reach it, and receivers end once the senders are gone or they are stopped.
#include "remote/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace qb::remote {
namespace {

using Channel = Broadcast<int>;

// What a receiver takes: values as numbers, a lag as -lost, the end as 0 (values here are > 0).
std::vector<int> drain_receiver(Channel::Receiver r, size_t until) {
  boost::asio::io_context io;
  std::vector<int> seen;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (seen.size() < until) {
          auto item = co_await r.recv();
          if (auto* v = std::get_if<int>(&item)) seen.push_back(*v);
          else if (auto* lag = std::get_if<Lagged>(&item)) seen.push_back(-static_cast<int>(lag->lost));
          else {
            seen.push_back(0);
            break;
          }
        }
      },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(10));
  return seen;
}

TEST(Broadcast, LagIsReportedOnceThenTheOldestKeptValueFollows) {
  std::optional<Channel> ch(4);
  ch->send(1);  // before anyone subscribed: never seen
  auto early = ch->subscribe();
  for (int v = 2; v <= 10; ++v) ch->send(v);
  auto late = ch->subscribe();
  ch->send(11);
  ch.reset();
  EXPECT_EQ(drain_receiver(early, 20), (std::vector<int>{-6, 8, 9, 10, 11, 0}));
  EXPECT_EQ(drain_receiver(late, 20), (std::vector<int>{11, 0}));
}

TEST(Broadcast, AWaitingReceiverWakesForValuesFromOtherThreadsAndForStop) {
  Channel ch(64);
  auto r = ch.subscribe();
  std::thread sender([&] {
    for (int v = 1; v <= 50; ++v) {
      ch.send(v);
      if (v % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.stop();
  });
  std::vector<int> seen = drain_receiver(r, 100);
  sender.join();
  std::vector<int> want;
  for (int v = 1; v <= 50; ++v) want.push_back(v);
  want.push_back(0);
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace qb::remote
