#include "desktop/shell/manifests.hpp"

#include <initializer_list>

namespace qb::desktop::shell {

namespace {

using Names = std::initializer_list<std::string_view>;

PermissionGroup default_group(std::vector<std::string> members) {
  return PermissionGroup{"default", "", std::move(members)};
}

// A module whose permissions are exactly an allow and a deny for each command.
PermissionManifest module_manifest(Names commands, Names default_members) {
  PermissionManifest manifest;
  for (auto command : commands) {
    std::string word = permission_word(command);
    PermissionEntry allow;
    allow.identifier = "allow-" + word;
    allow.allowed_commands = {std::string(command)};
    PermissionEntry deny;
    deny.identifier = "deny-" + word;
    deny.denied_commands = {std::string(command)};
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  manifest.default_set = default_group({default_members.begin(), default_members.end()});
  return manifest;
}

PermissionManifest core_union() {
  PermissionManifest manifest;
  manifest.default_set = default_group({"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"});
  return manifest;
}

PermissionManifest app_manifest() {
  return module_manifest({"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
                          "fetch_data_store_identifiers", "identifier", "name", "register_listener",
                          "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
                          "supports_multiple_windows", "urvel_version", "version"},
                         {"allow-version", "allow-name", "allow-urvel-version", "allow-identifier", "allow-bundle-type",
                          "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"});
}

PermissionManifest event_manifest() {
  return module_manifest({"emit", "emit_to", "listen", "unlisten"},
                         {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"});
}

PermissionManifest image_manifest() {
  return module_manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"});
}

PermissionManifest menu_manifest() {
  return module_manifest(
      {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
       "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
       "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"},
      {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at", "allow-items",
       "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
       "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
       "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp", "allow-is-checked",
       "allow-set-checked", "allow-set-icon"});
}

PermissionManifest path_manifest() {
  return module_manifest({"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                          "resolve_directory"},
                         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
                          "allow-extname", "allow-basename", "allow-is-absolute"});
}

PermissionManifest resources_manifest() { return module_manifest({"close"}, {"allow-close"}); }

PermissionManifest tray_manifest() {
  return module_manifest({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                          "set_title", "set_tooltip", "set_visible"},
                         {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
                          "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
                          "allow-set-icon-as-template", "allow-set-icon-with-as-template",
                          "allow-set-show-menu-on-left-click"});
}

PermissionManifest webview_manifest() {
  return module_manifest({"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                          "set_webview_background_color", "set_webview_focus", "set_webview_position",
                          "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
                          "webview_show", "webview_size"},
                         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                          "allow-internal-toggle-devtools"});
}

PermissionManifest window_manifest() {
  return module_manifest(
      {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
       "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
       "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
       "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
       "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
       "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
       "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
       "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
       "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
       "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
       "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
       "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
       "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
       "toggle_maximize", "unmaximize", "unminimize"},
      {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
       "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
       "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
       "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
       "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position",
       "allow-theme", "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
       "allow-internal-toggle-maximize"});
}

PermissionManifest autostart_manifest() {
  return module_manifest({"disable", "enable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"});
}

PermissionManifest notification_manifest() {
  return module_manifest(
      {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
       "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
       "register_listener", "remove_active", "remove_listener", "request_permission", "show"},
      {"allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
       "allow-register-listener", "allow-remove-listener", "allow-cancel", "allow-get-pending", "allow-remove-active",
       "allow-get-active", "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels",
       "allow-delete-channel", "allow-create-channel", "allow-permission-state"});
}

PermissionManifest opener_manifest() {
  auto manifest = module_manifest({"open_path", "open_url", "reveal_item_in_dir"},
                                  {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // The URLs the opener may hand to the system: a scope for the plugin as a whole, no command.
  PermissionEntry urls;
  urls.identifier = "allow-default-urls";
  urls.allowed_scope = std::vector<Json>{Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}},
                                         Json{{"url", "https://*"}}};
  manifest.permissions.emplace(urls.identifier, std::move(urls));
  return manifest;
}

PermissionManifest process_manifest() {
  return module_manifest({"exit", "restart"}, {"allow-exit", "allow-restart"});
}

PermissionManifest updater_manifest() {
  return module_manifest({"check", "download", "download_and_install", "install"},
                         {"allow-check", "allow-download", "allow-install", "allow-download-and-install"});
}

PermissionManifest window_state_manifest() {
  return module_manifest({"filename", "restore_state", "save_window_state"},
                         {"allow-filename", "allow-restore-state", "allow-save-window-state"});
}

}  // namespace

std::string permission_word(std::string_view command) {
  std::string word(command);
  for (auto& c : word)
    if (c == '_') c = '-';
  return word;
}

std::string_view module_of_manifest(std::string_view manifest_key) {
  constexpr std::string_view core = "core:";
  if (manifest_key.substr(0, core.size()) == core) manifest_key.remove_prefix(core.size());
  return manifest_key;
}

ManifestTable build_manifest_table() {
  ManifestTable table;
  table.emplace("autostart", autostart_manifest());
  table.emplace("core", core_union());
  table.emplace("core:app", app_manifest());
  table.emplace("core:event", event_manifest());
  table.emplace("core:image", image_manifest());
  table.emplace("core:menu", menu_manifest());
  table.emplace("core:path", path_manifest());
  table.emplace("core:resources", resources_manifest());
  table.emplace("core:tray", tray_manifest());
  table.emplace("core:webview", webview_manifest());
  table.emplace("core:window", window_manifest());
  table.emplace("notification", notification_manifest());
  table.emplace("opener", opener_manifest());
  table.emplace("process", process_manifest());
  table.emplace("updater", updater_manifest());
  table.emplace("window-state", window_state_manifest());
  return table;
}

}  // namespace qb::desktop::shell
