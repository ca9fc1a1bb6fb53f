// The real desktop app at the two screen sizes its UI tests use, a large one and a small one:
// its window as large as the screen, pages opened from the navigation and pictured a window's
// height at a time, and what a page shows that does not fit.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "desktop/ui_fixtures.hpp"
#include "testing/scoped_env.hpp"

namespace qb::desktop::ui_testing {

// What a page shows that does not fit: each element or text whose box leaves the content box of
// the card it is in (a bordered block; else the page), an outside list marker its list leaves no
// room for, and a page wider than the window. Whatever a scrolling or clipping box holds is that
// box's own affair and not looked into.
inline constexpr const char* kLayoutFaults = R"JS(
const page = document.querySelector('#page');
const faults = [];
const CONTROLS = new Set(['INPUT', 'SELECT', 'TEXTAREA', 'BUTTON', 'IMG', 'METER', 'PROGRESS', 'CANVAS']);
const px = (v) => parseFloat(v) || 0;
function named(node) {
  const e = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
  const what = e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + [...e.classList].map((c) => '.' + c).join('');
  return node.nodeType === Node.TEXT_NODE ? `text "${node.textContent.trim().slice(0, 24)}" in ${what}` : what;
}
function isCard(e) {
  const s = getComputedStyle(e);
  return !CONTROLS.has(e.tagName) && px(s.borderLeftWidth) > 0 && px(s.borderRightWidth) > 0;
}
function contentBox(e) {
  const r = e.getBoundingClientRect();
  const s = getComputedStyle(e);
  return { left: r.left + px(s.borderLeftWidth) + px(s.paddingLeft), right: r.right - px(s.borderRightWidth) - px(s.paddingRight) };
}
function inside(node, rect, card) {
  const box = contentBox(card);
  if (rect.width === 0 && rect.height === 0) return;
  if (rect.left < box.left - 1 || rect.right > box.right + 1)
    faults.push(`${named(node)} spans ${Math.round(rect.left)}..${Math.round(rect.right)} outside ${named(card)} ` +
                `${Math.round(box.left)}..${Math.round(box.right)}`);
}
function walk(parent, card) {
  for (const node of parent.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) {
      if (!node.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) inside(node, rect, card);
    } else if (node.nodeType === Node.ELEMENT_NODE) {
      if (node.getClientRects().length === 0) continue;
      inside(node, node.getBoundingClientRect(), card);
      if (CONTROLS.has(node.tagName) || getComputedStyle(node).overflowX !== 'visible') continue;
      walk(node, isCard(node) ? node : card);
    }
  }
}
walk(page, page);
for (const li of page.querySelectorAll('li')) {
  if (li.getClientRects().length === 0) continue;
  const s = getComputedStyle(li);
  if (s.display !== 'list-item' || s.listStyleType === 'none' || s.listStylePosition !== 'outside') continue;
  if (px(getComputedStyle(li.parentElement).paddingLeft) + px(s.marginLeft) < px(s.fontSize))
    faults.push(`the marker of ${named(li)} hangs outside its list`);
}
if (document.documentElement.scrollWidth > window.innerWidth)
  faults.push(`the page is ${document.documentElement.scrollWidth} wide in a window ${window.innerWidth} wide`);
return faults;
)JS";

// Scrolls the page's pane down by its height less a little; whether it moved.
inline constexpr const char* kScrollPage =
    "const page = document.querySelector('#page'); const before = page.scrollTop;"
    "page.scrollBy(0, page.clientHeight - 40); return page.scrollTop > before;";

struct Screen {
  int width, height;
  std::string text() const { return std::to_string(width) + "x" + std::to_string(height); }
  friend void PrintTo(const Screen& screen, std::ostream* out) { *out << screen.text(); }
};

inline const Screen kLargeScreen{1280, 800};
inline const Screen kSmallScreen{800, 600};

// Makes the app's window as large as `screen`.
inline void fill_screen(UiDriver& ui, const Screen& screen) {
  core::webtest::webdriver_post(ui.session(), "/window/rect",
                                {{"x", 0}, {"y", 0}, {"width", screen.width}, {"height", screen.height}});
  EXPECT_TRUE(ui.wait_until("window.innerWidth === " + std::to_string(screen.width)))
      << ui.run("return [window.innerWidth, window.innerHeight];");
}

// The app's command `cmd` run with `args` by the page's own message handler, as a page runs it:
// {"value": its answer} or {"error": its text}.
inline Json run_command(UiDriver& ui, const std::string& cmd, const Json& args) {
  ui.run("window.__reply = undefined; window.webkit.messageHandlers.qb.postMessage({key: window.__QB_INVOKE_KEY__, "
         "cmd: arguments[0], args: arguments[1]})"
         ".then((value) => { window.__reply = {value}; }, (e) => { window.__reply = {error: String(e)}; });",
         Json::array({cmd, args}));
  EXPECT_TRUE(ui.wait_until("window.__reply !== undefined", std::chrono::seconds(90)));
  return ui.run("return window.__reply;");
}

// Opens the page `id` from the navigation and waits until it has loaded and `shown` holds.
inline void open_page(UiDriver& ui, const std::string& id, const std::string& shown = "true") {
  ui.click("#nav-" + id);
  ASSERT_TRUE(ui.wait_until("document.querySelector('#page').dataset.page === '" + id +
                                "' && document.querySelector('#page').dataset.loaded === '1' && (" + shown + ")",
                            std::chrono::seconds(90)))
      << ui.run("return document.body.innerText;");
}

// The app over dir/data and dir/home, at the screen of the test's parameter.
class ScreenAppUi : public AppWindowUi, public ::testing::WithParamInterface<Screen> {
 protected:
  ScreenAppUi() {
    env.set("QUILLBARROW_HOME", (dir / "data").string()).set("HOME", (dir / "home").string());
    for (const char* name : {"QB_MEMORY_HOME", "WM_MEMORY_HOME", "QB_MEMORY_ENV"}) env.set(name, std::nullopt);
  }

  // The app, its window as large as the screen; `app_env` adds to its environment.
  UiDriver& start_app(const std::map<std::string, std::string>& app_env = {}) {
    const Screen screen = GetParam();
    AppWindowUi::start_app(app_env, screen.text());
    fill_screen(*ui, screen);
    return *ui;
  }

  // Opens the page `id` and waits until it has loaded and `shown` holds; its pictures are named
  // after `shot`, else the page.
  void open(const std::string& id, const std::string& shown = "true", std::string shot = "") {
    open_page(*ui, id, shown);
    if (::testing::Test::HasFatalFailure()) return;
    screenshots(shots + "-" + (shot.empty() ? id : shot) + "-" + GetParam().text());
  }

  // Pictures of the whole page, a pane's height at a time (the page scrolls in its own pane, the
  // navigation stays), when QB_UI_SCREENSHOTS keeps them.
  void screenshots(const std::string& name) {
    if (!std::getenv("QB_UI_SCREENSHOTS")) return;
    for (int part = 1; part <= 8; ++part) {
      ui->run("window.__painted = false; requestAnimationFrame(() => requestAnimationFrame(() => { window.__painted = true; }));");
      EXPECT_TRUE(ui->wait_until("window.__painted"));
      screenshot(name + "-" + std::to_string(part) + ".png");
      if (ui->run(kScrollPage) != true) break;
    }
    ui->run("document.querySelector('#page').scrollTo(0, 0);");
  }

  Json faults() { return ui->run(kLayoutFaults); }

  // The first word of the pictures' names.
  std::string shots = "layout";
  testing::ScopedEnv env;
};

// The names of a test's instances: "Screen1280x800".
inline std::string screen_name(const ::testing::TestParamInfo<Screen>& info) { return "Screen" + info.param.text(); }

}  // namespace qb::desktop::ui_testing
