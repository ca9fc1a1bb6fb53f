/*
 * Tells Chrome which program to start for the extension, by building one JSON text and placing it
 * in the folders where the browsers look. The folder list comes from the environment at call time,
 * and the writer takes it as an argument, so an empty list becomes an error only on writing.
 * Repeated runs with the same executable leave matching files alone.
 */
#include "browser_link/host_manifest.hpp"

#include <cstdlib>
#include <system_error>

#include "browser_link/tunnel_host.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/unicode.hpp"

namespace qb::browser_link {

namespace fs = std::filesystem;

namespace {

// Browser data folders under the home folder where Chrome looks for a user's hosts.
constexpr const char* kBrowserDataFolders[] = {".config/google-chrome", ".config/chromium"};

}  // namespace

// Chrome on Linux accepts only an absolute "path", and nothing here resolves a relative
// `executable`.
Json native_host_manifest(const fs::path& executable) {
  return {
      {"allowed_origins", Json::array({fmt::format("chrome-extension://{}/", browser_link_extension_id())})},
      {"description", "Quillbarrow Browser Link: opens the SSH tunnel for \"Over SSH\""},
      {"name", kNativeHostName},
      {"path", utf8_lossy(executable.native())},
      {"type", "stdio"},
  };
}

std::vector<fs::path> native_host_folders() {
  if (const char* dir = std::getenv("QUILLBARROW_CHROME_NMH_DIR"); dir && *dir) return {fs::path(dir)};
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  std::vector<fs::path> out;
  for (const char* folder : kBrowserDataFolders) {
    fs::path data = fs::path(home) / folder;
    std::error_code ec;
    // With `ec`, a folder that is missing or can't be examined is skipped instead of throwing.
    // NativeMessagingHosts itself may not exist yet.
    if (fs::is_directory(data, ec)) out.push_back(data / "NativeMessagingHosts");
  }
  return out;
}

std::vector<fs::path> write_native_host_manifests(const fs::path& executable, const std::vector<fs::path>& folders) {
  if (folders.empty()) throw Error("no Chrome profile folder found for this user");
  const std::string content = dump_json(native_host_manifest(executable), JsonLayout::indented) + "\n";
  // Chrome finds a host by file name, so this must stay the manifest's "name" plus ".json".
  const std::string file_name = std::string(kNativeHostName) + ".json";
  std::vector<fs::path> written;
  for (const fs::path& folder : folders) {
    fs::path file = folder / file_name;
    std::optional<std::string> old;
    try {
      old = read_file_if_exists(file);
    } catch (const Error&) {
      // Unreadable (a folder of that name, say): written over below, which says why it fails.
    }
    // An empty `old` (missing or unreadable file) differs from every string, so it leads to a
    // write.
    if (old != content) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) throw Error(os_error_text(ec.value())).context(fmt::format("creating {}", folder.string()));
      write_file_atomic(file, content);
    }
    written.push_back(file);
  }
  return written;
}

}  // namespace qb::browser_link
