/*
 * Keeps a hand-made recording: page scripts name the element that was hit or has the focus, the
 * answers become entries in browser.steps, and each change rewrites the whole recording file from
 * that list. The hit-test and focus scripts call window.__qbLocate, so the locator has to be in
 * the current document before either runs. Turning the steps into a project shortens "open"
 * targets to paths when they share the first one's origin.
 */
#include "core/webtest/browser_recorder.hpp"

#include "core/data_dir.hpp"
#include "core/webtest/page.hpp"
#include "platform/fs/files.hpp"

namespace qb::core::webtest {

namespace fs = std::filesystem;

// Tries id, data-testid, name, link text and exact text in that order, and takes the first that
// matches one element only; a selector that throws counts as no match. Text with a single quote is
// passed over because the XPath literal is quoted with one. The last resort is a path up to the
// nearest ancestor with a unique id, or to body: an icon-only second button in a div with id "bar"
// gives "css=#bar > button:nth-of-type(2)".
const char* const kLocateScript = R"js(
if (window.__qbLocate) return null;
const uniq = (s) => { try { return document.querySelectorAll(s).length === 1; } catch (e) { return false; } };
const xuniq = (x) => {
  try { return document.evaluate('count(' + x + ')', document, null, XPathResult.NUMBER_TYPE, null).numberValue === 1; }
  catch (e) { return false; }
};
const norm = (t) => (t || '').trim().replace(/\s+/g, ' ');
window.__qbLocate = (e) => {
  const tag = e.tagName.toLowerCase();
  if (e.id && uniq('#' + CSS.escape(e.id))) return 'id=' + e.id;
  const testid = e.getAttribute('data-testid');
  if (testid !== null && uniq('[data-testid="' + testid + '"]')) return 'css=[data-testid="' + testid + '"]';
  const name = e.getAttribute('name');
  if (name !== null && uniq('[name="' + name + '"]')) return 'name=' + name;
  const text = norm(e.innerText);
  if (tag === 'a' && text && text.length < 60 &&
      Array.from(document.links).filter((l) => norm(l.innerText) === text).length === 1) return 'linkText=' + text;
  if (text && text.length < 60 && !text.includes("'")) {
    const x = '//' + tag + "[normalize-space()='" + text + "']";
    if (xuniq(x)) return 'xpath=' + x;
  }
  const parts = [];
  for (let c = e; c; c = c.parentElement) {
    if (c.id && uniq('#' + CSS.escape(c.id))) { parts.unshift('#' + CSS.escape(c.id)); break; }
    let s = c.tagName.toLowerCase();
    const parent = c.parentElement;
    if (parent) {
      const same = Array.from(parent.children).filter((k) => k.tagName === c.tagName);
      if (same.length > 1) s += ':nth-of-type(' + (same.indexOf(c) + 1) + ')';
    }
    parts.unshift(s);
    if (!parent || parent === document.body) { parts.unshift('body'); break; }
  }
  return 'css=' + parts.join(' > ');
};
return null;
)js";

// A hit on a span inside a button names the button, through closest(). For a frame the target is
// the frame itself, while `editable` comes from the element inside it: at x 500 with the frame's
// left edge at 200, its document is asked for x 300. When that document can't be read, or has
// nothing there, the answer is editable.
const char* const kHitTestScript = R"js(
const fx = arguments[0], fy = arguments[1];
const hit = document.elementFromPoint(fx * innerWidth, fy * innerHeight);
if (!hit) return null;
const el = hit.closest('a,button,input,textarea,select,label,summary,[role=button],[role=link],[onclick],[data-testid]') || hit;
if (el === document.body || el === document.documentElement) return { target: null, editable: false };
const FIELD = 'input,textarea,select,[contenteditable],[contenteditable] *';
if (el.tagName === 'IFRAME' || el.tagName === 'FRAME') {
  let inner = null;
  try {
    const box = el.getBoundingClientRect();
    inner = el.contentDocument.elementFromPoint(fx * innerWidth - box.left, fy * innerHeight - box.top);
  } catch (e) {
    inner = null;
  }
  return { target: window.__qbLocate(el), editable: inner ? inner.matches(FIELD) : true };
}
return { target: window.__qbLocate(el), editable: el.matches(FIELD) };
)js";

const char* const kFocusScript = R"js(
const el = document.activeElement;
if (!el || el === document.body) return null;
return { target: window.__qbLocate(el), value: el.value ?? el.innerText ?? '' };
)js";

// Needed again after a navigation, since a new document starts without the function; in the same
// document a second call returns at once.
void install_locator(Browser& browser) { execute_script(*browser.driver, kLocateScript); }

// Expects install_locator to have run in this document; otherwise the script throws as soon as it
// has an element to name.
Json hit_test(Browser& browser, double fx, double fy) {
  return execute_script(*browser.driver, kHitTestScript, Json::array({fx, fy}));
}

void record_action(Browser& browser, std::string_view command, std::string_view target, std::string_view value) {
  browser.steps.push_back({std::string(command), std::string(target), std::string(value)});
  save_steps(browser);
}

void save_steps(const Browser& browser) {
  try {
    // The file is rebuilt from all steps, so a save that failed is made good by the next one that
    // succeeds.
    write_file_atomic(recording_file_path(), write_side_project(recording_project(browser, "recorded by hand")));
  } catch (const std::exception&) {
    // The recording file is a convenience; the steps stay in the browser.
  }
}

void record_typing(Browser& browser) {
  install_locator(browser);
  Json focus = execute_script(*browser.driver, kFocusScript);
  // Nothing focused, or only the body, gives null and records no step.
  if (!focus.is_object() || !focus.contains("target") || !focus["target"].is_string()) return;
  const std::string target = focus["target"].get<std::string>();
  const std::string value =
      focus.contains("value") && focus["value"].is_string() ? focus["value"].get<std::string>() : std::string();
  // Only the last step is compared. Typing "a" then "b" in one field leaves a single step with
  // "ab"; after a click in between, a second "type" step starts, again with the whole value.
  if (!browser.steps.empty() && browser.steps.back().command == "type" && browser.steps.back().target == target) {
    browser.steps.back().value = value;
    save_steps(browser);
    return;
  }
  record_action(browser, "type", target, value);
}

fs::path recording_file_path() { return data_dir() / "browser-recording.side"; }

SideProject recording_project(const Browser& browser, std::string_view name) {
  std::string base;
  // Without an "open" step `base` stays empty, and all targets are written as recorded.
  for (const RecordedStep& step : browser.steps) {
    if (step.command == "open") {
      base = url_origin(step.target);
      break;
    }
  }
  SideProject project;
  project.name = std::string(name);
  project.url = base;
  SideTest test;
  test.name = std::string(name);
  for (const RecordedStep& step : browser.steps) {
    SideCommand c;
    c.command = step.command;
    c.target = step.target;
    c.value = step.value;
    if (step.command == "open" && !base.empty() && url_origin(step.target) == base) {
      c.target = step.target.substr(base.size());
      if (c.target.empty()) c.target = "/";
    }
    test.commands.push_back(std::move(c));
  }
  project.tests.push_back(std::move(test));
  return project;
}

std::string url_origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  // With none of the three characters present the search gives npos and the rest stays whole.
  // Letter case is kept, so origins that differ only in case don't compare equal.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return std::string(url.substr(0, scheme + 3)) + std::string(rest);
}

std::string file_slug(std::string_view text) {
  std::string out;
  bool gap = false;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      // The dash waits for the next kept character, which is why leading and trailing runs leave
      // none: " Log in, twice! " gives "log-in-twice". Bytes outside ASCII count as a gap, so text
      // made only of them gives an empty slug.
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      gap = true;
    }
  }
  return out;
}

}  // namespace qb::core::webtest
