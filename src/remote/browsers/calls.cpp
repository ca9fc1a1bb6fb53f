/*
 * Runs one client call on a remote browser from request to reply. call_browser picks the browser,
 * sends it the message and records a PendingSlot, all under the registry's lock, then lets the
 * lock go and waits for the slot or the timer, whichever comes first. The slot is filled by the
 * registry, when the browser's result is delivered or the browser is detached.
 */
#include "remote/browsers/calls.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/error.hpp"
#include "platform/json/arguments.hpp"

namespace qb::remote::browsers {

namespace asio = boost::asio;

namespace {

Json call_failure(std::string error) { return Json{{"error", std::move(error)}, {"ok", false}}; }
Json call_success(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }

}  // namespace

std::chrono::seconds call_limit(const Json& request) {
  auto seconds = Arguments(request, kOptionalArguments).optional_count<uint64_t>("timeout_secs");
  if (!seconds) return kDefaultCallLimit;
  // Clamping while the count is still unsigned keeps a huge value from overflowing the signed
  // seconds type; 0 becomes 1 and 5000 becomes 600.
  return std::chrono::seconds(std::clamp<uint64_t>(*seconds, 1, 600));
}

asio::awaitable<Json> call_browser(BrowserRegistry& registry, const Json& request) {
  const Arguments given(request, kOptionalArguments);
  const std::string action = given.optional_text("action").value_or("");
  if (action == "list") co_return call_success(Json{{"browsers", registry.list_browsers()}});
  std::optional<std::string> wanted = given.optional_text("browser");
  Json args = Json::object();
  if (const Json* a = given.find("args")) args = *a;
  const std::chrono::seconds limit = call_limit(request);

  auto ex = co_await asio::this_coro::executor;
  // Shared with the pending table, whose entry can be erased while this coroutine still waits on
  // the channel.
  auto slot = std::make_shared<PendingSlot>(ex);
  std::string browser;
  uint64_t call = 0;
  {
    // Results are matched under this same lock, so even an instant answer finds its call recorded,
    // although the send comes before the emplace.
    std::lock_guard lock(registry.lock());
    try {
      browser = select_browser(registry.browsers(), wanted);
    } catch (const Error& e) {
      co_return call_failure(e.message());
    }
    call = registry.draw();
    Json message{{"action", action}, {"args", std::move(args)}, {"call", call}, {"type", "browser_call"}};
    if (!registry.browsers().at(browser).channel->send(std::move(message)))
      co_return call_failure("the browser disconnected");
    registry.pending().emplace(call, PendingCall{browser, slot});
  }

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex, limit);
  boost::system::error_code ec;
  auto result = co_await (slot->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec)) ||
                          timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) {
    if (ec) co_return call_failure("the browser disconnected");
    CallOutcome outcome = std::get<0>(std::move(result));
    co_return outcome.ok ? call_success(std::move(outcome.value)) : call_failure(std::move(outcome.error));
  }
  {
    // The registry completes a slot only through its pending entry and under this lock, so after
    // the erase the check below sees the final state.
    std::lock_guard lock(registry.lock());
    registry.pending().erase(call);
  }
  // A result that arrived with the limit still counts.
  CallOutcome late;
  bool got = false;
  slot->channel.try_receive([&](boost::system::error_code e, CallOutcome o) {
    if (!e) late = std::move(o), got = true;
  });
  if (got) co_return late.ok ? call_success(std::move(late.value)) : call_failure(std::move(late.error));
  co_return call_failure(fmt::format("the browser ({}) didn't finish `{}` in {}s", browser, action, limit.count()));
}

}  // namespace qb::remote::browsers
