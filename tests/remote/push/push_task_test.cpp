// The push sender's task over the session-event channel: only notify events raised away from the
// desktop are pushed, to devices the replica's device map still lists, and the task ends when the
// channel closes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/replica/devices.hpp"
#include "crdt/replica.hpp"
#include "platform/text/base64.hpp"
#include "platform/time.hpp"
#include "remote/push/sender.hpp"
#include "remote/push_service.hpp"
#include "testing/testing.hpp"

namespace qb::remote::push {
namespace {

// Runs the push sender as a coroutine against a loopback push service and a real replica file,
// then checks what was delivered. Two devices subscribe, one of them revoked in the replica, and
// three events go onto a broadcast channel before the loop starts. The channel's scope ends before
// the loop too, so the task works through the buffered events and then finds the channel closed.
// The request log and the push state are read only after the loop and the pool have stopped.
TEST(PushSenderTask, PushesNotifyEventsNotRaisedAtTheDesktopToPairedDevicesUntilTheChannelCloses) {
  testing::FakePushService service;
  qb::testing::TempDir dir;
  auto state = load_push(dir / "push", service.client_options());
  const std::string own(64, 'a'), phone(64, 'b'), revoked(64, 'c');
  const auto replica_path = dir / "replica.automerge";
  {
    crdt::Replica replica = crdt::open_replica(replica_path);
    for (const auto& id : {own, phone, revoked}) core::replica::add_device(replica, id, "d", now());
    core::replica::revoke_device(replica, revoked, now());
    // The device map cache is given only the path, so the devices and the revocation must be on
    // disk before the task looks.
    crdt::save_replica(replica);
  }
  P256Key browser = P256Key::generate();
  const std::string auth = "0123456789abcdef";
  Json answers = Json::object();
  for (const auto& [id, path] : {std::pair{phone, "/fcm/send/phone"}, std::pair{revoked, "/fcm/send/revoked"}}) {
    // The revoked device subscribes as well, so a missing request on its path comes from the
    // device map and not from a missing subscription.
    state->subscribe(id, Json{{"endpoint", service.endpoint("fcm.googleapis.com", path)},
                              {"keys", {{"p256dh", base64url_encode(browser.public_point())}, {"auth", base64url_encode(auth)}}}});
    answers[path] = Json{{"answer", 201}, {"ua_private", base64url_encode(browser.scalar())}, {"auth", base64url_encode(auth)}};
  }
  service.set_answers(answers);

  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  auto inner = std::shared_ptr<sync::Inner>(new sync::Inner{
      .replica_path = replica_path,
      .id = own,
      .io = io.get_executor(),
      .work = pool.get_executor(),
      .devices = sync::DeviceMapCache(replica_path, io.get_executor(), pool.get_executor()),
  });
  bool ended = false;
  {
    Broadcast<session::SessionEvent> events(16);
    // Subscribing happens here, ahead of the sends, so the receiver gets all three events even
    // though the coroutine first runs inside run_for.
    boost::asio::co_spawn(io, run_push_sender(state, inner, events.subscribe(), pool.get_executor()), [&](std::exception_ptr) { ended = true; });
    events.send(session::event::StatusChanged{"s1", session::Status::busy, session::Mode::chat});
    events.send(session::event::Notify{"s1", "At the desk", "b", "asked", true});
    events.send(session::event::Notify{"s1", "Away", "b", "waiting", false});
  }
  io.run_for(std::chrono::seconds(30));
  pool.join();
  EXPECT_TRUE(ended);
  auto log = service.log();
  // Three events and two subscriptions leave one request: "Away" to the phone. The assertion is
  // fatal because log[0] is indexed next.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/fcm/send/phone");
  EXPECT_EQ(log[0]["payload"], R"({"body":"b","id":"s1","reason":"waiting","title":"Away"})");
  // The revoked device lost its subscription unsent.
  EXPECT_EQ(state->snapshot().count(revoked), 0u);
  EXPECT_EQ(state->snapshot().count(phone), 1u);
}

}  // namespace
}  // namespace qb::remote::push
