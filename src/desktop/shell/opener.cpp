#include "desktop/shell/opener.hpp"

#include <sys/wait.h>

#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"
#include "platform/fs/wildmatch.hpp"
#include "platform/net/url.hpp"
#include "platform/proc/spawn.hpp"

namespace qb::desktop::shell {

namespace {

bool any_url_matches(const std::vector<Json>& entries, const std::string& url) {
  for (const auto& entry : entries) {
    auto it = entry.find("url");
    if (entry.is_object() && it != entry.end() && it->is_string() &&
        WildPattern(it->get<std::string>(), WildMode::name).matches(url))
      return true;
  }
  return false;
}

// The threads that reap the launchers, one per launcher until it ends; joined at exit.
async::ThreadGroup& reapers() {
  static async::ThreadGroup threads;
  return threads;
}

// Starts the launcher on its own and reaps it when it ends.
void launch(const std::string& launcher, const std::string& target) {
  SessionSpawn spawn;
  pid_t pid = spawn.spawn({launcher, target}, {}, "starting " + launcher);
  reapers().spawn([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  });
}

}  // namespace

std::string url_in_scope(const ResolvedScope& scope, std::string_view url) {
  std::string text;
  try {
    text = parse_url(url).text();
  } catch (const std::exception&) {
    return "";
  }
  if (!any_url_matches(scope.allow, text) || any_url_matches(scope.deny, text)) return "";
  return text;
}

void open_url(const ResolvedScope* scope, std::string_view url, const std::string& launcher) {
  std::string target = scope ? url_in_scope(*scope, url) : "";
  if (target.empty()) fail("not allowed to open `{}`", url);
  launch(launcher, target);
}

void reveal_item_in_dir(const std::filesystem::path& path, const std::string& launcher) {
  if (!path.is_absolute()) fail("cannot show `{}`: not an absolute path", path.string());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) fail("cannot show `{}`: it does not exist", path.string());
  auto folder = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  launch(launcher, folder.lexically_normal().string());
}

}  // namespace qb::desktop::shell
