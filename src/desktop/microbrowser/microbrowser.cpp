#include "desktop/microbrowser/microbrowser.hpp"

#include <boost/asio/post.hpp>
#include <future>

#include "core/config.hpp"
#include "core/webtest/browser_actions.hpp"
#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"
#include "remote/browsers/calls.hpp"

namespace qb::desktop::microbrowser {

namespace {

core::webtest::BrowserSlot& browser_slot(const MicrobrowserApp& app) {
  if (!app.slot) throw Error("the browser slot is not registered");
  return *app.slot;
}

// The main window shows the docked microbrowser.
void dock(const MicrobrowserApp& app) {
  app.shell->emit(kDockEvent, nullptr);
  app.shell->show_main_window();
}

void popout(const MicrobrowserApp& app) {
  if (app.shell->window_exists(kWindowLabel)) {
    app.shell->show_window(kWindowLabel);
    return;
  }
  app.shell->open_window({.label = kWindowLabel,
                          .page = "index.html#microbrowser",
                          .title = "Microbrowser",
                          .width = 400,
                          .height = 800,
                          .min_width = 320,
                          .min_height = 520});
}

bool browser_open(const MicrobrowserApp& app) {
  core::webtest::BrowserSlot& slot = browser_slot(app);
  std::lock_guard guard(slot.lock);
  return slot.browser.has_value();
}

// Runs `body` on a thread of the app's group; false when no thread could be made.
bool in_background(const MicrobrowserApp& app, std::function<void()> body) {
  try {
    app.threads->spawn(std::move(body));
    return true;
  } catch (const Error& e) {
    std::fprintf(stderr, "microbrowser: %s\n", e.message().c_str());
    return false;
  }
}

}  // namespace

MicrobrowserApp microbrowser_app(const DesktopContext& context) {
  return {context.shell, context.runtime, context.browser_slot, context.browsers,
          context.state, context.relay,   context.manager, context.threads.get()};
}

Json microbrowser_browse(const MicrobrowserApp& app, const Json& request) {
  core::Config config = core::Config::load();
  return core::webtest::browser_action(browser_slot(app), config.test, request);
}

Json microbrowser_command(const MicrobrowserApp& app, const std::string& name) {
  if (name == "microbrowser_dock") {
    if (app.shell->window_exists(kWindowLabel)) app.shell->destroy_window(kWindowLabel);
    dock(app);
    return nullptr;
  }
  if (name == "microbrowser_popout") {
    popout(app);
    return nullptr;
  }
  if (name == "microbrowser_replay") {
    Json events = Json::array();
    if (app.relay) {
      for (Json& event : remote::server::snapshot_shared_list(*app.relay)) events.push_back(std::move(event));
    }
    return Json{{"events", std::move(events)}};
  }
  throw Error("Command " + name + " not found");
}

void open_in_microbrowser(const MicrobrowserApp& app, const std::string& url) {
  in_background(app, [app, url] {
    try {
      // Only the test takes the lock; the open takes it again, so another action may come between.
      if (!browser_open(app)) microbrowser_browse(app, Json{{"action", "open"}, {"url", url}});
    } catch (const std::exception&) {
      // The microbrowser is revealed whatever became of the open.
    }
    if (!app.shell->window_exists(kWindowLabel)) dock(app);
  });
}

Json run_remote_browser_request(const MicrobrowserApp& app, const Json& message) {
  if (!app.browsers) return Json{{"ok", false}, {"error", "remote browsers aren't ready yet"}};
  Json reply;
  app.runtime->block_on([&]() -> boost::asio::awaitable<void> {
    reply = co_await remote::browsers::call_browser(*app.browsers, message);
  }());
  return reply;
}

void start_leftover_cleanup(const MicrobrowserApp& app) {
  std::shared_ptr<core::webtest::BrowserSlot> slot = app.slot;
  if (!slot) throw Error("the browser slot is not registered");
  // Set-up goes on once the clean-up holds the slot: a browser opened right after the start is
  // never taken for the leftover.
  auto locked = std::make_shared<std::promise<void>>();
  std::future<void> held = locked->get_future();
  auto clean = [slot, locked] {
    try {
      core::webtest::clean_stale_browser(*slot, [&] { locked->set_value(); });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "microbrowser: cleaning up the last run's browser: %s\n", chain_text(e).c_str());
      try {
        locked->set_value();  // set-up must not wait on a clean-up that never got the slot
      } catch (const std::future_error&) {
        // Set already: the clean-up held the slot before it failed.
      }
    }
  };
  if (in_background(app, clean)) held.wait();
}

void handle_run_event(const MicrobrowserApp& app, RunEvent& event) {
  if (event.kind == RunEvent::Kind::close_requested) {
    if (event.label == kWindowLabel) return;
    event.prevent_close = true;
    app.shell->hide_window(event.label);
    return;
  }
  if (app.slot) {
    // The browser ends with the app; one that does not end in time is left to the next start's
    // clean-up rather than holding the exit.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    in_background(app, [slot = app.slot, closed] {
      core::webtest::close_browser_slot(*slot);
      closed->set_value();
    });
    done.wait_for(kExitCloseLimit);
  }
  if (app.sessions) {
    const session::live::SessionManager& manager = *app.sessions;
    session::live::save_sessions(manager, session::live::lock_registry(manager));
    session::live::keep_awake_changed(manager);
  }
}

}  // namespace qb::desktop::microbrowser
