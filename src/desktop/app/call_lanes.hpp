// The threads the pages' calls run on, one set per lane (commands.hpp): the async runtime's
// blocking pool, which the control socket's messages share; four threads of their own for the
// calls that wait on outside programs (a hanging check holds one of them, never the pool); one
// thread for the core operations, which take the store one at a time anyway. Threads start as
// calls arrive.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "desktop/app/commands.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/runtime.hpp"

namespace qb::desktop::app {

class CallLanes {
 public:
  // `runtime` outlives the lanes.
  explicit CallLanes(async::Runtime& runtime) : runtime_(runtime) {}

  // Where a call of `lane` runs.
  boost::asio::any_io_executor executor(CommandLane lane);

 private:
  async::Runtime& runtime_;
  async::BlockingPool outside_programs_{4};
  async::BlockingPool store_{1};
};

}  // namespace qb::desktop::app
