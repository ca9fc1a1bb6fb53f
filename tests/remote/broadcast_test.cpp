// The broadcast channel: every receiver gets each value once in order, a receiver that fell behind
// is told how many it lost and goes on with the oldest kept value, values sent before a receiver
// subscribed never reach it, and receivers end once the senders are gone or they are stopped.
#include "remote/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <thread>

#include "testing/poll.hpp"

namespace qb::remote {
namespace {

using Channel = Broadcast<int>;

// What a receiver takes: values as numbers, a lag as -lost, the end as 0 (values here are > 0).
// `taken`, when given, counts what it has taken so far.
std::vector<int> drain_receiver(Channel::Receiver r, size_t until, std::atomic<size_t>* taken = nullptr) {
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
          if (taken) *taken = seen.size();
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
  std::atomic<size_t> taken{0};
  std::thread sender([&] {
    // In tens, each once the receiver has taken the ones before: it has run dry and waits.
    for (int v = 1; v <= 50; ++v) {
      ch.send(v);
      if (v % 10 == 0) {
        EXPECT_TRUE(qb::testing::poll_until([&] { return taken == static_cast<size_t>(v); }, std::chrono::seconds(10),
                                            std::chrono::milliseconds(1)));
      }
    }
    r.stop();
  });
  std::vector<int> seen = drain_receiver(r, 100, &taken);
  sender.join();
  std::vector<int> want;
  for (int v = 1; v <= 50; ++v) want.push_back(v);
  want.push_back(0);
  EXPECT_EQ(seen, want);
}

// A handler still queued when its context is torn down may own the last sender, whose going wakes
// the receivers: by then the context has abandoned the receiver's wait, and that wake must be a
// no-op rather than complete the abandoned wait.
TEST(Broadcast, LastSenderGoingWhileTheReceiversContextIsTornDown) {
  for (bool through_strand : {false, true}) {
    SCOPED_TRACE(through_strand ? "sender held by a strand's handler" : "sender held by a queued handler");
    std::optional<boost::asio::io_context> io(std::in_place);
    // Made before the receiver's channel, so torn down after it (a context goes newest first).
    auto strand = boost::asio::make_strand(*io);
    std::optional<Channel> ch(4);
    bool waiting = false;
    boost::asio::co_spawn(
        *io,
        [r = ch->subscribe(), &waiting]() mutable -> boost::asio::awaitable<void> {
          waiting = true;
          co_await r.recv();
          ADD_FAILURE() << "the receiver ran on after its context was torn down";
        },
        boost::asio::detached);
    io->poll();
    ASSERT_TRUE(waiting);
    auto hold = [sender = *ch] {};
    if (through_strand) boost::asio::post(strand, hold);
    else boost::asio::post(*io, hold);
    ch.reset();
    io.reset();  // crashed here: the sender's last copy woke the abandoned wait
  }
}

}  // namespace
}  // namespace qb::remote
