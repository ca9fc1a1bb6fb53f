// A chromedriver of our own: found on the PATH or in the drivers folder, started on a loopback
// port the system gives it and owned until it is released.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/webtest/browser_launch.hpp"
#include "platform/proc/child_process.hpp"

namespace qb::core::webtest {

// The WebDriver server of a web test or of the microbrowser. Releasing a started chromedriver
// asks it to shut down, which ends its browsers and lets it remove the profiles it made, waits
// up to 5 s for it to end, then kills what is left of its process group and removes its launch
// folder.
struct LocalDriver {
  std::string url;
  std::string browser;
  std::unique_ptr<ChildProcess> chromedriver;
  std::unique_ptr<LaunchFolder> folder;  // where a started chromedriver and its browsers run

  LocalDriver() = default;
  LocalDriver(LocalDriver&&) noexcept = default;
  LocalDriver& operator=(LocalDriver&&) noexcept;
  ~LocalDriver();
};

// QUILLBARROW_DRIVERS, else the data folder's "drivers".
std::filesystem::path drivers_folder();

// Ends the leftovers of earlier runs, then starts the chromedriver on the PATH, else the one kept
// in the drivers folder for the installed Chrome, and waits up to 15 s for it to listen.
LocalDriver start_chromedriver();

// The most a Chrome-for-Testing index or chromedriver archive may hold.
inline constexpr size_t kDownloadLimit = 128u << 20;

// The chromedriver archive address of an index entry for `platform`.
std::optional<std::string> chromedriver_download_url(const nlohmann::json& entry, std::string_view platform);

// Downloads the chromedriver for Chrome `version` from the indexes at QUILLBARROW_CHROME_INDEX
// (HTTPS; plain http only on loopback), unpacks it safely beside the cache and renames it into
// `version_folder`. A lock file makes a second start wait and reuse the download.
std::filesystem::path download_chromedriver(const std::string& version, const std::string& platform,
                                            const std::filesystem::path& version_folder,
                                            const std::filesystem::path& executable);

// The WebDriver server of a web test or the microbrowser: the configured webdriver_url as it is,
// else a chromedriver of our own when the browser is "chrome"; any other browser is refused.
LocalDriver local_driver_for(const TestConfig& config);

// Starts `executable` with "--port=0" in a launch folder of its own and waits up to 15 s for the
// port it says it listens on. A start that ends because chromedriver found that port taken is
// made again, up to 5 starts.
LocalDriver start_chromedriver_at(const std::filesystem::path& executable);

}  // namespace qb::core::webtest
