/*
 * Checks that a running test stays on its origin, by reading the browser's state around each
 * command. Findings set a flag that stays set and are thrown as errors, so the runner can tell a
 * breach from an ordinary failure through breached(). Which checks apply depends on the setup: a
 * fenced tab reports what it recorded and refused, while a linked tab without a fence has its
 * element's destinations read before the action. A rule that crosses origins drops the window
 * checks, and file inputs are limited to the test-data folder in any setup.
 */
#include "core/webtest/runner/origin_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/webtest/cdp.hpp"
#include "core/webtest/page.hpp"
#include "platform/error.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/fs/read_paths.hpp"

namespace qb::core::webtest::runner {

namespace fs = std::filesystem;

namespace {

// A missing member, a value that is not a string and a parent that is not an object all give an
// empty text, so callers have one case to test.
std::string text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

OriginGuard::OriginGuard(OriginRule rule, std::shared_ptr<FencedTab> tab, std::vector<std::string> windows,
                         fs::path test_data)
    : rule_(std::move(rule)), tab_(std::move(tab)), windows_(std::move(windows)), test_data_(std::move(test_data)) {}

// Throws before the script has run, and leaves breached_ as it was.
void OriginGuard::before_script(const WdSession& session, std::string_view base, std::string_view command,
                                std::string_view target) const {
  rule_.check_command(base, command, target);
  rule_.check_page(current_url(session), command, target);
}

// The flag is set before the throw because run_command asks breached() while it is handling the
// exception.
void OriginGuard::breach(std::string_view found, std::string_view command, std::string_view target) {
  breached_ = true;
  Error e{std::string(found)};
  e.context(fmt::format("test must stay on {}: {} {}", rule_.origin(), command, target));
  throw e;
}

void OriginGuard::check_tab(std::string_view command, std::string_view target) {
  if (!tab_) return;
  // An address of another scheme never reaches the fence: the browser's record names it.
  std::vector<std::string> foreign = tab_->take_foreign_addresses();
  // Comes before the refused requests, so when both exist the foreign scheme is the one reported.
  // The message names the scheme alone and leaves out the rest of the address.
  if (!foreign.empty()) {
    breached_ = true;
    fail("test must stay on {}: {} URL", rule_.origin(), url_scheme(foreign.front()).value_or("an unreadable"));
  }
  std::vector<std::string> refused = tab_->fence().take_refused();
  if (!refused.empty()) breach(fmt::format("the page asked for {}", refused.front()), command, target);
}

void OriginGuard::after(const WdSession& session, std::string_view command, std::string_view target) {
  // The page and its windows are looked at before the fence: what led the page elsewhere was
  // refused before the browser showed it, and so is found with it.
  const std::string url = current_url(session);
  // Only windows absent from the starting list count: with A at the start, A and B now is a
  // finding, while a window that has since closed is not.
  bool new_window = false;
  if (!rule_.cross_origin()) {
    for (const std::string& window : session_windows(session))
      new_window = new_window || std::find(windows_.begin(), windows_.end(), window) == windows_.end();
  }
  // The order decides which finding is reported: recorded requests, then a new window, then the
  // address read above.
  check_tab(command, target);
  if (new_window) breach("the page opened a new window", command, target);
  // check_page throws by itself without going through breach(), so the flag has to be set here.
  try {
    rule_.check_page(url, command, target);
  } catch (const Error&) {
    breached_ = true;
    throw;
  }
}

void OriginGuard::before_acting(const WdSession& session, std::string_view element, std::string_view command,
                                std::string_view target) {
  // With a fence, check_tab finds such requests afterwards; this look ahead serves a linked tab
  // that has none.
  if (tab_ || !session.link || rule_.cross_origin()) return;
  for (const ElementLead& lead : link_element_leads(*session.link, element)) {
    if (!rule_.allows(lead.url)) breach(fmt::format("the {} leads to {}", lead.kind, lead.url), command, target);
    // An empty name and these three keywords stay within the current window; "_blank" or a name of
    // the page's own may open another one. A ping is reported as its link, since the link is what
    // opens the window.
    const std::string& context = lead.target;
    if (!context.empty() && context != "_self" && context != "_parent" && context != "_top")
      breach(fmt::format("the {} opens another window", lead.kind == "ping" ? "link" : lead.kind), command, target);
  }
}

std::vector<std::string> OriginGuard::files_for_input(const std::vector<std::string>& paths, std::string_view command,
                                                      std::string_view target) {
  const char* home = std::getenv("HOME");
  // An unset HOME and an empty one are treated alike: there is no home folder.
  const std::optional<fs::path> home_folder = home && *home ? std::optional<fs::path>(home) : std::nullopt;
  const fs::path folder = canonical_or_same(test_data_);
  std::vector<std::string> files;
  for (const std::string& named : paths) {
    const fs::path given = resolve_tool_path(test_data_, named, home_folder);
    // The comparison uses the resolved path on both sides, so a link inside the folder that points
    // outside it is judged by where it ends.
    const fs::path resolved = canonical_or_same(given);
    std::error_code ec;
    if (!path_inside(resolved, folder) || !fs::is_directory(folder, ec))
      breach(fmt::format("a file input may only be given files in {}: {} is not one", test_data_.string(), named),
             command, target);
    if (read_reveals_secrets(given)) breach(fmt::format("{} may hold secrets", named), command, target);
    // The error_code form turns a failed lookup into false, so a missing file is refused with this
    // message instead of a filesystem exception.
    if (!fs::is_regular_file(resolved, ec)) breach(fmt::format("{} is no file", named), command, target);
    // Hands on the resolved path, the one that was compared with the folder. A refusal for any
    // path throws, so the caller never gets part of a list.
    files.push_back(resolved.string());
  }
  return files;
}

void OriginGuard::after_run(std::string_view command, std::string_view target) { check_tab(command, target); }

std::vector<std::string> session_windows(const WdSession& session) {
  if (!session.link) return window_handles(session);
  Json tab = stale_element(*session.link, "Target.getTargetInfo", Json::object());
  const std::string own = tab.is_object() && tab.contains("targetInfo") ? text_member(tab["targetInfo"], "targetId") : "";
  // An empty id must stop here: text_member also gives an empty text for a page without an opener,
  // and the comparison below would then count unrelated tabs as opened by this one.
  if (own.empty()) fail("the browser named no target for the tab");
  std::vector<std::string> windows{own};
  Json targets = stale_element(*session.link, "Target.getTargets", Json::object());
  // Indexing a missing member of a non-const object inserts null, which is not an array, so an
  // answer without the list leaves just the tab itself.
  if (targets.is_object() && targets["targetInfos"].is_array()) {
    for (const Json& info : targets["targetInfos"]) {
      if (text_member(info, "type") == "page" && text_member(info, "openerId") == own)
        windows.push_back(text_member(info, "targetId"));
    }
  }
  return windows;
}

}  // namespace qb::core::webtest::runner
