// The web UI's files carried inside the program, served to the windows by the app scheme and
// nothing else, with the content-security policy every page is served under.
#pragma once

#include <optional>
#include <string_view>

namespace qb::desktop::shell {

// The scheme the windows load the UI from (app://main/index.html).
inline constexpr std::string_view kAppScheme = "app";

// Scripts, styles and fetches only from the app itself: nothing inline, no eval, no outside hosts.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src app:; style-src app:; img-src app: data:; font-src app:; connect-src app:";

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::string_view body;
};

// The file at `path` (the URL's path); nothing for any path outside the table.
std::optional<Asset> find_asset(std::string_view path);

}  // namespace qb::desktop::shell
