// The recording of what a person does in the microbrowser by hand, as .side steps: the page
// scripts that name elements and find what was hit or has the focus, the typing rule, and the
// project that the steps make, kept in browser-recording.side after every change.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/webtest/microbrowser.hpp"
#include "core/webtest/side.hpp"

namespace qb::core::webtest {

// Defines window.__qbLocate(element) in the page unless it is there already.
extern const char* const kLocateScript;
// arguments [fx, fy]: null, or {target: locator or null, editable} for the element at the point.
extern const char* const kHitTestScript;
// null, or {target, value} of the focused element (not the body).
extern const char* const kFocusScript;

void install_locator(Browser& browser);
Json hit_test(Browser& browser, double fx, double fy);

// Appends the step and saves all steps; never fails.
void record_action(Browser& browser, std::string_view command, std::string_view target, std::string_view value);
// Writes the steps as "recorded by hand" to browser-recording.side; errors are dropped.
void save_steps(const Browser& browser);
// Records the focused field's whole value as a "type" step, updating the last step when it is a
// "type" of the same field.
void record_typing(Browser& browser);

// The data folder's browser-recording.side.
std::filesystem::path recording_file_path();
// The steps as a project: url is the origin of the first "open"; "open" targets on that origin
// are written as paths.
SideProject recording_project(const Browser& browser, std::string_view name);

// Scheme, host and port: the text before "://" and after it up to "/", "?" or "#"; empty
// without "://".
std::string url_origin(std::string_view url);
// Lower-case ASCII letters and digits, every other run of characters one "-", none at the ends.
std::string file_slug(std::string_view text);

}  // namespace qb::core::webtest
