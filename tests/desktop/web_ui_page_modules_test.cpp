// The pages' modules in headless chromium, served by `qb serve --static`, with the app's message
// handler replaced by the recording double: the first page comes with the frame's own script, and
// another page's module (Sessions with its terminal) is fetched when that page is first shown; a
// page asked for while another's module loads is the one drawn; a module that does not load leaves
// the page empty with an error toast, and the others still work.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/ui_fixtures.hpp"
#include "platform/text/base64.hpp"

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;
using ui_testing::UiDriver;

// The bundle's file under /assets/ whose name starts with `stem` and a dash, ending in `ext`, as
// its address path.
std::string bundle_file(const fs::path& ui, const std::string& stem, const std::string& ext) {
  std::string found;
  for (const auto& entry : fs::directory_iterator(ui / "assets")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(stem + "-") && name.ends_with(ext)) {
      EXPECT_TRUE(found.empty()) << "two files for " << stem << ext;
      found = "/assets/" + name;
    }
  }
  EXPECT_FALSE(found.empty()) << "no file for " << stem << ext;
  return found;
}

// The Tasks page's calls, all answered by one empty reply, and a terminal session "t1" with
// retained output.
Json page_replies() {
  Json listed = {{"id", "t1"},         {"title", "Shell one"}, {"title_source", "manual"}, {"cwd", "/w/t1"},
                 {"mode", "terminal"}, {"status", "ready"},    {"agent", false},           {"shell", true}};
  return {{"api", {{"goals", Json::array()}, {"patterns", Json::array()}, {"runs", Json::array()}}},
          {"session:list", {{"sessions", {listed}}, {"settings", {{"theme", "system"}}}, {"active", "t1"}}},
          {"session:pty_snapshot", {{"data", base64_encode("retained line\r\n")}, {"offset", 15}}},
          {"session:files", {{"files", Json::array()}}},
          {"session:set_active", Json::object()},
          {"session:engines", {{"engines", Json::array()}}},
          {"session:agents", {{"agents", Json::array()}}}};
}

class PageModules : public ui_testing::ChromiumUi {
 protected:
  // The first page of `ui` as served, in a browser whose pages get the double.
  UiDriver& open_first_page(const fs::path& ui_dir) {
    std::string url = serve(dir / "data", "", ui_dir);
    browser("1280,900");
    swap_bridge(page_replies());
    ui->go(url + "/");
    EXPECT_TRUE(
        ui->wait_until("document.querySelector('#page').dataset.page === 'tasks' && "
                       "document.querySelector('#page').dataset.loaded === '1'"));
    return *ui;
  }

  // The paths of the files under /assets/ the page has fetched, in the order asked.
  Json fetched() {
    return ui->run(
        "return performance.getEntriesByType('resource').map(e => new URL(e.name).pathname)"
        ".filter(p => p.startsWith('/assets/'));");
  }

  // Shows the page `id` from the navigation and waits until it has drawn.
  bool go_to(const std::string& id) {
    ui->click("#nav-" + id);
    return ui->wait_until("document.querySelector('#page').dataset.page === '" + id +
                          "' && "
                          "document.querySelector('#page').dataset.loaded === '1'");
  }

  std::string current_nav() { return ui->run("return document.querySelector('#nav a[aria-current=page]').id;"); }
};

TEST_F(PageModules, SessionsFetchesItsModuleWhenFirstShownAndItsTerminalWorks) {
  const fs::path bundle = ui_testing::built_ui();
  const std::string frame_js = bundle_file(bundle, "index", ".js"), frame_css = bundle_file(bundle, "index", ".css");
  const std::string sessions_js = bundle_file(bundle, "sessions", ".js");
  const std::string sessions_css = bundle_file(bundle, "sessions", ".css");
  UiDriver& b = open_first_page(bundle);
  // The first page asks for nothing but the frame's script and style sheet.
  EXPECT_EQ(fetched(), Json({frame_js, frame_css}));
  EXPECT_EQ(b.run("return document.querySelectorAll('.xterm').length;"), 0);

  ASSERT_TRUE(go_to("sessions"));
  EXPECT_EQ(current_nav(), "nav-sessions");
  EXPECT_EQ(fetched(), Json({frame_js, frame_css, sessions_js, sessions_css}));
  // The terminal draws the session's output with its own style sheet applied (which keeps the
  // input it types into out of sight) and sends keystrokes.
  ASSERT_TRUE(b.wait_until("document.querySelector('#session-detail').dataset.terminal === 'ready'"));
  ASSERT_TRUE(b.wait_until("document.querySelector('.xterm-rows > div')?.textContent.startsWith('retained line')"));
  EXPECT_EQ(b.run("const box = document.querySelector('#session-detail .xterm-helper-textarea');"
                  "return [getComputedStyle(box).opacity, getComputedStyle(box).position];"),
            Json({"0", "absolute"}));
  b.click("#session-detail .xterm");
  b.type("#session-detail .xterm-helper-textarea", "l");
  ASSERT_TRUE(b.wait_until("window.__calls.some(c => c.args.name === 'write' && c.args.args.data === 'l')"));

  // Shown again after another page, from the module already here.
  ASSERT_TRUE(go_to("tasks"));
  EXPECT_EQ(b.run("return document.querySelectorAll('.xterm').length;"), 0);
  ASSERT_TRUE(go_to("sessions"));
  ASSERT_TRUE(b.wait_until("document.querySelector('.xterm-rows > div')?.textContent.startsWith('retained line')"));
  EXPECT_EQ(fetched(), Json({frame_js, frame_css, sessions_js, sessions_css}));
}

TEST_F(PageModules, APageAskedForWhileAModuleLoadsIsTheOneShown) {
  UiDriver& b = open_first_page(ui_testing::built_ui());
  const std::string panels = "return window.__calls.filter(c => c.cmd === 'telemetry_panel').map(c => c.args.panel);";
  // Sessions asked for, then Tasks right after the frame has started fetching the Sessions module
  // (a listener after the frame's own): Tasks is drawn, and the module, once here, draws nothing.
  b.run(
      "window.addEventListener('hashchange', () => { location.hash = '#tasks'; }, {once: true});"
      "location.hash = '#sessions';");
  ASSERT_TRUE(b.wait_until("window.__calls.filter(c => c.cmd === 'telemetry_panel').length >= 2"));
  EXPECT_EQ(b.run(panels), Json({"tasks", "tasks"}));
  // Sessions shown from the navigation afterwards draws once, when every earlier load is over.
  ASSERT_TRUE(go_to("sessions"));
  ASSERT_TRUE(b.wait_until("document.querySelector('#session-detail')?.dataset.terminal === 'ready'"));
  EXPECT_EQ(b.run(panels), Json({"tasks", "tasks", "sessions"}));
  EXPECT_EQ(current_nav(), "nav-sessions");
  EXPECT_EQ(b.run("return document.querySelectorAll('#page .xterm').length;"), 1);
}

TEST_F(PageModules, AModuleThatDoesNotLoadLeavesThePageEmptyWithAnErrorToast) {
  // The bundle without the Sessions page's script: the server answers its address with the
  // index page, which is no script.
  const fs::path bundle = dir / "ui";
  fs::copy(ui_testing::built_ui(), bundle, fs::copy_options::recursive);
  const std::string sessions_js = bundle_file(bundle, "sessions", ".js");
  fs::remove(bundle / sessions_js.substr(1));
  UiDriver& b = open_first_page(bundle);
  const std::string origin = b.run("return location.origin;");
  const size_t calls = b.run("return window.__calls.length;");

  b.click("#nav-sessions");
  ASSERT_TRUE(b.wait_until("document.querySelector('.toast[data-tone=error]')"));
  EXPECT_EQ(
      b.run("return [...document.querySelectorAll('.toast')].map(t => t.querySelector('.toast-body').textContent);"),
      Json({"The Sessions page did not load: Failed to fetch dynamically imported module: " + origin + sessions_js}));
  // Nothing of the page half drawn, nor the page before it left under the new page's name.
  EXPECT_EQ(b.run("const page = document.querySelector('#page');"
                  "return [page.dataset.page, page.dataset.loaded ?? null, page.childElementCount];"),
            Json({"sessions", nullptr, 0}));
  EXPECT_EQ(current_nav(), "nav-sessions");
  EXPECT_EQ(b.run("return window.__calls.length;"), calls);

  // The other pages still show.
  ASSERT_TRUE(go_to("tasks"));
  EXPECT_EQ(current_nav(), "nav-tasks");
  EXPECT_EQ(b.run("return document.querySelector('#goals').textContent;"), "No goals yet.");
}

}  // namespace
}  // namespace qb::desktop
