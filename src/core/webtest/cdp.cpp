/*
 * Drives a page through DevTools methods over the link, naming elements by ids that a registry in
 * the page, window.__qbx, gives out. cdp_evaluate wraps each script in the page library and turns
 * its failures into WebDriverError. Clicking and typing take two stages: a script scrolls to the
 * element and checks it, then input events go to the point or focus it settled on. An id holds
 * only in the document that issued it, so after a navigation the element has to be found again.
 */
#include "core/webtest/cdp.hpp"

#include <fmt/format.h>

#include <thread>

#include "platform/json/dump.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest {

namespace {

using namespace std::chrono_literals;

// The library every evaluation carries; only the handle registry window.__qbx outlives it.
constexpr std::string_view kPageLibrary = R"js(
const K = "element-6066-11e4-a52e-4f735466cecf";
if (!window.__qbx) Object.defineProperty(window, "__qbx", {value: {n: 0, m: new Map(), w: new WeakMap()}, enumerable: false});
const R = window.__qbx;
const fail = (code, msg) => { const e = new Error(msg); e.__qb = code; throw e; };
const get = (id) => {
  const el = R.m.get(id);
  if (!el) fail("stale element reference", "element " + id + " is not on this page any more (it navigated or re-rendered)");
  if (!el.isConnected) fail("stale element reference", "element " + id + " is no longer attached to the page");
  return el;
};
const put = (el) => {
  let id = R.w.get(el);
  if (!id) { R.n += 1; id = "x" + R.n; R.w.set(el, id); R.m.set(id, el); }
  return id;
};
const inn = (v) => {
  if (Array.isArray(v)) return v.map(inn);
  if (v !== null && typeof v === "object") {
    if (typeof v[K] === "string") return get(v[K]);
    const o = {};
    for (const k of Object.keys(v)) o[k] = inn(v[k]);
    return o;
  }
  return v;
};
const out = (v, d) => {
  if (v === undefined || v === null || d > 20) return null;
  if (v instanceof Element) return {[K]: put(v)};
  if (v instanceof NodeList || v instanceof HTMLCollection) v = Array.from(v);
  if (Array.isArray(v)) return v.map((x) => out(x, d + 1));
  if (typeof v === "function" || typeof v === "symbol") return null;
  if (typeof v === "bigint") return v.toString();
  if (typeof v === "number" && !isFinite(v)) return null;
  if (typeof v === "object") {
    if (v === window || v instanceof Node || v instanceof Window) return null;
    const o = {};
    for (const k of Object.keys(v)) o[k] = out(v[k], d + 1);
    return o;
  }
  return v;
};
const norm = (s) => (s || "").replace(/\s+/g, " ").trim();
const find = (using, value, root, all) => {
  root = root || document;
  let found = [];
  if (using === "css selector") {
    try { found = all ? Array.from(root.querySelectorAll(value)) : [root.querySelector(value)]; }
    catch (e) { fail("invalid selector", "bad CSS selector " + JSON.stringify(value) + ": " + e.message); }
  } else if (using === "xpath") {
    let snap;
    try { snap = document.evaluate(value, root, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); }
    catch (e) { fail("invalid selector", "bad XPath " + JSON.stringify(value) + ": " + e.message); }
    for (let i = 0; i < snap.snapshotLength; i++) if (snap.snapshotItem(i) instanceof Element) found.push(snap.snapshotItem(i));
  } else if (using === "link text") {
    found = Array.from(root.querySelectorAll("a")).filter((a) => norm(a.innerText) === norm(value));
  } else if (using === "partial link text") {
    found = Array.from(root.querySelectorAll("a")).filter((a) => norm(a.innerText).includes(norm(value)));
  } else {
    fail("invalid argument", "the " + using + " locator is for phones (Appium); on --target remote use css=, xpath=, id=, name= or linkText=");
  }
  found = found.filter((e) => e);
  if (all) return found;
  if (!found.length) fail("no such element", "no element matches " + using + " " + JSON.stringify(value));
  return found[0];
};
const visible = (el) => {
  const t = el instanceof HTMLOptionElement ? (el.closest("select") || el) : el;
  if (typeof t.checkVisibility === "function" && !t.checkVisibility({visibilityProperty: true})) return false;
  const r = t.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const describe = (el) => {
  let s = el.tagName.toLowerCase();
  if (el.id) s += "#" + el.id;
  if (typeof el.className === "string" && el.className.trim()) s += "." + el.className.trim().split(/\s+/).join(".");
  return s;
};)js";

// An option is selected by script and gets its input and change events there, which {done: true}
// reports. Other elements are aimed at through their first client rectangle, because the middle of
// a link wrapped over two lines may lie outside its text. The point is kept within the window: a
// box at 1200 that is 400 wide has its centre at 1400, which becomes 1279 in a window of 1280.
// With arguments[1] the topmost element there must be the target, something inside it, its shadow
// host's content or its label.
constexpr std::string_view kClickPointScript = R"js(
const el = arguments[0];
if (el instanceof HTMLOptionElement) {
  const s = el.closest("select");
  if (el.disabled || (s && s.disabled)) fail("element not interactable", "the option is disabled");
  el.selected = true;
  if (s) { s.dispatchEvent(new Event("input", {bubbles: true})); s.dispatchEvent(new Event("change", {bubbles: true})); }
  return {done: true};
}
el.scrollIntoView({block: "center", inline: "center", behavior: "instant"});
const rects = el.getClientRects();
if (!rects.length || !visible(el)) fail("element not interactable", "element " + describe(el) + " isn't visible");
const r = rects[0];
const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
if (arguments[1]) {
  const hit = document.elementFromPoint(x, y);
  if (!hit) fail("element not interactable", "element " + describe(el) + " is outside the window");
  const root = el.getRootNode();
  const ok = hit === el || el.contains(hit) || (root instanceof ShadowRoot && root.host.contains(hit)) ||
      (hit.shadowRoot && hit.shadowRoot.contains(el)) || (hit instanceof HTMLLabelElement && hit.control === el);
  if (!ok) fail("element click intercepted", "element " + describe(el) + " is covered by " + describe(hit) + ", which would get the click");
}
return {x: x, y: y, hidden: document.visibilityState === "hidden"};
)js";

// A file input returns before the focus steps, as it is filled by a different route. Elsewhere the
// caret goes to the end, so typed text follows what the field holds; input types without a text
// selection throw there, and that is ignored. Focus on a descendant or within the shadow root
// counts as the element's own.
constexpr std::string_view kTypePrepareScript = R"js(
const el = arguments[0];
if (el instanceof HTMLInputElement && el.type === "file") return "file";
el.scrollIntoView({block: "center", behavior: "instant"});
if (el.disabled) fail("element not interactable", "element " + describe(el) + " is disabled");
if (document.activeElement !== el) el.focus();
const a = document.activeElement;
if (!(a === el || el.contains(a) || (el.shadowRoot && el.shadowRoot.activeElement))) fail("element not interactable", "element " + describe(el) + " can't take keyboard focus");
if (typeof el.value === "string" && el.setSelectionRange) { try { el.setSelectionRange(el.value.length, el.value.length); } catch (e) {} }
return "ok";
)js";

// Run on the element in a world of its own: the prototypes' own getters, which the page cannot
// have replaced there, and a form's own action and target, which an input named "action" would
// hide behind the form's named properties.
constexpr std::string_view kLeadsFunction = R"js(function () {
  const own = (proto, name, node) => Object.getOwnPropertyDescriptor(proto, name).get.call(node);
  const leads = [];
  for (let n = this; n; n = n.parentNode || (n instanceof ShadowRoot ? n.host : null)) {
    const proto = n instanceof HTMLAnchorElement ? HTMLAnchorElement.prototype : n instanceof HTMLAreaElement ? HTMLAreaElement.prototype : null;
    if (!proto || !n.hasAttribute("href")) continue;
    const target = own(proto, "target", n);
    leads.push(["link", own(proto, "href", n), target]);
    for (const p of (n.getAttribute("ping") || "").split(/\s+/)) if (p) leads.push(["ping", new URL(p, document.baseURI).href, target]);
  }
  const form = "form" in this ? this.form : this.closest && this.closest("form");
  if (form instanceof HTMLFormElement) {
    const submitter = this.hasAttribute("formaction");
    const url = submitter ? this.formAction : own(HTMLFormElement.prototype, "action", form);
    const target = this.hasAttribute("formtarget") ? this.formTarget : own(HTMLFormElement.prototype, "target", form);
    leads.push(["form", url, target]);
  }
  return leads;
})js";

// One key as the DevTools key events describe it, found by the private-use code point that
// WebDriver text carries for it.
struct KeyInfo {
  char32_t code;
  const char* key;
  const char* dom_code;
  // Sent as both the Windows and the native key code.
  int vk;
  const char* text;  // nullptr: none
};
// A key left out of this table is refused by link_type_text. Both U+E006 and U+E007 give Enter,
// whose "\r" makes the press produce a character as well.
constexpr KeyInfo kKeys[] = {
    {0xE003, "Backspace", "Backspace", 8, nullptr}, {0xE004, "Tab", "Tab", 9, nullptr},
    {0xE006, "Enter", "Enter", 13, "\r"},           {0xE007, "Enter", "Enter", 13, "\r"},
    {0xE00C, "Escape", "Escape", 27, nullptr},      {0xE00D, " ", "Space", 32, " "},
    {0xE00E, "PageUp", "PageUp", 33, nullptr},      {0xE00F, "PageDown", "PageDown", 34, nullptr},
    {0xE010, "End", "End", 35, nullptr},            {0xE011, "Home", "Home", 36, nullptr},
    {0xE012, "ArrowLeft", "ArrowLeft", 37, nullptr}, {0xE013, "ArrowUp", "ArrowUp", 38, nullptr},
    {0xE014, "ArrowRight", "ArrowRight", 39, nullptr}, {0xE015, "ArrowDown", "ArrowDown", 40, nullptr},
    {0xE017, "Delete", "Delete", 46, nullptr},
};

// The pointer is into the static table and stays valid; null means there is no entry.
const KeyInfo* key_info(char32_t code) {
  for (const KeyInfo& k : kKeys)
    if (k.code == code) return &k;
  return nullptr;
}

// A missing member, one of another type and an empty string all come back as "", which the callers
// looking for an object id treat as no element.
std::string member_text(const Json& object, const char* key) {
  if (object.is_object() && object.contains(key) && object[key].is_string()) return object[key].get<std::string>();
  return {};
}

}  // namespace

// `script` is a function body: it must return its result, may return a promise, and reads `args`
// through `arguments`. Element references in the arguments become elements before the call, and
// elements in the result become references after it. Both conversions sit inside the try, so a
// stale id comes back as a coded answer, not as an exception. Functions and values nested more
// than 20 levels deep come back as null.
Json cdp_evaluate(BrowserLink& link, std::string_view script, const Json& args) {
  std::string expression = "(async () => { " + std::string(kPageLibrary) +
                           "\ntry { const __a = inn(" + dump_json(args) + "); const __r = await (function () {\n" + std::string(script) +
                           "\n}).apply(window, __a); return {ok: true, v: out(__r, 0)}; } catch (e) { return {ok: "
                           "false, code: (e && e.__qb) || \"javascript error\", msg: (e && e.message !== undefined) ? "
                           "String(e.message) : String(e)}; } })()";
  // The expression is an async call, so without awaitPromise the answer would describe a pending
  // promise instead of its value.
  Json r = stale_element(link, "Runtime.evaluate",
                         {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}});
  // Errors thrown while the script runs are caught in the page; this branch is for what fails
  // outside that try, such as a script that doesn't parse. The exception's description is
  // preferred to the shorter general text.
  if (r.is_object() && r.contains("exceptionDetails")) {
    const Json& d = r["exceptionDetails"];
    std::string message = "script failed";
    if (d.is_object() && d.contains("exception") && d["exception"].is_object() &&
        d["exception"].contains("description") && d["exception"]["description"].is_string())
      message = d["exception"]["description"].get<std::string>();
    else if (d.is_object() && d.contains("text") && d["text"].is_string())
      message = d["text"].get<std::string>();
    throw WebDriverError({"javascript error", message});
  }
  Json result = r.is_object() && r.contains("result") ? r["result"] : Json(nullptr);
  Json v = result.is_object() && result.contains("value") ? result["value"] : Json(nullptr);
  if (v.is_object() && v.contains("ok") && v["ok"] == true) return v.contains("v") ? v["v"] : Json(nullptr);
  if (v.is_object() && v.contains("ok") && v["ok"] == false) {
    // Codes set by the library's fail(), such as "no such element", pass through unchanged; other
    // errors are reported as "javascript error".
    bool coded = v.contains("code") && v["code"].is_string();
    throw WebDriverError({coded ? v["code"].get<std::string>() : "javascript error", member_text(v, "msg")});
  }
  fail("the page gave no result (got {})", dump_json(result));
}

// Asks every 100 ms. The deadline is looked at only after an unsuccessful ask, so even a limit of
// 0 asks once.
void wait_page_loaded(BrowserLink& link, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      if (cdp_evaluate(link, "return document.readyState;") == "complete") return;
    } catch (const Detached&) {
      // Detached is an Error too, so it has to be caught first; otherwise the loop would go on
      // asking a run that has ended until the limit.
      throw;
    } catch (const Error&) {
      // Between two documents the page answers with an error; ask again.
    }
    if (std::chrono::steady_clock::now() >= deadline) fail("the page didn't finish loading within {} s", limit.count());
    std::this_thread::sleep_for(100ms);
  }
}

// ClickHandled means the script has done the whole click, and the caller must send no mouse
// events. A ClickPoint is in CSS pixels of the viewport and holds only while the page doesn't
// move.
std::variant<ClickHandled, ClickPoint> element_click_point(BrowserLink& link, std::string_view id, bool hit_test) {
  Json r = cdp_evaluate(link, kClickPointScript, Json::array({element_json(id), hit_test}));
  if (r.is_object() && r.contains("done") && r["done"] == true) return ClickHandled{};
  // A tab in the background is brought forward before the caller sends input to the point.
  if (r.is_object() && r.contains("hidden") && r["hidden"] == true) stale_element(link, "Page.bringToFront", Json::object());
  // Both coordinates must be numbers; a partial answer stops here before any event goes out.
  if (!r.is_object() || !r.contains("x") || !r["x"].is_number()) fail("no x");
  if (!r.contains("y") || !r["y"].is_number()) fail("no y");
  return ClickPoint{r["x"].get<double>(), r["y"].get<double>()};
}

// "button" names the button that changed and "buttons" those still held, so a release carries
// "left" with 0. A move has no button and a click count of 0, whatever `count` says.
void dispatch_mouse_event(BrowserLink& link, std::string_view type, double x, double y, int64_t count) {
  const bool moved = type == "mouseMoved";
  stale_element(link, "Input.dispatchMouseEvent",
                {{"type", std::string(type)},
                 {"x", x},
                 {"y", y},
                 {"button", moved ? "none" : "left"},
                 {"buttons", type == "mousePressed" ? 1 : 0},
                 {"clickCount", moved ? 0 : count}});
}

// The point is hit-tested, so a covered element throws before the page has seen any event. The
// move comes first so that hover effects and handlers run before the press, as with a real mouse.
void link_click(BrowserLink& link, std::string_view id) {
  auto point = element_click_point(link, id, true);
  const auto* p = std::get_if<ClickPoint>(&point);
  // The element was an option, already selected by the script.
  if (!p) return;
  dispatch_mouse_event(link, "mouseMoved", p->x, p->y, 0);
  dispatch_mouse_event(link, "mousePressed", p->x, p->y, 1);
  dispatch_mouse_event(link, "mouseReleased", p->x, p->y, 1);
}

// Without `double_click` this only moves the pointer onto the element: no button is pressed, and
// an element lying over it is not an error.
void link_pointer_click(BrowserLink& link, std::string_view id, bool double_click) {
  auto point = element_click_point(link, id, double_click);
  const auto* p = std::get_if<ClickPoint>(&point);
  if (!p) return;
  dispatch_mouse_event(link, "mouseMoved", p->x, p->y, 0);
  if (!double_click) return;
  // The count has to rise from 1 to 2, since the browser makes a double click from the second
  // press's count; two presses with count 1 would be two single clicks.
  for (int n = 1; n <= 2; ++n) {
    dispatch_mouse_event(link, "mousePressed", p->x, p->y, n);
    dispatch_mouse_event(link, "mouseReleased", p->x, p->y, n);
  }
}

// Cuts text into plain runs and single special keys, in order: "ab", U+E007, "c" gives {"ab", 0},
// {"", 0xE007}, {"c", 0}. A piece has either text or a key, and empty text gives no pieces.
std::vector<TypedPiece> split_typed_text(std::string_view text) {
  std::vector<TypedPiece> pieces;
  std::string run;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = at;
    // next_char moves `at` past the character, so start to `at` covers its bytes and the run keeps
    // them as they were.
    char32_t c = next_char(text, at);
    // This is the Unicode private-use area, where WebDriver places its keys; a character from it
    // is therefore never typed as text.
    if (c >= 0xE000 && c <= 0xF8FF) {
      if (!run.empty()) pieces.push_back({std::move(run), 0});
      // A moved-from string has no specified content, so it is cleared before the next run starts.
      run.clear();
      pieces.push_back({"", c});
    } else {
      run.append(text.substr(start, at - start));
    }
  }
  if (!run.empty()) pieces.push_back({std::move(run), 0});
  return pieces;
}

// Follows the element from the page's registry to its DOM node, and from there into an isolated
// world, where the reading function runs. Page scripts can't alter the getters in that world, so
// the addresses are the browser's own. Each row is a kind, an address and a target: a link inside
// a form gives a "link" row and a "form" row.
std::vector<ElementLead> link_element_leads(BrowserLink& link, std::string_view id) {
  // returnByValue is off because the next call needs a handle to the element, not a copy. Writing
  // the id as JSON makes it a quoted script string whatever characters it has.
  Json main = stale_element(link, "Runtime.evaluate",
                            {{"expression", "window.__qbx && window.__qbx.m.get(" + dump_json(Json(std::string(id))) + ")"},
                             {"returnByValue", false}});
  const std::string object_id = main.is_object() && main.contains("result") ? member_text(main["result"], "objectId") : "";
  if (object_id.empty()) fail("the element is gone");
  // An object id belongs to one world, while the backend node id names the same node in all of
  // them, so it is what carries the element across.
  Json node = stale_element(link, "DOM.describeNode", {{"objectId", object_id}});
  if (!node.is_object() || !node.contains("node") || !node["node"].is_object() || !node["node"].contains("backendNodeId"))
    fail("the element is gone");
  // The isolated world is made in the tab's top frame, whose id heads the frame tree.
  Json frames = stale_element(link, "Page.getFrameTree", Json::object());
  const std::string frame = frames.is_object() && frames.contains("frameTree") && frames["frameTree"].is_object() &&
                                    frames["frameTree"].contains("frame")
                                ? member_text(frames["frameTree"]["frame"], "id")
                                : "";
  Json world = stale_element(link, "Page.createIsolatedWorld", {{"frameId", frame}, {"worldName", "quillbarrow-leads"}});
  if (!world.is_object() || !world.contains("executionContextId")) fail("the browser made no world to read the element in");
  Json there = stale_element(link, "DOM.resolveNode", {{"backendNodeId", node["node"]["backendNodeId"]},
                                                       {"executionContextId", world["executionContextId"]}});
  const std::string isolated =
      there.is_object() && there.contains("object") ? member_text(there["object"], "objectId") : "";
  if (isolated.empty()) fail("the element is gone");
  Json read = stale_element(link, "Runtime.callFunctionOn", {{"objectId", isolated},
                                                             {"functionDeclaration", std::string(kLeadsFunction)},
                                                             {"returnByValue", true}});
  // An exception in the reading function is an error, not an empty list, which would say that the
  // element leads nowhere.
  if (read.is_object() && read.contains("exceptionDetails")) fail("the element's links could not be read");
  const Json value = read.is_object() && read.contains("result") && read["result"].is_object() && read["result"].contains("value")
                         ? read["result"]["value"]
                         : Json::array();
  std::vector<ElementLead> leads;
  for (const Json& lead : value.is_array() ? value : Json::array()) {
    // One malformed row fails the whole read, so that no lead is silently dropped from the answer.
    if (!lead.is_array() || lead.size() != 3 || !lead[0].is_string() || !lead[1].is_string() || !lead[2].is_string())
      fail("the element's links could not be read");
    leads.push_back({lead[0].get<std::string>(), lead[1].get<std::string>(), lead[2].get<std::string>()});
  }
  return leads;
}

// One path per line, with outer white space removed and blank lines skipped: " a.txt \r\n\nb
// c.txt" gives "a.txt" and "b c.txt".
std::vector<std::string> file_lines(std::string_view text) {
  std::vector<std::string> files;
  size_t start = 0;
  // `start` may equal the size after a final newline, or with empty text; that last pass sees an
  // empty line and adds nothing.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && std::isspace((unsigned char)line.front())) line.remove_prefix(1);
    while (!line.empty() && std::isspace((unsigned char)line.back())) line.remove_suffix(1);
    if (!line.empty()) files.push_back(std::string(line));
    // With no newline left, `end` is the size, so this steps past it and ends the loop.
    start = end + 1;
  }
  return files;
}

// For a file input the text is a list of paths. For other elements it is typed at the focus that
// the prepare script has just set, so nothing may move the focus between the two.
void link_type_text(BrowserLink& link, std::string_view id, std::string_view text, const FileChoice& choose) {
  Json prepared = cdp_evaluate(link, kTypePrepareScript, Json::array({element_json(id)}));
  if (prepared == "file") {
    const std::string held = dump_json(Json(std::string(id)));
    // The registry is asked again for a handle, because DOM.setFileInputFiles takes an object id
    // and not the registry's own.
    Json r = stale_element(link, "Runtime.evaluate",
                           {{"expression", "window.__qbx && window.__qbx.m.get(" + held + ")"}, {"returnByValue", false}});
    std::string object_id;
    if (r.is_object() && r.contains("result")) object_id = member_text(r["result"], "objectId");
    if (object_id.empty()) fail("the file input is gone");
    const std::vector<std::string> lines = file_lines(text);
    // When `choose` is set, its answer is sent in place of the lines, and an exception from it
    // leaves the input untouched.
    const Json files = choose ? choose(lines) : lines;
    stale_element(link, "DOM.setFileInputFiles", {{"files", files}, {"objectId", object_id}});
    return;
  }
  for (const TypedPiece& piece : split_typed_text(text)) {
    if (!piece.key) {
      // A run goes in whole, without a key press for each character.
      stale_element(link, "Input.insertText", {{"text", piece.text}});
      continue;
    }
    const KeyInfo* k = key_info(piece.key);
    // Pieces are sent as the loop reaches them, so the text before an unsupported key has already
    // been typed when this throws.
    if (!k) throw unsupported_on_remote(fmt::format("the WebDriver key U+{:04X} (modifiers and function keys)", uint32_t(piece.key)));
    // "keyDown" is for a key that also produces a character, such as Enter with "\r"; "rawKeyDown"
    // is for one that doesn't, such as Tab.
    Json down = {{"type", k->text ? "keyDown" : "rawKeyDown"}, {"key", k->key}, {"code", k->dom_code},
                 {"windowsVirtualKeyCode", k->vk}, {"nativeVirtualKeyCode", k->vk}};
    if (k->text) {
      down["text"] = k->text;
      down["unmodifiedText"] = k->text;
    }
    stale_element(link, "Input.dispatchKeyEvent", down);
    // The release repeats the key's names and codes but carries no text, so the character is
    // entered once.
    stale_element(link, "Input.dispatchKeyEvent",
                  {{"type", "keyUp"}, {"key", k->key}, {"code", k->dom_code}, {"windowsVirtualKeyCode", k->vk},
                   {"nativeVirtualKeyCode", k->vk}});
  }
}

}  // namespace qb::core::webtest
