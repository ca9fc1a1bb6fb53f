#include "desktop/shell/settings.hpp"

#include "desktop/telemetry_sender.hpp"
#include "platform/error.hpp"

#ifndef QB_UPDATE_HOST
#error "QB_UPDATE_HOST is set by src/desktop/shell/build.cmake"
#endif

namespace qb::desktop::shell {

std::string security_policy(std::string_view telemetry_origin) {
  std::string policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
      "http://ipc.localhost";
  if (!telemetry_origin.empty()) policy.append(" ").append(telemetry_origin);
  return policy;
}

std::string https_origin(std::string_view url) {
  if (url.empty()) return "";
  Url parsed = parse_url(url);
  if (parsed.scheme != "https" || !parsed.host) return "";
  std::string origin = "https://" + *parsed.host;
  if (parsed.port) origin += ":" + std::to_string(*parsed.port);
  return origin;
}

std::string update_manifest_url(std::string_view host) {
  if (host.empty()) return "";
  return "https://" + std::string(host) + "/updates/latest.json";
}

UpdaterSource updater_source(const AppSettings& settings) {
  UpdaterSource source;
  auto it = settings.plugins.find("updater");
  if (it == settings.plugins.end()) return source;
  const Json& updater = it->second;
  if (auto e = updater.find("endpoints"); e != updater.end() && e->is_array() && !e->empty() && (*e)[0].is_string())
    source.manifest_url = (*e)[0].get<std::string>();
  if (auto k = updater.find("pubkey"); k != updater.end() && k->is_string()) source.public_key = k->get<std::string>();
  return source;
}

AppSettings app_settings() {
  AppSettings settings;
  settings.product_name = "Quillbarrow";
  settings.main_binary_name = "Quillbarrow";
  settings.version = "0.1.4";
  settings.identifier = QB_APP_ID;  // also the installed desktop entry's name (cmake/install.cmake)

  WindowSettings main;
  main.url = "index.html";
  main.label = "main";
  main.title = "Quillbarrow";
  main.width = 1100.0;
  main.height = 760.0;
  main.min_width = 360.0;
  main.min_height = 480.0;
  main.visible = false;  // shown once the tray exists, unless started in the background
  settings.windows.push_back(std::move(main));

  settings.security_policy = security_policy(https_origin(telemetry_endpoint()));
  settings.dev_url = with_context("the development server URL does not parse",
                                   [] { return parse_url("http://127.0.0.1:1420/"); });
  settings.frontend_dist = "../dist";
  settings.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};

  std::string manifest_url = update_manifest_url(QB_UPDATE_HOST);
  Json endpoints = Json::array();
  if (!manifest_url.empty()) endpoints.push_back(manifest_url);
  settings.plugins.emplace("updater", Json{{"endpoints", endpoints}, {"pubkey", QB_UPDATE_PUBKEY}});
  return settings;
}

}  // namespace qb::desktop::shell
