// The Schedule and Microbrowser pages in the real desktop app under a virtual display, driven
// through its window by WebKit's WebDriver: scheduled runs added and cancelled through the real
// commands into schedules.json, and the app's own chromium browsing a loopback page whose
// picture reaches the page, as do run events sent to live.sock.
#include <gtest/gtest.h>

#include "desktop/ui_fixtures.hpp"
#include "testing/loopback_pages.hpp"
#include "testing/unix_line.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

// A 1 × 1 PNG picture.
constexpr const char* kAppTinyPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Both tests start the app through this fixture's own start_app, which hides the base class's
// version, so the settings file is in place before the window opens.
class AppSchedMicroUi : public ui_testing::AppWindowUi {
 protected:
  // The page's loaded flag is awaited with EXPECT, not ASSERT, because the function returns a
  // value: on a timeout the failure is recorded and the test still goes on with the driver.
  UiDriver& start_app() {
    testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
    AppWindowUi::start_app();
    EXPECT_TRUE(ui->wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));
    return *ui;
  }

  // An exception from the read ends here, so callers get a string in either case.
  std::string schedules_file() {
    try {
      return testing::read_file(dir / "data" / "schedules.json");
    } catch (...) {
      return "";
    }
  }

};

// The steps build on each other: the refused form is completed and sent again, the item it adds is
// the one cancelled, and the settings are saved on the same open page.
TEST_F(AppSchedMicroUi, ScheduleAddsAndCancelsThroughTheAppsCommands) {
  std::filesystem::create_directories(dir / "work");
  UiDriver& app = start_app();
  app.click("#nav-schedule");
  // The loaded flag was already '1' on the first page, so it may still be set just after the
  // click; the form's presence shows that this page has arrived.
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1' && document.querySelector('#add-schedule')"));
  EXPECT_EQ(app.text("#schedules .empty"), "Nothing scheduled.");

  // The app's refusal, whole.
  app.type("input[name=cwd]", (dir / "work").string());
  // The folder is filled in and the prompt is not, so the refusal is about the prompt.
  app.click("#add-schedule button[type=submit]");
  ASSERT_TRUE(app.wait_until("document.querySelector('#add-schedule .note-line .error')"));
  EXPECT_EQ(app.text("#add-schedule .note-line .error"), "write what the agent should do");

  // The tags test escaping: were the prompt inserted as markup, its textContent would read "Review
  // the notes" and the comparison below would fail.
  app.type("#add-schedule textarea[name=prompt]", "Review the <b>notes</b>");
  // Setting a value from script fires no change event, so the one for the repeat choice is sent by
  // hand before the time is filled in.
  app.run("const f = document.querySelector('#add-schedule').elements; f.repeat.value = 'daily';"
          "f.repeat.dispatchEvent(new Event('change')); f.timeOfDay.value = '9:05';");
  app.click("#add-schedule button[type=submit]");
  ASSERT_TRUE(app.wait_until("document.querySelector('.schedule')")) << app.run("return document.body.innerText;");
  EXPECT_EQ(app.run("const s = document.querySelector('.schedule'); return [s.dataset.state, "
                    "s.querySelector('.prompt').textContent, s.querySelector('.repeat').textContent, "
                    "s.querySelector('.cwd').textContent, document.querySelector('#add-schedule .note-line').textContent];"),
            Json({"pending", "Review the <b>notes</b>", "Every day at 9:05", (dir / "work").string(), ""}));
  const std::string id = app.run("return document.querySelector('.schedule').dataset.id;").get<std::string>();
  Json file = Json::parse(schedules_file());
  // A size of one also shows that the refused submission stored nothing. It is asserted because
  // the lines below index the first item.
  ASSERT_EQ(file["items"].size(), 1u);
  EXPECT_EQ(file["items"][0]["id"], id);
  EXPECT_EQ(file["items"][0]["prompt"], "Review the <b>notes</b>");
  EXPECT_EQ(file["items"][0]["time_of_day"], "9:05");

  app.click(".schedule button.cancel");
  // Cancelling keeps the item, in the page and in the file, as done with a note.
  ASSERT_TRUE(app.wait_until("document.querySelector('.schedule').dataset.state === 'done'"));
  EXPECT_EQ(app.text(".schedule .note"), "Cancelled");
  file = Json::parse(schedules_file());
  EXPECT_EQ(std::make_pair(file["items"][0]["state"], file["items"][0]["note"]), std::make_pair(Json("done"), Json("Cancelled")));

  // Settings the app refuses, then saved into the file.
  app.run("document.querySelector('#schedule-settings-form').elements.max_running.value = '11';");
  // 11 is one past the upper bound of 10.
  app.click("#save-schedule-settings");
  ASSERT_TRUE(app.wait_until("document.querySelector('#schedule-settings .saved-note .error')"));
  EXPECT_EQ(app.text("#schedule-settings .saved-note .error"), "run between 1 and 10 sessions at once");
  // The form still holds the refused 11, so it is replaced along with the window's hours.
  app.run("const f = document.querySelector('#schedule-settings-form').elements; f.max_running.value = '4';"
          "f.window_from.value = '22'; f.window_to.value = '6';");
  app.click("#save-schedule-settings");
  ASSERT_TRUE(app.wait_until("document.querySelector('#schedule-settings .saved-note').textContent === 'Saved.'"));
  screenshot("app-schedule.png");
  // The whole object is compared, so a missing or additional key fails too. The form's text '4'
  // must be stored as the number 4.
  EXPECT_EQ(Json::parse(schedules_file())["settings"],
            Json({{"enabled", true}, {"default_idle_minutes", 15}, {"default_folder", ""}, {"max_running", 4},
                  {"window_from", 22}, {"window_to", 6}}));
}

TEST_F(AppSchedMicroUi, MicrobrowserBrowsesALoopbackPageAndShowsRunEvents) {
  if (!ui_testing::has_program("chromium") || !ui_testing::has_program("chromedriver"))
    GTEST_SKIP() << "chromium is not installed";
  // The entities make the document's title the literal text "Loop <b>one</b>", which the page must
  // show with its tags visible.
  testing::write_file(dir / "site" / "one.html",
                      "<!doctype html><title>Loop &lt;b&gt;one&lt;/b&gt;</title><body style=\"background:#2050c0\">one");
  testing::LoopbackPages pages(dir / "site");
  ASSERT_TRUE(pages.serving());
  UiDriver& app = start_app();
  app.click("#nav-microbrowser");
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1' && document.querySelector('#microbrowser')"));
  EXPECT_EQ(app.text("#mb-title"), "No page is open.");

  // The app's chromium opens the page; its picture comes back with the page's title.
  app.type("#mb-address", pages.url("/one.html"));
  app.click("#mb-browse button[type=submit]");
  ASSERT_TRUE(app.wait_until("document.querySelector('#mb-title').textContent === 'Loop <b>one</b>'", std::chrono::seconds(90)))
      << app.run("return document.body.innerText;");
  EXPECT_EQ(app.text("#mb-url"), pages.url("/one.html"));
  // An image that failed to load is also complete; only a width above zero shows that the picture
  // was decoded.
  ASSERT_TRUE(app.wait_until("document.querySelector('#mb-frame').complete && document.querySelector('#mb-frame').naturalWidth > 0"));
  // The browser's own picture is a JPEG, which tells it apart from the PNG sent through the socket
  // later.
  EXPECT_EQ(app.run("return document.querySelector('#mb-frame').src.startsWith('data:image/jpeg;base64,/9j/');"), true);
  screenshot("app-microbrowser.png");

  // A run's events sent to live.sock reach the page through the app.
  const std::filesystem::path socket = dir / "data" / "live.sock";
  Json start = {{"type", "run_start"}, {"run_id", "r1"}, {"name", "Loop <b>run</b>"}, {"base_url", pages.base()},
                {"steps", {{{"index", 0}, {"command", "open"}, {"target", "/one.html"}, {"value", ""}}}}};
  // Each event is one line of JSON ended by a newline. The start goes first, and the frame names
  // the same run_id.
  testing::exchange_unix_line(socket, start.dump() + "\n" +
                                          Json({{"type", "frame"}, {"run_id", "r1"}, {"url", pages.url("/two")}, {"png", kAppTinyPng}}).dump() +
                                          "\n",
                              0);
  // The change from JPEG to PNG proves that the event's frame replaced the browser's picture.
  ASSERT_TRUE(app.wait_until("document.querySelector('#mb-frame').src.startsWith('data:image/png')"))
      << app.run("return document.body.innerText;");
  EXPECT_EQ(app.text("#mb-run .run-head"), "Running Loop <b>run</b> on " + pages.base());
  // The site folder has no such page: the address shown is taken from the event, not from
  // browsing.
  EXPECT_EQ(app.text("#mb-url"), pages.url("/two"));

  // Popped out, the main window points there; docking brings the view back.
  app.click("#mb-popout");
  ASSERT_TRUE(app.wait_until("document.querySelector('#mb-popped')"));
  app.click("#mb-dock-here");
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1' && document.querySelector('#microbrowser')"));
  // Read afresh: the replay and the open page.
  ASSERT_TRUE(app.wait_until("document.querySelector('#mb-title').textContent === 'Loop <b>one</b>'"));
  // No event is sent again after docking, so the heading must come from what the app kept of the
  // run.
  EXPECT_EQ(app.text("#mb-run .run-head"), "Running Loop <b>run</b> on " + pages.base());

  // The browser is closed before the app goes.
  app.run("window.webkit.messageHandlers.qb.postMessage({key: window.__QB_INVOKE_KEY__, cmd: 'microbrowser_browse', "
          "args: {args: {action: 'close'}}}).then(() => { window.__closed = true; });");
  // The script returns before the command's promise settles, so the flag set in its callback is
  // awaited; otherwise the test could end with the close still under way.
  EXPECT_TRUE(app.wait_until("window.__closed === true"));
}

}  // namespace
}  // namespace qb::desktop
