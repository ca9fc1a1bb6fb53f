#include "desktop/shell/shell_plugins.hpp"

#include <unistd.h>

#include "desktop/shell/desktop_files.hpp"
#include "desktop/shell/opener.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/arguments.hpp"
#include "platform/text/text.hpp"

namespace qb::desktop::shell {

namespace {

// A plugin command's text argument: anything but a string fails "invalid args `{key}`: expected text".
constexpr ArgumentRules kPluginArguments{.missing = "expected text", .frame = "invalid args `{key}`"};

std::string text_arg(const Json& args, const char* key) { return Arguments(args, kPluginArguments).text(key); }

Json update_json(const std::optional<UpdateInfo>& info) {
  if (!info) return Json{{"available", false}};
  return Json{{"available", true},  {"version", info->version}, {"current_version", info->current_version},
              {"notes", info->notes}, {"date", info->date}};
}

}  // namespace

void add_shell_plugins(PageCallRouter& router, const AppContext& context, std::shared_ptr<Updater> updater,
                       ShellActions actions) {
  const auto& package = context.package;
  std::string version = context.settings.version;
  router.add("plugin:app|name", [name = package.name](const Json&, const PluginCallContext&) { return Json(name); });
  router.add("plugin:app|version", [version](const Json&, const PluginCallContext&) { return Json(version); });
  router.add("plugin:app|identifier",
             [id = context.settings.identifier](const Json&, const PluginCallContext&) { return Json(id); });
  router.add("plugin:app|supports_multiple_windows",
             [](const Json&, const PluginCallContext&) { return Json(true); });

  router.add("plugin:opener|open_url", [launcher = actions.opener](const Json& args, const PluginCallContext& call) {
    open_url(call.authority.global_scope("opener"), text_arg(args, "url"), launcher);
    return Json(nullptr);
  });
  router.add("plugin:opener|reveal_item_in_dir",
             [launcher = actions.opener](const Json& args, const PluginCallContext&) {
               reveal_item_in_dir(text_arg(args, "path"), launcher);
               return Json(nullptr);
             });

  router.add("plugin:process|restart", [restart = actions.restart](const Json&, const PluginCallContext&) {
    restart();
    return Json(nullptr);
  });

  router.add("plugin:updater|check",
             [updater](const Json&, const PluginCallContext&) { return update_json(updater->check()); });
  router.add("plugin:updater|download", [updater](const Json&, const PluginCallContext&) {
    return Json{{"bytes", updater->download()}};
  });
  router.add("plugin:updater|install", [updater](const Json&, const PluginCallContext&) {
    updater->install();
    return Json(nullptr);
  });
  router.add("plugin:updater|download_and_install", [updater](const Json&, const PluginCallContext&) {
    updater->download();
    updater->install();
    return Json(nullptr);
  });

  std::string name = context.settings.product_name;
  router.add("plugin:autostart|enable", [name, exe = actions.executable](const Json&, const PluginCallContext&) {
    enable_autostart(name, exe);
    return Json(nullptr);
  });
  router.add("plugin:autostart|disable", [name](const Json&, const PluginCallContext&) {
    disable_autostart(name);
    return Json(nullptr);
  });
  router.add("plugin:autostart|is_enabled",
             [name](const Json&, const PluginCallContext&) { return Json(autostart_enabled(name)); });
}

void restart_process() {
  std::vector<std::string> args = split_nul_separated(read_file("/proc/self/cmdline"));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv.data());
  throw os_error(errno, "restarting Quillbarrow");
}

}  // namespace qb::desktop::shell
