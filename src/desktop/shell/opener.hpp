// Hands URLs and folders to the desktop's own handlers (xdg-open), and only what the opener's
// scope lets out: pages never navigate away from the app themselves.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/shell/grants.hpp"

namespace qb::desktop::shell {

// The URL as it would be opened ("" when it does not parse) when the scope lets it out: it
// matches the "url" glob of an allow entry and of no deny entry.
std::string url_in_scope(const ResolvedScope& scope, std::string_view url);

// Opens `url` with `launcher` ("xdg-open"). Throws "not allowed to open `{url}`" when the scope
// (none: nothing is allowed) does not let it out, and the launcher's start failure.
void open_url(const ResolvedScope* scope, std::string_view url, const std::string& launcher);

// Opens the folder that holds `path` (an absolute path to something that exists).
void reveal_item_in_dir(const std::filesystem::path& path, const std::string& launcher);

}  // namespace qb::desktop::shell
