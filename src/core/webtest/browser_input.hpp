// Input to the microbrowser's page and what it shows: points given as fractions of the viewport
// become DevTools mouse events in CSS pixels, the viewport is sized by fitting the window (or by
// device emulation below 500 pixels), and the page state is the snapshot every action answers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/webtest/microbrowser.hpp"

namespace qb::core::webtest {

// "Input.dispatchMouseEvent" with type, x, y, "button": "left", "clickCount": 1, then the
// entries of `extra` (an object) over them.
void dispatch_mouse(Browser& browser, std::string_view type, double x, double y, const Json& extra);
// The page's innerWidth and innerHeight; a dimension that is not a number reads 1.
std::pair<double, double> inner_size(Browser& browser);
// The fractions, clamped to 0..1, in CSS pixels of the viewport.
std::pair<double, double> page_point(Browser& browser, double fx, double fy);

// Mouse press: names and hit-tests the element, sends the event, then keeps press_target and
// editable. Release: hit-tests again, sends the event, and records a "click" when both landed
// on the same element.
void press(Browser& browser, double fx, double fy);
void release(Browser& browser, double fx, double fy);
void wheel(Browser& browser, double fx, double fy, double dx, double dy);

// {"editable", "frame", "open", "recording", "steps", "tabs", "title", "url", "viewport"}: only a
// failed screenshot fails it.
Json page_state(Browser& browser);
// One {"id", "title", "url", "active"} per handle; title and url from the DevTools target whose
// id ends the handle.
Json tab_list(const std::vector<std::string>& handles, const Json& infos, std::string_view current);

void resize_viewport(Browser& browser, uint32_t width, uint32_t height);
void fit_window(Browser& browser, uint32_t width, uint32_t height);
void apply_device_metrics(Browser& browser);

}  // namespace qb::core::webtest
