// What holds a test the model wrote on the page under test while it runs. Before a script, the
// origin rule reads what the command names (a first, cheap refusal); after every command, the
// guard looks at what the command did: the addresses of other schemes the browser recorded the
// page asking for ("test must stay on {origin}: {scheme} URL"), the requests the fence refused,
// the windows the page opened and the address the page is at (each "test must stay on {origin}:
// {command} {target}" over what was found). A file input is given only files of the project's
// test-data folder, each resolved as an agent's Read is (links followed, secrets refused). A
// finding fails the command and the run goes no further.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/webtest/addresses.hpp"
#include "core/webtest/fenced_tab.hpp"
#include "core/webtest/webdriver.hpp"

namespace qb::core::webtest::runner {

class OriginGuard {
 public:
  // `tab`: the fenced tab the test runs in, none where the browser is not fenced.
  // `windows`: the session's windows as the test begins (session_windows); ignored when the
  // rule crosses origins, where new windows may go anywhere the rule allows.
  // `test_data`: the only folder whose files a file input may be given.
  OriginGuard(OriginRule rule, std::shared_ptr<FencedTab> tab, std::vector<std::string> windows,
              std::filesystem::path test_data);

  const OriginRule& rule() const { return rule_; }

  // Before a script command: what it names (OriginRule::check_command) and the page it would
  // run in.
  void before_script(const WdSession& session, std::string_view base, std::string_view command,
                     std::string_view target) const;
  // Before a command acts on an element where no fence holds the browser (a tab reached through
  // the browser link): each link, ping and form action it would follow must be on the origin, and
  // none may name another window, or "test must stay on {origin}: {command} {target}" over "the
  // {link|ping|form} leads to {url}" or "the {link|form} opens another window". Nothing is looked
  // at with a fence, over WebDriver, or when the rule crosses origins.
  void before_acting(const WdSession& session, std::string_view element, std::string_view command,
                     std::string_view target);
  // After a command, the first breach found: "the page asked for {}" (a request the fence
  // refused), "the page opened a new window", "the page is at {}". Looking may fail as the
  // session fails; that error passes unchanged.
  void after(const WdSession& session, std::string_view command, std::string_view target);
  // After the last command: what the tab recorded and the fence refused since the last look (a
  // request the page sent late).
  void after_run(std::string_view command, std::string_view target);
  // The files a file input is handed for the paths a command names: each path taken as an
  // agent's Read takes it ("~/" from the home folder, else from the test-data folder, its links
  // followed), which must be a regular file inside the test-data folder and hold no secrets
  // (read_reveals_secrets); otherwise "test must stay on {origin}: {command} {target}" over "a
  // file input may only be given files in {folder}: {path} is not one", "{path} may hold
  // secrets" or "{path} is no file".
  std::vector<std::string> files_for_input(const std::vector<std::string>& paths, std::string_view command,
                                           std::string_view target);
  // Whether a breach has been reported.
  bool breached() const { return breached_; }

 private:
  [[noreturn]] void breach(std::string_view found, std::string_view command, std::string_view target);
  void check_tab(std::string_view command, std::string_view target);

  OriginRule rule_;
  std::shared_ptr<FencedTab> tab_;
  std::vector<std::string> windows_;
  std::filesystem::path test_data_;
  bool breached_ = false;
};

// The session's windows: WebDriver's window handles; over the browser link, the tab and the
// windows it opened (DevTools page targets whose opener it is).
std::vector<std::string> session_windows(const WdSession& session);

}  // namespace qb::core::webtest::runner
