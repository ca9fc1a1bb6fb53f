/*
 * Turns pointer requests and size changes into DevTools commands and gathers the page snapshot
 * that answers a request. Points arrive as fractions and are scaled by the page's inner size, read
 * afresh each time. A press leaves its target in the browser object, and the next release compares
 * it with its own to decide whether a click is recorded. Viewports narrower than 500 are emulated
 * inside a wider window; others are reached by resizing the real window, corrected by the measured
 * difference between window and page.
 */
#include "core/webtest/browser_input.hpp"

#include <algorithm>
#include <cmath>

#include "core/webtest/browser_recorder.hpp"
#include "core/webtest/page.hpp"

namespace qb::core::webtest {

namespace {

std::string text_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A window size from a float sum: cut toward zero, held to the range of the request.
uint32_t window_dimension(double v) {
  // Converting NaN or an out-of-range double to an integer is undefined, so those cases are
  // settled before the cast.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return uint32_t(v);
}

}  // namespace

void dispatch_mouse(Browser& browser, std::string_view type, double x, double y, const Json& extra) {
  Json params = {{"type", std::string(type)}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
  // Extra entries replace the defaults of the same name, which is how a wheel event turns the left
  // button into "none".
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) params[it.key()] = it.value();
  cdp_execute(*browser.driver, "Input.dispatchMouseEvent", params);
}

std::pair<double, double> inner_size(Browser& browser) {
  Json v = execute_script(*browser.driver, "return [innerWidth, innerHeight];");
  // Each side falls back to 1 by itself when the script yields no number for it.
  auto item = [&](size_t i) { return v.is_array() && v.size() > i && v[i].is_number() ? v[i].get<double>() : 1.0; };
  return {item(0), item(1)};
}

std::pair<double, double> page_point(Browser& browser, double fx, double fy) {
  auto [w, h] = inner_size(browser);
  // Fractions outside the page are held to its edge: on a page 1200 wide, 0.25 gives 300 and 1.5
  // gives 1200. NaN would pass through clamp, so it is turned into 0 separately.
  auto unit = [](double f) { return std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0); };
  return {w * unit(fx), h * unit(fy)};
}

void press(Browser& browser, double fx, double fy) {
  install_locator(browser);
  // Tested before the event is sent, because the page's own handler may move or remove the element
  // under the pointer.
  Json hit = hit_test(browser, fx, fy);
  auto [x, y] = page_point(browser, fx, fy);
  dispatch_mouse(browser, "mousePressed", x, y, Json::object());
  browser.editable = hit.is_object() && hit.contains("editable") && hit["editable"] == true;
  browser.press_target.reset();
  if (hit.is_object() && hit.contains("target") && hit["target"].is_string())
    browser.press_target = hit["target"].get<std::string>();
}

void release(Browser& browser, double fx, double fy) {
  auto [x, y] = page_point(browser, fx, fy);
  // Again ahead of the event, since letting go can complete a click that leaves the page.
  Json hit = hit_test(browser, fx, fy);
  dispatch_mouse(browser, "mouseReleased", x, y, Json::object());
  // Taken out of the browser so that a second release without a press records nothing. A press on
  // one target released over another, as in a drag, records no click either.
  std::optional<std::string> pressed = std::move(browser.press_target);
  browser.press_target.reset();
  if (pressed && hit.is_object() && hit.contains("target") && hit["target"] == *pressed)
    record_action(browser, "click", *pressed, "");
}

void wheel(Browser& browser, double fx, double fy, double dx, double dy) {
  auto [x, y] = page_point(browser, fx, fy);
  dispatch_mouse(browser, "mouseWheel", x, y, {{"button", "none"}, {"deltaX", dx}, {"deltaY", dy}});
}

Json page_state(Browser& browser) {
  const WdSession& s = *browser.driver;
  // The one driver call here whose failure fails the whole request; the later ones fall back to
  // empty values.
  Json shot = cdp_execute(s, "Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 72}});
  std::pair<double, double> viewport{0, 0};
  try {
    viewport = inner_size(browser);
  } catch (const Error&) {
    // The state is a snapshot: what the page cannot tell now (between two documents, say) stays empty.
  }
  std::string url, title;
  try {
    url = current_url(s);
  } catch (const Error&) {
    // Empty, like the viewport above.
  }
  try {
    title = page_title(s);
  } catch (const Error&) {
    // Empty, like the viewport above.
  }
  Json tabs = Json::array();
  try {
    std::vector<std::string> handles = window_handles(s);
    std::string current;
    try {
      current = current_window(s);
    } catch (const Error&) {
      // No current tab is marked.
    }
    Json infos = Json::array();
    try {
      Json targets = cdp_execute(s, "Target.getTargets", Json::object());
      if (targets.is_object() && targets.contains("targetInfos") && targets["targetInfos"].is_array())
        infos = targets["targetInfos"];
    } catch (const Error&) {
      // The tabs are listed without their titles and addresses.
    }
    tabs = tab_list(handles, infos, current);
  } catch (const Error&) {
    // No tabs are listed, like the viewport above.
  }
  // Stays null when nothing is being recorded; otherwise it holds the seconds since the start.
  Json recording = nullptr;
  if (browser.recording) {
    auto elapsed = std::chrono::steady_clock::now() - browser.recording->started;
    recording = std::chrono::duration<double>(elapsed).count();
  }
  return {{"open", true},
          {"url", url},
          {"title", title},
          {"editable", browser.editable},
          {"steps", to_json(browser.steps)},
          {"viewport", Json::array({viewport.first, viewport.second})},
          {"recording", recording},
          {"tabs", tabs},
          {"frame", "data:image/jpeg;base64," + text_of(shot, "data")}};
}

Json tab_list(const std::vector<std::string>& handles, const Json& infos, std::string_view current) {
  Json out = Json::array();
  for (const std::string& handle : handles) {
    Json info;
    if (infos.is_array()) {
      for (const Json& candidate : infos) {
        if (!candidate.is_object() || !candidate.contains("targetId") || !candidate["targetId"].is_string()) continue;
        // A driver may put a prefix before the DevTools id, so the end is compared:
        // "CDwindow-AB12" matches "AB12". A handle without a match is still listed, with an empty
        // title and address.
        if (handle.ends_with(candidate["targetId"].get<std::string>())) {
          info = candidate;
          break;
        }
      }
    }
    out.push_back({{"id", handle}, {"title", text_of(info, "title")}, {"url", text_of(info, "url")}, {"active", handle == current}});
  }
  return out;
}

void resize_viewport(Browser& browser, uint32_t width, uint32_t height) {
  // For 390 by 800 the window is fitted to 500 by 800 and the page is then told that it is 390
  // wide.
  if (width < 500) {
    fit_window(browser, 500, height);
    browser.emulated_size = std::make_pair(width, height);
    apply_device_metrics(browser);
    return;
  }
  if (browser.emulated_size) {
    // The override is lifted before fit_window, which reads the page's inner size and would
    // otherwise measure the emulated one.
    browser.emulated_size.reset();
    cdp_execute(*browser.driver, "Emulation.clearDeviceMetricsOverride", Json::object());
  }
  fit_window(browser, width, height);
}

void fit_window(Browser& browser, uint32_t width, uint32_t height) {
  // Measured once and then kept. If a 1280 by 800 window leaves a page of 1264 by 713, the
  // difference is 16 and 87, and the window is set to 1296 by 887 to give the page its full size.
  if (!browser.window_chrome) {
    set_window_size(*browser.driver, width, height);
    auto [iw, ih] = inner_size(browser);
    browser.window_chrome = std::make_pair(double(width) - iw, double(height) - ih);
  }
  auto [dw, dh] = *browser.window_chrome;
  // Where window and page are the same size, a page that already fits needs no further resize.
  if (std::abs(dw) < 1 && std::abs(dh) < 1) {
    auto [iw, ih] = inner_size(browser);
    if (iw == double(width) && ih == double(height)) return;
  }
  set_window_size(*browser.driver, window_dimension(double(width) + dw), window_dimension(double(height) + dh));
}

void apply_device_metrics(Browser& browser) {
  // Does nothing unless a narrow size is in force, so it can be called after every change of tab.
  if (!browser.emulated_size) return;
  cdp_execute(*browser.driver, "Emulation.setDeviceMetricsOverride",
              {{"width", browser.emulated_size->first},
               {"height", browser.emulated_size->second},
               {"deviceScaleFactor", 1},
               {"mobile", false}});
}

}  // namespace qb::core::webtest
