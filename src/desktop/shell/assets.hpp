// The web UI's files carried inside the program, served to the windows by the app scheme and
// nothing else, with the content-security policy every page is served under. The files are
// built from ui/ and stored Brotli-compressed (tools/ui_build.mjs); each is unpacked on request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::desktop::shell {

// The scheme the windows load the UI from (app://main/index.html).
inline constexpr std::string_view kAppScheme = "app";

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::string body;  // unpacked
};

// The file at `path` (the URL's path; "/" and "" are "/index.html"), unpacked; nothing for any
// path outside the table or a file that does not unpack.
std::optional<Asset> find_asset(std::string_view path);

struct PackedAsset {
  std::string_view path;
  std::string_view brotli;  // the stored bytes
};
// Every file of the table as stored, in path order.
std::vector<PackedAsset> all_assets();

// The hash sources ('sha256-…') of every script of the table, sorted, then those of the inline
// scripts of `page`.
std::vector<std::string_view> policy_hashes_for(std::string_view page);

// `policy` with `hashes` added to its script sources (a policy without a script-src directive
// gets one: 'self' and the hashes).
std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);
// The same with the table's hash sources for `page`.
std::string policy_with_hashes(std::string_view policy, std::string_view page);

}  // namespace qb::desktop::shell
