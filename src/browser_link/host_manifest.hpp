// The host manifest that lets Chrome start this program for the Browser Link extension, and
// where it goes: the folder named by QUILLBARROW_CHROME_NMH_DIR, else each Chrome or Chromium
// profile folder of this user.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace qb::browser_link {

inline constexpr std::string_view kNativeHostName = "com.quillbarrow.browser_link";

// {"allowed_origins", "description", "name", "path", "type"} naming `executable`.
Json native_host_manifest(const std::filesystem::path& executable);

// QUILLBARROW_CHROME_NMH_DIR when set and not empty (it need not exist); otherwise
// "NativeMessagingHosts" in each browser data folder under the home folder that exists.
std::vector<std::filesystem::path> native_host_folders();

// Writes the manifest into every folder, in order, and gives each file's path; a file that
// already holds exactly the new content is left untouched. Throws "no Chrome profile folder
// found for this user" for no folder, "creating {}" or "writing {}" over the system error
// (folders already done keep their manifest).
std::vector<std::filesystem::path> write_native_host_manifests(const std::filesystem::path& executable,
                                                               const std::vector<std::filesystem::path>& folders);

}  // namespace qb::browser_link
