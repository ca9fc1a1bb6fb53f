// The local relay on 127.0.0.1:3340 (where a connection code made on this computer points), run
// on a thread of its own for a test or benchmark; meant for a network namespace of the test's own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>

#include "core/webtest/link_relay.hpp"

namespace qb::testing {

class LoopbackRelay {
 public:
  LoopbackRelay() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {
    namespace asio = boost::asio;
    relay_ = asio::co_spawn(io_, core::webtest::start_local_relay({asio::ip::make_address("127.0.0.1"), 3340}),
                            asio::use_future)
                 .get();
  }
  ~LoopbackRelay() {
    relay_.reset();
    io_.stop();
    thread_.join();
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::unique_ptr<core::webtest::LocalRelay> relay_;
};

}  // namespace qb::testing
