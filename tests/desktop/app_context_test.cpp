/*
 * Checks the context the desktop app starts from: its window and build settings, content security
 * policy, embedded assets, version ordering, permission manifests and the grant table that decides
 * page calls. Most tests read one shared context, built on first use. The manifest tests look at
 * what could be granted, the grant tests at what the app's capability really yields, and the
 * authority tests at how a call's key, window label and origin lead to an answer. Where the real
 * data lacks a case, such as denied keys or remote grants, a test builds its own context or table.
 */
#include "desktop/shell/app_context.hpp"

#include <gtest/gtest.h>

#include <set>

#include "testing/errors.hpp"

namespace qb::desktop::shell {
namespace {

// The function-local static is built once, on the first call, and lives until the program ends, so
// references taken from it stay valid across tests. It is const because the tests share it: a test
// that needs other values makes its own AppContext or GrantTable.
const AppContext& shared_context() {
  static const AppContext context = generated_app_context(embedded_asset_table());
  return context;
}

const ManifestTable& manifests_of_context() { return shared_context().authority->manifests(); }

// Commands come out in the order of the set's members, not of the permission map, and repeats are
// kept. A member that is not one of this manifest's own permissions makes `at` throw, so the
// "core" set, whose members look like `core:path:default`, cannot be passed here. A permission
// that carries only a scope adds nothing.
std::vector<std::string> commands_allowed_by(const PermissionManifest& manifest, const PermissionGroup& set) {
  std::vector<std::string> commands;
  for (const auto& member : set.members)
    for (const auto& c : manifest.permissions.at(member).allowed_commands) commands.push_back(c);
  return commands;
}

TEST(AppSettingsTest, MainWindowDiffersFromDefaultsOnlyWhereAsked) {
  const auto& settings = shared_context().settings;
  // This has to be an ASSERT: the next line indexes the first window, which an empty list does not
  // have.
  ASSERT_EQ(settings.windows.size(), 1u);
  const WindowSettings& main = settings.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Quillbarrow");
  EXPECT_EQ(main.width, 1100.0);
  EXPECT_EQ(main.height, 760.0);
  EXPECT_EQ(main.min_width, 360.0);
  EXPECT_EQ(main.min_height, 480.0);
  // Both limits are optional, so one being present is enough to fail this.
  EXPECT_FALSE(main.max_width || main.max_height);
  EXPECT_TRUE(main.create && main.resizable && main.decorations && main.shadow);
  EXPECT_FALSE(main.visible);
  // Everything else is what a window without keys has.
  WindowSettings expected;
  expected.title = "Quillbarrow";
  expected.width = 1100.0;
  expected.height = 760.0;
  expected.min_width = 360.0;
  expected.min_height = 480.0;
  expected.visible = false;
  // These six fields were left untouched in `expected`, so the comparison is with the struct's own
  // defaults rather than with values repeated here. Changing a default in WindowSettings does not
  // break them; giving the main window its own value does.
  EXPECT_EQ(main.center, expected.center);
  EXPECT_EQ(main.fullscreen, expected.fullscreen);
  EXPECT_EQ(main.maximized, expected.maximized);
  EXPECT_EQ(main.always_on_top, expected.always_on_top);
  EXPECT_EQ(main.skip_taskbar, expected.skip_taskbar);
  EXPECT_EQ(main.theme, expected.theme);
  EXPECT_EQ(WindowSettings{}.width, 800.0);
  EXPECT_EQ(WindowSettings{}.height, 600.0);
  EXPECT_TRUE(WindowSettings{}.visible);
}

TEST(AppSettingsTest, IdentityBuildBundleAndUpdaterSettings) {
  const auto& settings = shared_context().settings;
  EXPECT_EQ(settings.product_name, "Quillbarrow");
  EXPECT_EQ(settings.main_binary_name, "Quillbarrow");
  EXPECT_EQ(settings.version, "0.1.4");
  EXPECT_EQ(settings.identifier, "com.quillbarrow.desktop");
  EXPECT_EQ(settings.dev_url.text(), "http://127.0.0.1:1420/");
  EXPECT_EQ(settings.frontend_dist, "../dist");
  EXPECT_EQ(settings.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                               "icons/128x128@2x.png", "icons/icon.ico"}));
  ASSERT_EQ(settings.plugins.size(), 1u);
  const Json& updater = settings.plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  std::vector<std::string> members;
  for (const auto& [key, value] : updater.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"endpoints", "pubkey"}));
  EXPECT_TRUE(updater["endpoints"].is_array());
  // Zero or one endpoint both pass, which lets the same test run in builds with and without a
  // configured update host.
  EXPECT_LE(updater["endpoints"].size(), 1u);
  // This build names no update host unless it was configured with one.
  auto source = updater_source(settings);
  // An empty address is a valid result here and would fail the prefix check, hence the guard.
  if (!source.manifest_url.empty()) {
    EXPECT_TRUE(source.manifest_url.starts_with("https://"));
    EXPECT_TRUE(source.manifest_url.ends_with("/updates/latest.json"));
  }
}

TEST(AppSettingsTest, SecurityPolicyTexts) {
  EXPECT_EQ(security_policy(""),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
            "http://ipc.localhost");
  EXPECT_EQ(security_policy("https://t.example.com"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
            "http://ipc.localhost https://t.example.com");
  // The result is scheme, lower-cased host and any explicit port; path and query are dropped.
  // Anything but https yields an empty string, and security_policy adds no source for an empty
  // string, so a plain http address never widens connect-src.
  EXPECT_EQ(https_origin("https://T.Example.com/v1/events?x=1"), "https://t.example.com");
  EXPECT_EQ(https_origin("https://t.example.com:8443/e"), "https://t.example.com:8443");
  EXPECT_EQ(https_origin("http://t.example.com/e"), "");
  EXPECT_EQ(https_origin(""), "");
  EXPECT_EQ(shared_context().settings.security_policy.find("default-src 'self';"), 0u);
  // The settings must not carry script-src themselves, because page_security_policy appends one
  // with the hashes. Browsers use the first of two directives with the same name, so an earlier
  // script-src would make the appended hashes count for nothing.
  EXPECT_EQ(shared_context().settings.security_policy.find("script-src"), std::string::npos);
}

TEST(AppContextTest, PagePolicyCarriesTheTablesHashes) {
  AppContext context;
  context.settings.security_policy = security_policy("");
  // A stand-alone table of hashes: two are given for whatever path is asked, and a third for
  // `/index.html` alone. This shows that the path reaches the callback and that the hashes keep
  // the order in which it returned them.
  context.assets.policy_hashes = [](std::string_view page) {
    std::vector<std::string> hashes = {"'sha256-AAAA'", "'sha256-BBBB'"};
    if (page == "/index.html") hashes.push_back("'sha256-PAGE'");
    return hashes;
  };
  EXPECT_EQ(page_security_policy(context, "/index.html"),
            security_policy("") + "; script-src 'self' 'sha256-AAAA' 'sha256-BBBB' 'sha256-PAGE'");
  EXPECT_EQ(page_security_policy(context, "/assets/x.js"),
            security_policy("") + "; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'");
  // With no callback the policy comes back unchanged, without even a bare `script-src 'self'`.
  // Scripts then fall under `default-src 'self'`.
  context.assets.policy_hashes = nullptr;
  EXPECT_EQ(page_security_policy(context, "/index.html"), security_policy(""));
}

TEST(AppContextTest, PackageIdentityAndAssets) {
  const auto& context = shared_context();
  EXPECT_EQ(context.package.name, "Quillbarrow");
  EXPECT_EQ(context.package.package_name, "qb-desktop");
  EXPECT_EQ(context.package.version, (Version{0, 1, 4, {}, ""}));
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description, "");
  EXPECT_FALSE(context.window_icon);
  ASSERT_TRUE(context.assets.asset_by_path("/index.html"));
  // Lookup is by exact path with its leading slash. Neither `/` nor an empty path falls back to
  // the index page, and `index.html` without the slash is not found, so a caller that wants such a
  // fallback must map the path first.
  EXPECT_FALSE(context.assets.asset_by_path("/no-such-file.js"));
  EXPECT_FALSE(context.assets.asset_by_path("/"));
  EXPECT_FALSE(context.assets.asset_by_path(""));
  EXPECT_FALSE(context.assets.asset_by_path("index.html"));
  auto all = context.assets.all_assets();
  ASSERT_FALSE(all.empty());
  std::set<std::string_view> paths;
  for (const auto& file : all) {
    // `insert` reports false for a path already seen, so a duplicate asset fails here. The next
    // check ties the two views of the table together: what the list names, the lookup must find.
    EXPECT_TRUE(paths.insert(file.path).second) << file.path;
    EXPECT_TRUE(context.assets.asset_by_path(file.path)) << file.path;
  }
  EXPECT_TRUE(paths.count("/index.html"));
  // The UI's pages are served under the settings' policy with the table's script hashes.
  std::string page_policy = page_security_policy(context, "/index.html");
  // The prefix ends inside the first hash, so at least one script hash must be present, whatever
  // its value.
  EXPECT_TRUE(page_policy.starts_with(context.settings.security_policy + "; script-src 'self' 'sha256-")) << page_policy;
  EXPECT_EQ(page_policy.find("'unsafe-eval'"), std::string::npos);
}

TEST(AppContextTest, VersionsParseAndOrder) {
  // The pre-release part is split at its dots into `beta` and `1`, while the build part after the
  // plus sign is kept whole as one string.
  EXPECT_EQ(parse_version("1.2.3-beta.1+abc"), (Version{1, 2, 3, {"beta", "1"}, "abc"}));
  // In order: too few parts, too many, a leading zero, a part that is no number, an empty
  // pre-release, an empty build part, an empty text and an empty middle part.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.x.3", "1.2.3-", "1.2.3+", "", "1..3"})
    EXPECT_NE(testing::error_of([&] { parse_version(bad); }), testing::kNoError) << bad;
  EXPECT_EQ(testing::error_of([] { parse_version("1.2"); }), "invalid version `1.2`: expected major.minor.patch");
  // Each pair in ascending order.
  const std::vector<std::pair<std::string, std::string>> ascending = {
      {"0.1.4", "0.1.5"},         {"0.1.9", "0.1.10"},          {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},    {"0.9.99", "1.0.0"}};
  // The pairs include cases that plain text comparison gets wrong: 0.1.9 comes before 0.1.10,
  // beta.2 before beta.11, and a pre-release before its release. Comparing both ways round also
  // catches a result that does not change sign when its arguments are swapped.
  for (const auto& [low, high] : ascending) {
    EXPECT_LT(compare_versions(parse_version(low), parse_version(high)), 0) << low << " < " << high;
    EXPECT_GT(compare_versions(parse_version(high), parse_version(low)), 0) << high << " > " << low;
  }
  // Build metadata takes no part in the ordering, so two builds of the same version compare as
  // equal.
  EXPECT_EQ(compare_versions(parse_version("1.0.0+a"), parse_version("1.0.0+b")), 0);
}

TEST(ManifestTableTest, SixteenManifestsInKeyOrder) {
  std::vector<std::string> keys;
  size_t permissions = 0;
  for (const auto& [key, manifest] : manifests_of_context()) {
    keys.push_back(key);
    permissions += manifest.permissions.size();
    // An ASSERT, since the lines below dereference the optional set. Even "core", which has no
    // permissions of its own, must have one.
    ASSERT_TRUE(manifest.default_set) << key;
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_TRUE(manifest.further_sets.empty());
    EXPECT_FALSE(manifest.global_scope_schema);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                            "notification", "opener", "process", "updater", "window-state"}));
  EXPECT_EQ(permissions, 395u);
}

TEST(ManifestTableTest, EveryPermissionFollowsTheNamingRule) {
  // The counts add up to the 395 of the test above. They are even, one allow and one deny per
  // command, except for opener: its seventh entry is `allow-default-urls`, which has a scope and
  // no command.
  const std::map<std::string, size_t> counts = {
      {"autostart", 6},      {"core", 0},         {"core:app", 32},  {"core:event", 8},     {"core:image", 10},
      {"core:menu", 44},     {"core:path", 16},   {"core:resources", 2}, {"core:tray", 24}, {"core:webview", 36},
      {"core:window", 158},  {"notification", 34}, {"opener", 7},    {"process", 4},        {"updater", 8},
      {"window-state", 6}};
  for (const auto& [key, manifest] : manifests_of_context()) {
    EXPECT_EQ(manifest.permissions.size(), counts.at(key)) << key;
    for (const auto& [id, p] : manifest.permissions) {
      EXPECT_EQ(p.identifier, id);
      // A full name such as `core:path:default` is cut at its last colon into manifest key and
      // identifier. An identifier with a colon of its own would be cut in the wrong place.
      EXPECT_EQ(id.find(':'), std::string::npos);
      EXPECT_FALSE(p.description || p.denied_scope || p.platforms || p.version) << key << " " << id;
      // This one starts with `allow-` yet lists no command and has a scope, so it would fail the
      // checks below. Its content is checked in DefaultSetsResolveAndKeepTheirOrder.
      if (key == "opener" && id == "allow-default-urls") continue;
      EXPECT_FALSE(p.allowed_scope) << key << " " << id;
      if (id.starts_with("allow-")) {
        ASSERT_EQ(p.allowed_commands.size(), 1u) << id;
        EXPECT_TRUE(p.denied_commands.empty());
        // The identifier is rebuilt from the command: `download_and_install` becomes
        // `download-and-install`, which with the prefix gives `allow-download-and-install`. A
        // hand-written entry whose name and command disagree fails here.
        EXPECT_EQ("allow-" + permission_word(p.allowed_commands[0]), id);
        EXPECT_TRUE(manifest.permissions.count("deny-" + permission_word(p.allowed_commands[0])));
      } else {
        ASSERT_EQ(p.denied_commands.size(), 1u) << id;
        EXPECT_TRUE(p.allowed_commands.empty());
        EXPECT_EQ("deny-" + permission_word(p.denied_commands[0]), id);
      }
    }
  }
  const auto& updater = manifests_of_context().at("updater").permissions;
  EXPECT_EQ(updater.at("allow-download-and-install").allowed_commands,
            std::vector<std::string>{"download_and_install"});
  // Commands keep their underscores; identifiers never do.
  const auto& window = manifests_of_context().at("core:window").permissions;
  EXPECT_FALSE(window.count("allow-set_title"));
  EXPECT_EQ(window.at("allow-set-title").allowed_commands, std::vector<std::string>{"set_title"});
  EXPECT_FALSE(window.count("allow-set-visible"));
  EXPECT_EQ(manifests_of_context().at("core:menu").permissions.count("allow-set-as-windows-menu-for-nsapp"), 1u);
  // The window map yields every allow before every deny, each in command order.
  EXPECT_EQ(window.begin()->first, "allow-activity-name");
  EXPECT_EQ(std::prev(window.end())->first, "deny-unminimize");
}

TEST(ManifestTableTest, DefaultSetsResolveAndKeepTheirOrder) {
  const auto& table = manifests_of_context();
  const auto& core = table.at("core");
  // One member for each of the nine `core:` manifests.
  ASSERT_EQ(core.default_set->members.size(), 9u);
  EXPECT_EQ(core.default_set->members.front(), "core:path:default");
  for (const auto& member : core.default_set->members) {
    // Searching from the right matters: `core:path:default` must split into `core:path` and
    // `default`, where the first colon would give `core`.
    auto colon = member.rfind(':');
    EXPECT_EQ(member.substr(colon + 1), "default");
    ASSERT_TRUE(table.count(member.substr(0, colon))) << member;
  }
  // The default sets' members name the manifest's own permissions.
  for (const auto& [key, manifest] : table)
    if (key != "core") {
      for (const auto& member : manifest.default_set->members)
        EXPECT_TRUE(manifest.permissions.count(member)) << key << " " << member;
    }

  auto allowed = [&](const std::string& key) { return commands_allowed_by(table.at(key), *table.at(key).default_set); };
  EXPECT_EQ(allowed("core:app"), (std::vector<std::string>{"version", "name", "urvel_version", "identifier",
                                                           "bundle_type", "register_listener", "remove_listener",
                                                           "supports_multiple_windows"}));
  EXPECT_EQ(allowed("core:webview"), (std::vector<std::string>{"get_all_webviews", "webview_position",
                                                               "webview_size", "internal_toggle_devtools"}));
  EXPECT_EQ(allowed("core:resources"), std::vector<std::string>{"close"});
  // Set order and map order differ on purpose in this pair of checks: the set starts with
  // `allow-resolve-directory` as declared, while the permission map, sorted by identifier, starts
  // with `allow-basename`.
  EXPECT_EQ(table.at("core:path").default_set->members.front(), "allow-resolve-directory");
  EXPECT_EQ(table.at("core:path").permissions.begin()->first, "allow-basename");
  EXPECT_EQ(table.at("autostart").default_set->members,
            (std::vector<std::string>{"allow-enable", "allow-disable", "allow-is-enabled"}));
  EXPECT_EQ(table.at("updater").default_set->members,
            (std::vector<std::string>{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  EXPECT_EQ(table.at("opener").default_set->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  EXPECT_EQ(table.at("notification").default_set->members.size(), 17u);

  auto window_default = allowed("core:window");
  // Counted on the vector, before the set below would hide a repeated command. `start_dragging` is
  // not among these 28, yet it has a key in the grant table, so the capability grants more than
  // this default set.
  ASSERT_EQ(window_default.size(), 28u);
  std::set<std::string> window_set(window_default.begin(), window_default.end());
  EXPECT_TRUE(window_set.count("internal_toggle_maximize"));
  for (const char* not_default : {"toggle_maximize", "maximize", "minimize", "close", "show", "start_dragging",
                                  "set_fullscreen", "set_title"})
    EXPECT_FALSE(window_set.count(not_default)) << not_default;

  const auto& urls = table.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty() && urls.denied_commands.empty());
  ASSERT_TRUE(urls.allowed_scope);
  EXPECT_EQ(Json(*urls.allowed_scope).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
}

TEST(GrantTableTest, TheCapabilityYields102KeysWith104Grants) {
  const auto& authority = *shared_context().authority;
  const auto& allowed = authority.allowed_commands();
  EXPECT_EQ(allowed.size(), 102u);
  size_t grants = 0;
  std::map<std::string, size_t> per_module;
  CommandGrant expected;
  expected.windows = {LabelPattern("main"), LabelPattern("microbrowser")};
  for (const auto& [key, list] : allowed) {
    grants += list.size();
    auto bar = key.find('|');
    // `plugin:` is seven characters long, so for `plugin:app|version` the bar is at 10 and the
    // three characters from 7 give `app`. Keys have no `core:` prefix, which is why `core:app` is
    // counted as `app` here.
    per_module[key.substr(7, bar - 7)]++;
    for (const auto& grant : list) EXPECT_EQ(grant, expected) << key;
    // These two keys hold two equal grants each: grants are appended per permission and not
    // merged, which makes 104 grants for 102 keys.
    bool twice = key == "plugin:window|is_fullscreen" || key == "plugin:window|internal_toggle_maximize";
    EXPECT_EQ(list.size(), twice ? 2u : 1u) << key;
  }
  EXPECT_EQ(grants, 104u);
  EXPECT_EQ(per_module, (std::map<std::string, size_t>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                        {"opener", 2}, {"path", 8}, {"process", 1}, {"resources", 1},
                                                        {"tray", 12}, {"updater", 4}, {"webview", 4}, {"window", 31}}));
  // The app, event, image and menu keys fill the first 39 places (8 + 4 + 5 + 22) and opener the
  // next two, so the 41st key is opener's last and path follows it.
  auto key41 = std::next(allowed.begin(), 40);
  EXPECT_EQ(allowed.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(key41->first, "plugin:opener|reveal_item_in_dir");
  EXPECT_EQ(std::next(key41)->first, "plugin:path|basename");
  EXPECT_EQ(std::prev(allowed.end())->first, "plugin:window|title");
  EXPECT_TRUE(authority.denied_commands().empty());
  EXPECT_TRUE(authority.command_scopes().empty());
  EXPECT_FALSE(authority.app_commands_checked());
  // The URL patterns come from `allow-default-urls`. Having no command to attach to, they are held
  // for the whole opener module, and command_scopes stays empty.
  ASSERT_TRUE(authority.global_scope("opener"));
  EXPECT_EQ(Json(authority.global_scope("opener")->allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(authority.global_scope("opener")->deny.empty());
  EXPECT_FALSE(authority.global_scope("core:window"));
}

TEST(GrantTableTest, PermittedButUngrantedCommandsHaveNoKey) {
  const auto& allowed = shared_context().authority->allowed_commands();
  for (const char* key :
       {"plugin:app|app_hide", "plugin:app|exit", "plugin:app|set_app_theme", "plugin:opener|open_path",
        "plugin:process|exit", "plugin:webview|clear_all_browsing_data", "plugin:webview|create_webview_window",
        "plugin:window|close", "plugin:window|minimize", "plugin:window|set_size", "plugin:window|set_title",
        "plugin:autostart|enable", "plugin:notification|notify", "plugin:window-state|save_window_state"})
    EXPECT_FALSE(allowed.count(key)) << key;
  // The counterpart to `plugin:process|exit` above: granting one command of a module gives no key
  // to its others.
  EXPECT_TRUE(allowed.count("plugin:process|restart"));
}

TEST(GrantTableTest, ACapabilityNamingAMissingPermissionFailsToResolve) {
  auto manifests = build_manifest_table();
  Capability capability{.windows = {"main"}, .webviews = {}, .permissions = {{"core:window", "allow-fly"}}};
  EXPECT_EQ(testing::error_of([&] { resolve_capability(manifests, capability); }), "no permission `core:window:allow-fly`");
  // The unknown manifest is reported under its own message, without the identifier, so the two
  // mistakes can be told apart.
  capability.permissions = {{"core:nothing", "default"}};
  EXPECT_EQ(testing::error_of([&] { resolve_capability(manifests, capability); }), "no permission manifest `core:nothing`");
}

TEST(CommandAuthorityTest, CallsAreDecidedByKeyWindowAndOrigin) {
  const auto& authority = *shared_context().authority;
  // `grants` is compared for allowed calls alone; for refused ones the error text is compared
  // instead.
  struct Case {
    std::string key;
    std::string window;
    bool remote;
    size_t grants;  // when allowed
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"plugin:app|version", "main", false, 1, true},
      {"plugin:app|version", "microbrowser", false, 1, true},
      {"plugin:window|start_dragging", "main", false, 1, true},
      {"plugin:window|is_fullscreen", "main", false, 2, true},
      {"plugin:updater|check", "microbrowser", false, 1, true},
      {"plugin:process|restart", "main", false, 1, true},
      {"plugin:app|version", "Main", false, 0, false},
      {"plugin:app|version", "main2", false, 0, false},
      {"plugin:app|version", "MICROBROWSER", false, 0, false},
      {"plugin:app|version", "settings", false, 0, false},
      {"plugin:app|version", "", false, 0, false},
      {"plugin:app|version", "main", true, 0, false},
      {"plugin:app|app_hide", "main", false, 0, false},
      {"plugin:app|exit", "microbrowser", false, 0, false},
      {"plugin:opener|open_path", "main", false, 0, false},
      {"plugin:window|close", "main", false, 0, false},
      {"plugin:notification|notify", "main", false, 0, false},
      {"plugin:autostart|enable", "main", false, 0, false},
      {"plugin:window-state|restore_state", "main", false, 0, false},
      {"plugin:fs|read_file", "main", false, 0, false},
      {"plugin:app|versoin", "main", false, 0, false},
      {"plugin:process|exit", "main", false, 0, false},
      // The app's own commands: unchecked for local pages whatever the window, refused to remote ones.
      {"api", "main", false, 0, true},
      {"api", "settings", false, 0, true},
      {"setup_status", "", false, 0, true},
      {"api", "main", true, 0, false},
  };
  for (const auto& c : cases) {
    auto origin = c.remote ? CallOrigin::remote_page("https://example.com/x") : CallOrigin::local();
    // Declared outside the lambda so that the result outlives the call. An empty list does not
    // mean refusal: the app's own commands are allowed with no grants at all, and a refusal is the
    // exception.
    std::vector<CommandGrant> grants;
    std::string error = testing::error_of([&] { grants = authority.check_call(c.key, c.window, c.window, origin); });
    if (c.allowed) {
      EXPECT_EQ(error, testing::kNoError) << c.key << " from " << c.window;
      EXPECT_EQ(grants.size(), c.grants) << c.key;
    } else {
      EXPECT_EQ(error, "Command " + c.key + " not allowed by ACL") << c.key << " from " << c.window;
    }
  }
}

TEST(CommandAuthorityTest, DeniedKeysWinAndRemoteGrantsMatchTheirUrls) {
  GrantTable table;
  CommandGrant local;
  local.windows = {LabelPattern("main")};
  // A copy of the local grant, so it still asks for the window "main" and asks for a matching page
  // address on top.
  CommandGrant remote = local;
  remote.remote_url.emplace("https://app.example.com/*");
  // This grant names no window, so it can match by webview label alone.
  CommandGrant by_webview;
  by_webview.webviews = {LabelPattern("pane-*")};
  table.allowed["plugin:window|title"] = {local, remote};
  table.allowed["plugin:window|theme"] = {by_webview};
  table.allowed["plugin:window|hide"] = {local};
  table.denied["plugin:window|hide"] = {local};
  // The shared authority has this flag off, which lets local pages call `api` without a key. Here
  // it is on, to reach the other branch in the last check.
  table.app_commands_checked = true;
  CommandAuthority authority(build_manifest_table(), std::move(table));

  // Two grants are stored under this key, but a local call gets back just the one without a URL;
  // the remote page below gets just the one with it.
  EXPECT_EQ(authority.resolve_grants("plugin:window|title", "main", "main", CallOrigin::local())->size(), 1u);
  auto from_site = authority.resolve_grants("plugin:window|title", "main", "main",
                                            CallOrigin::remote_page("https://app.example.com/page"));
  ASSERT_TRUE(from_site);
  ASSERT_EQ(from_site->size(), 1u);
  EXPECT_TRUE((*from_site)[0].remote_url);
  EXPECT_FALSE(authority.resolve_grants("plugin:window|title", "main", "main",
                                        CallOrigin::remote_page("https://evil.example.com/page")));
  // The window label "other" matches nothing; `pane-7` matches `pane-*` and that is enough. On the
  // next line `pane` fails because the pattern requires the dash.
  EXPECT_TRUE(authority.resolve_grants("plugin:window|theme", "other", "pane-7", CallOrigin::local()));
  EXPECT_FALSE(authority.resolve_grants("plugin:window|theme", "other", "pane", CallOrigin::local()));
  // The same grant stands in both tables for this key, so the allowed entry alone would let the
  // call through; the denied one takes precedence.
  EXPECT_FALSE(authority.resolve_grants("plugin:window|hide", "main", "main", CallOrigin::local()));
  // With the flag set the app's own commands need a key too.
  EXPECT_EQ(testing::error_of([&] { authority.check_call("api", "main", "main", CallOrigin::local()); }),
            "Command api not allowed by ACL");
}

}  // namespace
}  // namespace qb::desktop::shell
