// The connections a server holds open, under a cap on how many at once. Each is listed from its
// admission until its coroutine ends and counts as waiting while it waits for its client (for
// its next request). A newcomer at the cap takes the place of the connection that has waited
// longest, so that clients which hold connections without sending cannot lock others out; when
// every connection is being answered, the newcomer is turned away. Used from one thread or
// strand only, the one its executor runs on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <optional>

#include "platform/async/signal.hpp"

namespace qb::async {

// `Connection` has a member `place` of type ConnectionList<Connection>::Place.
template <typename Connection>
class ConnectionList {
 public:
  // What a connection holds of its place in the list.
  struct Place {
    bool open = true;  // false once closed: its coroutine is to end
    std::optional<typename std::list<Connection*>::iterator> listed, waiting;
  };

  // `close_socket` shuts a connection's socket; its coroutine then ends on its own.
  ConnectionList(const boost::asio::any_io_executor& ex, std::size_t cap, std::function<void(Connection&)> close_socket)
      : cap_(cap), close_socket_(std::move(close_socket)), ended_(ex) {}

  // Lists `c` as open and waiting, first closing the connection that has waited longest when
  // the cap is reached. False, with nothing listed, when every connection is being answered.
  bool admit(Connection& c) {
    if (open_ >= cap_) {
      if (waiting_.empty()) return false;
      close(*waiting_.front());
    }
    ++open_;
    c.place.listed = listed_.insert(listed_.end(), &c);
    start_waiting(c);
    return true;
  }
  // Called once the connection's coroutine has ended (closes it when that is not done yet).
  void ended(Connection& c) {
    close(c);
    if (c.place.listed) listed_.erase(*c.place.listed);
    c.place.listed.reset();
    ended_.notify();
  }

  // Takes `c` off the list without closing it: the connection goes on outside the cap (a client
  // found to be of another kind). ended() is then harmless.
  void let_go(Connection& c) {
    if (!c.place.open) return;
    c.place.open = false;
    --open_;
    stop_waiting(c);
    if (c.place.listed) listed_.erase(*c.place.listed);
    c.place.listed.reset();
    ended_.notify();
  }

  // From now on `c` waits for its client (at the back of the line); nothing when it waits already.
  void start_waiting(Connection& c) {
    if (!c.place.waiting) c.place.waiting = waiting_.insert(waiting_.end(), &c);
  }
  void stop_waiting(Connection& c) {
    if (c.place.waiting) waiting_.erase(*c.place.waiting);
    c.place.waiting.reset();
  }

  // Closes the connection's socket once; it stays listed until ended().
  void close(Connection& c) {
    if (!c.place.open) return;
    c.place.open = false;
    --open_;
    stop_waiting(c);
    close_socket_(c);
  }
  void close_all() {
    for (Connection* c : listed_) close(*c);
    ended_.notify();
  }
  // Returns once every listed connection has ended.
  boost::asio::awaitable<void> until_empty() {
    while (!listed_.empty()) co_await ended_.wait();
  }

 private:
  const std::size_t cap_;
  const std::function<void(Connection&)> close_socket_;
  std::list<Connection*> listed_;   // every one whose coroutine runs
  std::list<Connection*> waiting_;  // waiting for their client, longest first
  std::size_t open_ = 0;            // listed and not yet closed
  Signal ended_;
};

}  // namespace qb::async
