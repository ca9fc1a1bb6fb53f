// The Schedule and Microbrowser pages in headless chromium, served by `qb serve --static`, with
// the app's message handler replaced before the page loads by a double that records every call
// and answers from a script the test can change; app events are sent as the app sends them.
#include <gtest/gtest.h>

#include "desktop/ui_fixtures.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

// Text that would run or break out of markup if it were ever taken as HTML.
constexpr const char* kSchedHostile = ui_testing::kHostileMarkup;
// A 1 × 1 PNG picture.
constexpr const char* kTinyPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// One scheduled item in the app's reply form.
Json sched_item(const std::string& id, const std::string& prompt, const std::string& state, const Json& start_at,
                const std::string& repeat, const Json& time_of_day, int runs, const Json& note) {
  // The start time, time of day and note come in as Json rather than strings so that a test can
  // pass nullptr and get a JSON null. The folder, the 15 idle minutes, the creation time and the
  // null session are the same for each item built here.
  return {{"id", id}, {"prompt", prompt}, {"cwd", "/srv/work"}, {"start_at", start_at}, {"idle_minutes", 15},
          {"repeat", repeat}, {"time_of_day", time_of_day}, {"state", state}, {"session_id", nullptr},
          {"runs", runs}, {"created_at", "2026-12-01T08:00:00Z"}, {"note", note}};
}

// Fixture for both pages. SetUp starts the server, browser() then opens chromium and installs the
// double, and the test calls go() last, so that the page's first requests already reach the
// double. Afterwards calls() gives the request log to compare with.
class SchedMicroUi : public ui_testing::ChromiumUi {
 protected:
  // A skip or fatal failure in the base SetUp returns from that function alone, so it is checked
  // for here before a server is started.
  void SetUp() override {
    ChromiumUi::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    url = serve(dir / "data");
  }

  // A browser on UTC time, so local times on the page are fixed, with the double installed.
  UiDriver& browser(const Json& replies) {
    // The base class's browser() is hidden by this one, hence the qualified call. With TZ at UTC,
    // a start of 2099-06-01T07:00:00Z reads 2099-06-01 07:00 on the page whatever zone the test
    // machine is in.
    ChromiumUi::browser("1100,900", {{"TZ", "UTC"}});
    swap_bridge(replies);
    return *ui;
  }

  // Every call after the telemetry ones, as "command args".
  Json calls() {
    // The arguments are dumped with their keys in alphabetical order, so the expected strings must
    // list them that way and not in the order the page builds them.
    Json seen = Json::array();
    for (const auto& call : ui->run("return window.__calls;")) {
      // The key is checked before the filter, so the telemetry and session calls left out of the
      // result are covered too. It is an EXPECT because a fatal ASSERT does not compile in a
      // function that returns a value.
      EXPECT_EQ(call["key"], "key-1234");
      if (call["cmd"] != "telemetry_panel" && call["cmd"] != "session")
        seen.push_back(call["cmd"].get<std::string>() + " " + call["args"].dump());
    }
    return seen;
  }

  // Nothing from outside became markup or ran.
  void expect_nothing_ran() {
    // This looks at the page as it is now, so it has to be called while the hostile text is on
    // show. The microbrowser's own picture is left out of the count because it is a legitimate
    // img.
    EXPECT_EQ(ui->run("return [document.querySelectorAll('#page b, #page img:not(#mb-frame)').length, "
                      "window.__pwned === undefined];"),
              Json({0, true}));
  }

  // The server's address without a closing slash; tests append "/#schedule" or "/#microbrowser".
  std::string url;
};

TEST_F(SchedMicroUi, ScheduleListsAddsCancelsAndSavesSettingsWithTheAppsWords) {
  // The start time and the time of day differ on purpose: 07:00 has to turn up as the next run and
  // 9:05 in the repeat text, so mixing up the two fields would show.
  const Json daily = sched_item("a1", kSchedHostile, "pending", "2099-06-01T07:00:00Z", "daily", "9:05", 3,
                                std::string("Closed after 15 idle minutes. ") + kSchedHostile);
  // A null start is the case shown as "as soon as possible", and a single run checks the singular
  // "1 run".
  const Json running = sched_item("b2", "Tidy the README", "running", nullptr, "once", nullptr, 1, nullptr);
  const Json done = sched_item("c3", "Old run", "done", "2026-01-02T03:04:05Z", "once", nullptr, 0, "Cancelled");
  const Json added = sched_item("d4", "Write the changelog", "pending", "2099-06-01T09:00:00Z", "once", nullptr, 0, nullptr);
  // The app answers a cancel with the whole item. It keeps the id a1, which is how the test finds
  // the row again after the list has changed.
  Json cancelled = daily;
  cancelled["state"] = "done";
  cancelled["note"] = "Cancelled";
  const Json settings = {{"enabled", true}, {"default_idle_minutes", 30}, {"default_folder", "/srv/work"},
                         {"max_running", 2}, {"window_from", nullptr}, {"window_to", nullptr}};
  const Json stored = {{"enabled", false}, {"default_idle_minutes", 30}, {"default_folder", "/srv/work"},
                       {"max_running", 3}, {"window_from", 22}, {"window_to", 6}};
  // A braced list becomes a JSON object when its elements are all pairs led by a string, and an
  // array otherwise. So {{"error", "..."}} is one object, and with a second reply beside it the
  // "sequence" becomes an array of two: first the refusal, then the success.
  UiDriver& b = browser(
      {{"schedule_settings", settings},
       {"schedule_list", {daily, running, done}},
       {"schedule_add", {{"sequence", {{{"error", "the start time is not a date and time: premature end of input"}}, added}}}},
       {"schedule_cancel", {{"sequence", {{{"error", "no schedule a1"}}, cancelled}}}},
       {"schedule_settings_save", {{"sequence", {{{"error", "set both ends of the hours to run, or neither"}}, stored}}}}});
  b.go(url + "/#schedule");
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));
  // The whole navigation list is checked once, in web_ui_test.cpp.
  EXPECT_EQ(b.run("const titles = [...document.querySelectorAll('#nav a')].map(a => a.textContent); "
                  "return ['Schedule', 'Microbrowser'].every(t => titles.includes(t));"),
            true);

  // Each item: its state, prompt, repeat, next run in local time, runs, folder and note, as text.
  const std::string rows =
      "return [...document.querySelectorAll('.schedule')].map(s => [s.dataset.state, "
      "...['.prompt', '.repeat', '.next-run', '.runs', '.cwd'].map(c => s.querySelector(c).textContent), "
      "s.querySelector('.note')?.textContent ?? null, Boolean(s.querySelector('button.cancel'))]);";
  EXPECT_EQ(b.run(rows),
            Json({{"pending", kSchedHostile, "Every day at 9:05", "2099-06-01 07:00", "3 runs", "/srv/work",
                   std::string("Closed after 15 idle minutes. ") + kSchedHostile, true},
                  {"running", "Tidy the README", "Once", "as soon as possible", "1 run", "/srv/work", nullptr, true},
                  {"done", "Old run", "Once", "—", "0 runs", "/srv/work", "Cancelled", false}}));
  // The words shown differ from the state names kept in data-state: pending is shown as Waiting.
  EXPECT_EQ(b.run("return [...document.querySelectorAll('.schedule .state')].map((c) => c.textContent);"),
            Json({"Waiting", "Running", "Done"}));
  expect_nothing_ran();
  // The form starts from the settings' defaults.
  EXPECT_EQ(b.run("const f = document.querySelector('#add-schedule').elements; return [f.cwd.value, f.idleMinutes.value];"),
            Json({"/srv/work", "30"}));

  // Adding: the refusal is shown whole, under the form's button; then the new item heads the list.
  b.type("#add-schedule textarea[name=prompt]", "Write the changelog");
  // The field holds a local time without a zone. As the browser runs on UTC, 09:00 here must leave
  // the page as 2099-06-01T09:00:00Z, which the call log at the end checks.
  b.run("document.querySelector('input[name=startAt]').value = '2099-06-01T09:00';");
  b.click("#add-schedule button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('#add-schedule .note-line .error')"));
  EXPECT_EQ(b.text("#add-schedule .note-line .error"), "the start time is not a date and time: premature end of input");
  // Nothing is typed again before this second press: a refusal must leave the form filled in, and
  // the log expects two identical schedule_add calls.
  b.click("#add-schedule button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelectorAll('.schedule').length === 4"));
  // The three listed items plus the new one make four, and the first row is d4, so the item is put
  // at the top without asking for the list again.
  EXPECT_EQ(b.run("return document.querySelector('.schedule').dataset.id;"), "d4");
  EXPECT_EQ(b.run("return document.querySelector('#add-schedule .note-line').textContent;"), "");
  // A daily run sends its time of day and no start time.
  b.type("#add-schedule textarea[name=prompt]", "Nightly check");
  // Setting a value from script fires no change event, so one is dispatched by hand; without it
  // the form would not swap the start time field for the time of day.
  b.run("const f = document.querySelector('#add-schedule').elements; f.repeat.value = 'daily';"
        "f.repeat.dispatchEvent(new Event('change')); f.timeOfDay.value = '9:05'; f.idleMinutes.value = '45';");
  EXPECT_EQ(b.run("return [getComputedStyle(document.querySelector('.time-of-day')).display !== 'none', "
                  "getComputedStyle(document.querySelector('.start-at')).display !== 'none'];"),
            Json({true, false}));
  b.click("#add-schedule button[type=submit]");
  // This waits for the third request alone. What the page draws for its answer is not checked,
  // only the arguments sent, further down.
  ASSERT_TRUE(b.wait_until("window.__calls.filter(c => c.cmd === 'schedule_add').length === 3"));

  // Cancelling: the refusal in a toast that stays, then the item as the app returns it.
  b.click("[data-id=a1] button.cancel");
  ASSERT_TRUE(b.wait_until("document.querySelector('#toasts .toast .error')"));
  EXPECT_EQ(b.text("#toasts .toast .error"), "no schedule a1");
  // The first toast is closed before the retry, so the refusal is off the screen when the second
  // answer arrives.
  b.click("#toasts .toast .toast-close");
  b.click("[data-id=a1] button.cancel");
  // The row is looked up by its id because d4 now stands above it. The item returned by the app
  // replaces the row where it is, taking the cancel button away.
  ASSERT_TRUE(b.wait_until("document.querySelector('[data-id=a1]').dataset.state === 'done'"));
  EXPECT_EQ(b.text("[data-id=a1] .note"), "Cancelled");
  EXPECT_EQ(b.run("return document.querySelector('[data-id=a1] button.cancel');"), nullptr);

  // Settings: shown, refused with the app's text, then saved whole and shown as stored.
  EXPECT_EQ(b.run("const f = document.querySelector('#schedule-settings-form').elements; return [f.enabled.checked, "
                  "f.default_idle_minutes.value, f.default_folder.value, f.max_running.value, f.window_from.value, "
                  "f.window_to.value];"),
            Json({true, "30", "/srv/work", "2", "", ""}));
  // Only one end of the hours is filled in. The page does not stop this itself: it sends
  // window_from 22 with window_to null and leaves the refusal to the app.
  b.run("const f = document.querySelector('#schedule-settings-form').elements; f.window_from.value = '22';"
        "f.max_running.value = '3';");
  b.click("#save-schedule-settings");
  ASSERT_TRUE(b.wait_until("document.querySelector('#schedule-settings .saved-note .error')"));
  EXPECT_EQ(b.text("#schedule-settings .saved-note .error"), "set both ends of the hours to run, or neither");
  // The 22 and the 3 from the refused attempt are still in the form, so adding the other end and
  // clearing the checkbox is enough for the second save to send all the new values.
  b.run("const f = document.querySelector('#schedule-settings-form').elements; f.window_to.value = '6';"
        "f.enabled.checked = false;");
  b.click("#save-schedule-settings");
  ASSERT_TRUE(b.wait_until("document.querySelector('#schedule-settings .saved-note').textContent === 'Saved.'"));
  EXPECT_EQ(b.run("const f = document.querySelector('#schedule-settings-form').elements; return [f.enabled.checked, "
                  "f.max_running.value, f.window_from.value, f.window_to.value];"),
            Json({false, "3", "22", "6"}));
  b.click("#refresh-schedules");
  ASSERT_TRUE(b.wait_until("window.__calls.filter(c => c.cmd === 'schedule_list').length === 2"));

  // The exact order and count matter here: a repeated or missing request fails the test. Number
  // fields go out as JSON numbers although the form holds strings, and an empty hour goes out as
  // null.
  EXPECT_EQ(calls(), Json({
      "schedule_settings {}", "schedule_list {}",
      R"(schedule_add {"cwd":"/srv/work","idleMinutes":30,"prompt":"Write the changelog","repeat":"once","startAt":"2099-06-01T09:00:00Z","timeOfDay":null})",
      R"(schedule_add {"cwd":"/srv/work","idleMinutes":30,"prompt":"Write the changelog","repeat":"once","startAt":"2099-06-01T09:00:00Z","timeOfDay":null})",
      R"(schedule_add {"cwd":"/srv/work","idleMinutes":45,"prompt":"Nightly check","repeat":"daily","startAt":null,"timeOfDay":"9:05"})",
      R"(schedule_cancel {"id":"a1"})", R"(schedule_cancel {"id":"a1"})",
      R"(schedule_settings_save {"settings":{"default_folder":"/srv/work","default_idle_minutes":30,"enabled":true,"max_running":3,"window_from":22,"window_to":null}})",
      R"(schedule_settings_save {"settings":{"default_folder":"/srv/work","default_idle_minutes":30,"enabled":false,"max_running":3,"window_from":22,"window_to":6}})",
      "schedule_list {}"}));
  screenshot("web-schedule.png");
}

// A small JPEG made by the browser's own encoder, as base64.
std::string sched_jpeg(UiDriver& b) {
  // The data address is cut at its comma to leave the bare base64. The 8 × 6 size differs from the
  // 1 × 1 PNG, so the picture's natural size tells which of the two is drawn.
  return b.run("const c = document.createElement('canvas'); c.width = 8; c.height = 6;"
               "const g = c.getContext('2d'); g.fillStyle = '#c03020'; g.fillRect(0, 0, 8, 6);"
               "return c.toDataURL('image/jpeg', 0.9).split(',')[1];")
      .get<std::string>();
}

TEST_F(SchedMicroUi, MicrobrowserShowsFramesAndRunEventsAndDocksBack) {
  // A finished run as the app replays it. Step 0 is first running and then ok, so the page must
  // let the later event win; its null error and empty value must leave no trace in the step's
  // text.
  const Json replay = {{"events",
                        {{{"type", "run_start"}, {"run_id", "r1"}, {"name", kSchedHostile}, {"base_url", "http://127.0.0.1:9/"},
                          {"popped", false},
                          {"steps", {{{"index", 0}, {"command", "open"}, {"target", "/"}, {"value", ""}},
                                     {{"index", 1}, {"command", "click"}, {"target", kSchedHostile}, {"value", ""}}}}},
                         {{"type", "step"}, {"run_id", "r1"}, {"index", 0}, {"status", "running"}},
                         {{"type", "step"}, {"run_id", "r1"}, {"index", 0}, {"status", "ok"}, {"error", nullptr}, {"ms", 12}},
                         {{"type", "step"}, {"run_id", "r1"}, {"index", 1}, {"status", "fail"}, {"error", kSchedHostile}, {"ms", 40}},
                         {{"type", "frame"}, {"run_id", "r1"}, {"url", "http://127.0.0.1:9/"}, {"png", kTinyPng}},
                         {{"type", "run_end"}, {"run_id", "r1"}, {"passed", false}, {"final_url", "http://127.0.0.1:9/x"},
                          {"title", kSchedHostile}}}}};
  UiDriver& b = browser({{"schedule_settings", {{"enabled", true}, {"default_idle_minutes", 15}, {"default_folder", ""},
                                                {"max_running", 2}, {"window_from", nullptr}, {"window_to", nullptr}}},
                         {"schedule_list", Json::array()},
                         {"microbrowser_replay", replay},
                         {"microbrowser_browse", {{"open", false}}},
                         {"microbrowser_popout", {{"sequence", {{{"error", "the window could not be made: no display"}}, nullptr}}}}});
  // The test starts on Schedule and reaches the microbrowser through the navigation, which gives
  // the docked view. Loading the window straight at #microbrowser gives the pop-out view instead,
  // as the last test does.
  b.go(url + "/#schedule");
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));
  b.click("#nav-microbrowser");
  // The Schedule page has already set loaded to 1, so that alone could be true before the switch;
  // the #microbrowser element shows that the new page is the one drawn.
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1' && document.querySelector('#microbrowser')"));
  EXPECT_EQ(b.run("return document.querySelector('#microbrowser').dataset.place;"), "docked");
  EXPECT_EQ(b.run("return getComputedStyle(document.querySelector('#frame')).display;"), "flex");

  // The replayed run, every outside text shown as written.
  EXPECT_EQ(b.text("#mb-run .run-head"), std::string("Running ") + kSchedHostile + " on http://127.0.0.1:9/");
  // The inner arrays are spelled out because two braced pairs of strings would be read as an
  // object with the keys "ok" and "fail".
  EXPECT_EQ(b.run("return [...document.querySelectorAll('.step')].map(s => [s.dataset.status, s.textContent]);"),
            Json::array({Json::array({"ok", "open / · ok · 12 ms"}),
                         Json::array({"fail", std::string("click ") + kSchedHostile + " · fail · 40 ms · " + kSchedHostile})}));
  EXPECT_EQ(b.text("#mb-run .run-end"), std::string("Failed · ") + kSchedHostile + " · http://127.0.0.1:9/x");
  // The replay has brought a picture and an address, but those belong to the test run. The title
  // follows the browse reply, which says that no page is open.
  EXPECT_EQ(b.text("#mb-title"), "No page is open.");
  // With no page open, back, forward and reload have nothing to act on, and say so.
  const std::string navigation = "return ['#mb-back', '#mb-forward', '#mb-reload'].map((id) => "
                                 "[document.querySelector(id).disabled, document.querySelector(id).title]);";
  EXPECT_EQ(b.run(navigation), Json({{true, "No page is open"}, {true, "No page is open"}, {true, "No page is open"}}));
  // An image without a source also counts as complete, so the natural width of 1 below is what
  // proves that the PNG was decoded.
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-frame').complete"));
  EXPECT_EQ(b.run("const i = document.querySelector('#mb-frame'); return [i.hidden, i.src, i.naturalWidth];"),
            Json({false, std::string("data:image/png;base64,") + kTinyPng, 1}));
  expect_nothing_ran();

  // A live frame carrying a JPEG is drawn from its bytes.
  const std::string jpeg = sched_jpeg(b);
  // The field is called png whatever it carries. The page has to tell the format from the bytes
  // and put image/jpeg in the picture's address.
  app_event("microbrowser", {{"type", "frame"}, {"run_id", "r1"}, {"url", kSchedHostile}, {"png", jpeg}});
  // The change of source is awaited first, since the earlier PNG is itself complete and would
  // satisfy the next wait at once.
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-frame').src.startsWith('data:image/jpeg')"));
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-frame').complete"));
  EXPECT_EQ(b.run("const i = document.querySelector('#mb-frame'); return [i.src, i.naturalWidth, i.naturalHeight];"),
            Json({"data:image/jpeg;base64," + jpeg, 8, 6}));
  EXPECT_EQ(b.text("#mb-url"), kSchedHostile);
  // Bytes that are no JPEG or PNG picture, or no base64, never become the picture.
  for (const Json& png : {Json("PHN2ZyBvbmxvYWQ9ImFsZXJ0KDEpIi8+"), Json("not base64!"), Json(42),
                          Json("/9j/" + jpeg.substr(4) + "\"><b>x</b>")}) {
    // The last of the four values begins exactly as the good JPEG does and goes wrong only after
    // its end, so a page that looked at no more than the start would take it and let the quote and
    // markup through.
    app_event("microbrowser", {{"type", "frame"}, {"url", "http://127.0.0.1:9/"}, {"png", png}});
    // A refused frame changes nothing that could be waited for. This step event is sent after it,
    // so once the step shows as running the frame has been dealt with and the picture can be
    // compared.
    app_event("microbrowser", {{"type", "step"}, {"index", 0}, {"status", "running"}});
    ASSERT_TRUE(b.wait_until("document.querySelector('[data-index=\"0\"]').dataset.status === 'running'"));
    EXPECT_EQ(b.run("return document.querySelector('#mb-frame').src;"), "data:image/jpeg;base64," + jpeg) << png;
    // The step is put back to ok so that the next round's wait for running cannot succeed on this
    // round's state.
    app_event("microbrowser", {{"type", "step"}, {"index", 0}, {"status", "ok"}, {"error", nullptr}, {"ms", 1}});
    ASSERT_TRUE(b.wait_until("document.querySelector('[data-index=\"0\"]').dataset.status === 'ok'"));
  }
  expect_nothing_ran();

  // Browsing: a refusal shown whole, then the page the browser shows; once a page is open the
  // address is visited in it.
  Json page = {{"open", true}, {"title", kSchedHostile}, {"url", "http://127.0.0.1:9/<b>x</b>"},
               {"frame", "data:image/jpeg;base64," + jpeg}, {"tabs", Json::array()}, {"steps", Json::array()},
               {"editable", false}, {"recording", false}, {"viewport", {{"width", 400}, {"height", 700}}}};
  Json outside = page;
  outside["frame"] = "http://127.0.0.1:9/tracker.jpg";
  outside["title"] = "Second page";
  // The replies are changed in the loaded page, so its view and call log carry on. The three
  // answers serve the next three presses of the address form: a refusal, a page with a picture,
  // and a page whose picture is a web address.
  b.run("window.__replies.microbrowser_browse = {sequence: [{error: 'the browser could not start: chromedriver: not found'}, "
        "arguments[0], arguments[1]]};",
        Json::array({page, outside}));
  // The picture already shows this same JPEG. Taking its source away first means that finding it
  // again below proves it came from the page state.
  b.run("document.querySelector('#mb-frame').removeAttribute('src');");
  b.type("#mb-address", "http://127.0.0.1:9/");
  b.click("#mb-browse button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('#page .message .error')"));
  EXPECT_EQ(b.text("#page .message .error"), "the browser could not start: chromedriver: not found");
  b.click("#mb-browse button[type=submit]");
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-title').textContent !== 'No page is open.'"));
  EXPECT_EQ(b.text("#mb-title"), kSchedHostile);
  EXPECT_EQ(b.text("#mb-url"), "http://127.0.0.1:9/<b>x</b>");
  EXPECT_EQ(b.run("return document.querySelector('#mb-frame').src;"), "data:image/jpeg;base64," + jpeg);
  // A page state whose picture is an address, not bytes, leaves the picture alone.
  b.click("#mb-browse button[type=submit]");
  // Nothing was typed since the last answer, which put the page's own address in the box. That is
  // why the log has this request as "go" with the <b>x</b> address, where the two before it were
  // "open".
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-title').textContent === 'Second page'"));
  EXPECT_EQ(b.run("return document.querySelector('#mb-frame').src;"), "data:image/jpeg;base64," + jpeg);
  expect_nothing_ran();
  // On an open page they act on it.
  EXPECT_EQ(b.run(navigation), Json({{false, "Back"}, {false, "Forward"}, {false, "Reload"}}));
  for (const char* id : {"#mb-back", "#mb-forward", "#mb-reload"}) b.click(id);
  // Seven is the state request on arrival, two opens, one go, and back, forward and reload.
  ASSERT_TRUE(b.wait_until("window.__calls.filter(c => c.cmd === 'microbrowser_browse').length === 7"));
  screenshot("web-microbrowser.png");

  // Popping out: a refusal shown whole; then the main window says where the view is.
  b.click("#mb-popout");
  ASSERT_TRUE(b.wait_until("document.querySelector('#page .message .error')"));
  // An earlier refusal used the same place on the page, so the wait alone would not tell them
  // apart; the exact text does.
  EXPECT_EQ(b.text("#page .message .error"), "the window could not be made: no display");
  b.click("#mb-popout");
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-popped')"));
  EXPECT_EQ(b.text("#mb-popped"), "The microbrowser is in its own window.");
  // Away on another page, the dock event brings the docked view back, read afresh.
  b.click("#nav-schedule");
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.page === 'schedule'"));
  // The double opens and closes no windows and sends no events of its own, so the test plays the
  // app's part and sends the dock event itself.
  app_event("microbrowser-dock", nullptr);
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1' && document.querySelector('#microbrowser')"));
  EXPECT_EQ(b.run("return location.hash;"), "#microbrowser");
  // Popped out again and docked from the main window: the app's dock event shows the view.
  b.click("#mb-popout");
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-dock-here')"));
  b.click("#mb-dock-here");
  // The button only sends the request. The view comes back with the dock event that follows, not
  // with the reply.
  ASSERT_TRUE(b.wait_until("window.__calls.filter(c => c.cmd === 'microbrowser_dock').length === 1"));
  app_event("microbrowser-dock", nullptr);
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1' && document.querySelector('#microbrowser')"));
  // Events reach only the view on show.
  app_event("microbrowser", {{"type", "run_start"}, {"name", "Second run"}, {"base_url", "http://127.0.0.1:9/"},
                             {"steps", Json::array()}});
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-run .run-head').textContent.includes('Second run')"));

  // Moving between pages changes just the hash, so the log runs on through the whole test. The
  // replay and state pair appears three times, once for each time the docked view was drawn: on
  // arrival, after the dock event on Schedule, and after docking from the main window.
  EXPECT_EQ(calls(), Json({
      "schedule_settings {}", "schedule_list {}",
      "microbrowser_replay {}", R"(microbrowser_browse {"args":{"action":"state"}})",
      R"(microbrowser_browse {"args":{"action":"open","url":"http://127.0.0.1:9/"}})",
      R"(microbrowser_browse {"args":{"action":"open","url":"http://127.0.0.1:9/"}})",
      R"(microbrowser_browse {"args":{"action":"go","url":"http://127.0.0.1:9/<b>x</b>"}})",
      R"(microbrowser_browse {"args":{"action":"back"}})", R"(microbrowser_browse {"args":{"action":"forward"}})",
      R"(microbrowser_browse {"args":{"action":"reload"}})",
      "microbrowser_popout {}", "microbrowser_popout {}",
      "schedule_settings {}", "schedule_list {}",
      "microbrowser_replay {}", R"(microbrowser_browse {"args":{"action":"state"}})",
      "microbrowser_popout {}", "microbrowser_dock {}",
      "microbrowser_replay {}", R"(microbrowser_browse {"args":{"action":"state"}})"}));
}

TEST_F(SchedMicroUi, ThePopOutWindowShowsTheViewAloneAndDocksIt) {
  // The state request made on loading is answered with an error, so the view has to come up with
  // the message shown and still take frames and run events.
  UiDriver& b = browser({{"microbrowser_replay", {{"events", Json::array()}}},
                         {"microbrowser_browse", {{"error", "the browser isn't open; enter a web address"}}},
                         {"microbrowser_dock", nullptr}});
  // Loading the window at this address, with no other page before it, is what makes it the
  // pop-out: the place is "window", the surrounding frame is not displayed and there is no button
  // to pop out again.
  b.go(url + "/#microbrowser");
  ASSERT_TRUE(b.wait_until("document.querySelector('#page').dataset.loaded === '1'"));
  EXPECT_EQ(b.run("return [document.querySelector('#microbrowser').dataset.place, "
                  "getComputedStyle(document.querySelector('#frame')).display, "
                  "Boolean(document.querySelector('#mb-popout')), document.querySelector('#mb-frame').hidden];"),
            Json({"window", "none", false, true}));
  EXPECT_EQ(b.text("#page .message .error"), "the browser isn't open; enter a web address");
  const std::string jpeg = sched_jpeg(b);
  app_event("microbrowser", {{"type", "frame"}, {"url", "http://127.0.0.1:9/"}, {"png", jpeg}});
  // The base64 text can go straight into the script's quoted string because its alphabet has no
  // quotes or backslashes.
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-frame').src === 'data:image/jpeg;base64," + jpeg + "'"));
  EXPECT_EQ(b.run("return document.querySelector('#mb-frame').hidden;"), false);
  screenshot("web-microbrowser-alone.png");
  b.click("#mb-dock");
  ASSERT_TRUE(b.wait_until("window.__calls.some(c => c.cmd === 'microbrowser_dock')"));
  // The dock event is for the main window: the pop-out keeps its view until the app closes it.
  app_event("microbrowser-dock", nullptr);
  // Ignoring the dock event leaves nothing to wait for, so a run is started after it. When its
  // heading shows, the dock event has been handled and the view is still receiving events.
  app_event("microbrowser", {{"type", "run_start"}, {"name", "After dock"}, {"base_url", ""}, {"steps", Json::array()}});
  ASSERT_TRUE(b.wait_until("document.querySelector('#mb-run .run-head').textContent.includes('After dock')"));
  EXPECT_EQ(b.run("return [location.hash, Boolean(document.querySelector('#mb-dock'))];"), Json({"#microbrowser", true}));
  // A single replay and state pair shows that the dock event did not make the pop-out draw its
  // view afresh, as it does in the main window.
  EXPECT_EQ(calls(), Json({"microbrowser_replay {}", R"(microbrowser_browse {"args":{"action":"state"}})",
                           "microbrowser_dock {}"}));
}

}  // namespace
}  // namespace qb::desktop
