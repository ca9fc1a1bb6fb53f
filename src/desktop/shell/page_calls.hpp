// Every call a page makes goes through here: the command authority decides it first, then the
// shell's own command (a "plugin:{module}|{command}" key) or the app's command table runs it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "desktop/shell/grants.hpp"
#include "platform/json/json.hpp"

namespace qb::desktop::shell {

struct PageCall {
  std::string key;      // "plugin:window|title" or an app command's name
  std::string window;   // the calling window's label
  std::string webview;  // the calling view's label
  CallOrigin origin;
  Json args = Json::object();
};

// What a shell command gets besides its arguments: the call, the grants that let it run and the
// authority (for its module's global scope).
struct PluginCallContext {
  const PageCall& call;
  const std::vector<CommandGrant>& grants;
  const CommandAuthority& authority;
};

using PluginCommand = std::function<Json(const Json& args, const PluginCallContext& context)>;
using AppCommandHandler = std::function<Json(const std::string& name, const Json& args)>;

class PageCallRouter {
 public:
  PageCallRouter(std::shared_ptr<const CommandAuthority> authority, AppCommandHandler app_commands);

  // Registers the shell's command under its key ("plugin:opener|open_url").
  void add(std::string key, PluginCommand command);

  // Runs one call. Throws "Command {key} not allowed by ACL" when the authority refuses it (the
  // command does not run), "Command {name} not found" when no shell command has the key ({name}
  // being the part after "|"), and the command's own error.
  Json route(const PageCall& call) const;

 private:
  std::shared_ptr<const CommandAuthority> authority_;
  AppCommandHandler app_commands_;
  std::map<std::string, PluginCommand, std::less<>> plugins_;
};

}  // namespace qb::desktop::shell
