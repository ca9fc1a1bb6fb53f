// The Microbrowser page in the real desktop app under a virtual display, driven through its window
// by WebKit's WebDriver: the app's own chromium shows a loopback form whose picture is clicked and
// typed into, and a screenshot and a movie are made through the page's controls.
#include <gtest/gtest.h>

#include <regex>

#include "desktop/ui_fixtures.hpp"
#include "testing/loopback_pages.hpp"
#include "testing/poll.hpp"

namespace qb::desktop {
namespace {

using ui_testing::UiDriver;

// A field over the top half of the page and a button over the bottom half that puts the field's
// text into the title.
constexpr const char* kFormPage =
    "<!doctype html><title>Form</title><body style=\"margin:0\">"
    "<input id=name style=\"position:fixed;left:0;top:0;width:100vw;height:50vh;box-sizing:border-box;font-size:40px\">"
    "<button style=\"position:fixed;left:0;top:50vh;width:100vw;height:50vh;font-size:40px\" "
    "onclick=\"document.title = 'Hello ' + document.getElementById('name').value\">Greet</button>";

class AppMicroActionsUi : public ui_testing::AppWindowUi {
 protected:
  // A click of the mouse at the fractions (fx, fy) of the picture as it is shown.
  void click_picture(UiDriver& app, double fx, double fy) {
    Json at = app.run("const f = document.querySelector('#mb-frame'); const r = f.getBoundingClientRect();"
                      "return [Math.round(r.left + f.clientLeft + f.clientWidth * arguments[0]),"
                      "Math.round(r.top + f.clientTop + f.clientHeight * arguments[1])];",
                      Json::array({fx, fy}));
    core::webtest::webdriver_post(
        app.session(), "/actions",
        {{"actions", {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                       {"actions", {{{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", at[0]}, {"y", at[1]}},
                                    {{"type", "pointerDown"}, {"button", 0}},
                                    {{"type", "pointerUp"}, {"button", 0}}}}}}}});
  }
};

TEST_F(AppMicroActionsUi, ClicksAndTypingOnThePictureReachThePageAndAMovieIsRecorded) {
  if (!ui_testing::has_program("chromium") || !ui_testing::has_program("chromedriver"))
    GTEST_SKIP() << "chromium is not installed";
  testing::write_file(dir / "site" / "form.html", kFormPage);
  testing::LoopbackPages pages(dir / "site");
  ASSERT_TRUE(pages.serving());
  testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
  UiDriver& app = start_app();
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1'", std::chrono::seconds(60)));
  app.click("#nav-microbrowser");
  ASSERT_TRUE(app.wait_until("document.querySelector('#page').dataset.loaded === '1' && document.querySelector('#microbrowser')"));

  app.type("#mb-address", pages.url("/form.html"));
  app.click("#mb-browse button[type=submit]");
  ASSERT_TRUE(app.wait_until("document.querySelector('#mb-title').textContent === 'Form'", std::chrono::seconds(90)))
      << app.run("return document.body.innerText;");
  ASSERT_TRUE(app.wait_until("document.querySelector('#mb-frame').complete && document.querySelector('#mb-frame').naturalWidth > 0"));

  // The field, typed into through the picture; then the button.
  click_picture(app, 0.5, 0.25);
  app.type("#mb-frame", "world");
  click_picture(app, 0.5, 0.75);
  ASSERT_TRUE(app.wait_until("document.querySelector('#mb-title').textContent === 'Hello world'", std::chrono::seconds(30)))
      << app.run("return [document.querySelector('#mb-title').textContent, document.querySelector('#page .message').textContent];")
             .dump();
  screenshot("app-microbrowser-drive.png");

  // A screenshot of the page, then a movie of it.
  const std::filesystem::path captures = dir / "data" / "captures";
  app.click("#mb-screenshot");
  ASSERT_TRUE(app.wait_until("document.querySelector('#mb-captured').textContent.startsWith('Screenshot saved: ')"));
  std::filesystem::path file = app.text("#mb-captured .path");
  EXPECT_EQ(app.text("#mb-captured"), "Screenshot saved: " + file.string());
  EXPECT_EQ(file.parent_path(), captures);
  EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;

  app.click("#mb-record");
  ASSERT_TRUE(app.wait_until("document.querySelector('#mb-record').textContent === 'Stop recording'"));
  // The movie's file is made as the recording starts and grows once the first frames are written.
  ASSERT_TRUE(testing::poll_until([&] {
    for (const auto& entry : std::filesystem::directory_iterator(captures))
      if (entry.path().extension() == ".mov" && entry.file_size() > 0) return true;
    return false;
  }));
  app.click("#mb-record");
  ASSERT_TRUE(app.wait_until("document.querySelector('#mb-captured').textContent.startsWith('Movie saved: ')", std::chrono::seconds(60)))
      << app.run("return document.querySelector('#page .message').textContent;");
  file = app.text("#mb-captured .path");
  EXPECT_EQ(app.text("#mb-captured"), "Movie saved: " + file.string());
  EXPECT_EQ(app.text("#mb-record"), "Record");
  EXPECT_EQ(file.parent_path(), captures);
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(Recording .+\.mov)"))) << file;
  if (ui_testing::has_program("ffprobe")) {
    auto probe = testing::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "stream=codec_type", "-of", "csv=p=0", file.string()});
    EXPECT_EQ(probe.out, "video\n") << probe.err;
  }

  app.run("window.webkit.messageHandlers.qb.postMessage({key: window.__QB_INVOKE_KEY__, cmd: 'microbrowser_browse', "
          "args: {args: {action: 'close'}}}).then(() => { window.__closed = true; });");
  EXPECT_TRUE(app.wait_until("window.__closed === true"));
}

}  // namespace
}  // namespace qb::desktop
