/*
 * Derives two settings, the busy flag and start at login, from whether a device is paired, in
 * passes that an endless loop repeats. A failure to read or change the login setting is dropped,
 * which leaves it to a later pass.
 */
#include "sync/watch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync/devices.hpp"

namespace qb::sync {

boost::asio::awaitable<void> watch_pass(Inner& inner, BusyFlag& busy, StartAtLogin& login,
                                        const std::function<bool()>& open_at_login) {
  bool paired = false;
  try {
    paired = co_await has_paired_devices(inner);
  } catch (const std::exception&) {
    // A list that cannot be read counts as no paired device.
  }
  busy.set_busy_flag(paired);
  // With no paired device the result is false and `open_at_login` is not called.
  bool wanted = paired && open_at_login();
  try {
    if (login.is_enabled() == wanted) co_return;
  } catch (const std::exception&) {
    // Unknown state: set it.
  }
  try {
    if (wanted) login.enable();
    else login.disable();
  } catch (const std::exception&) {
    // Left as it is until the next pass.
  }
}

boost::asio::awaitable<void> watch_paired_devices(std::shared_ptr<Inner> inner, BusyFlag& busy, StartAtLogin& login,
                                                  std::function<bool()> open_at_login,
                                                  std::chrono::steady_clock::duration interval) {
  boost::asio::steady_timer sleep(co_await boost::asio::this_coro::executor);
  for (;;) {
    co_await watch_pass(*inner, busy, login, open_at_login);
    // Set once the pass is over, so passes never overlap: a 2 s pass with a 10 s interval gives
    // one start every 12 s.
    sleep.expires_after(interval);
    co_await sleep.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace qb::sync
