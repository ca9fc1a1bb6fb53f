#include "desktop/shell/page_calls.hpp"

#include "platform/error.hpp"

namespace qb::desktop::shell {

PageCallRouter::PageCallRouter(std::shared_ptr<const CommandAuthority> authority, AppCommandHandler app_commands)
    : authority_(std::move(authority)), app_commands_(std::move(app_commands)) {}

void PageCallRouter::add(std::string key, PluginCommand command) { plugins_[std::move(key)] = std::move(command); }

Json PageCallRouter::route(const PageCall& call) const {
  auto grants = authority_->check_call(call.key, call.window, call.webview, call.origin);
  if (!call.key.starts_with("plugin:")) return app_commands_(call.key, call.args);
  auto plugin = plugins_.find(call.key);
  if (plugin == plugins_.end()) {
    auto bar = call.key.find('|');
    fail("Command {} not found", bar == std::string::npos ? call.key : call.key.substr(bar + 1));
  }
  return plugin->second(call.args, PluginCallContext{call, grants, *authority_});
}

}  // namespace qb::desktop::shell
