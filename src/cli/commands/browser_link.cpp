#include "cli/commands/browser_link.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "browser_link/host_manifest.hpp"
#include "cli/commands/output.hpp"
#include "platform/error.hpp"

namespace qb::cli::commands {

namespace {

namespace fs = std::filesystem;

// The running executable, absolute and canonical when that works, else as the kernel reports it.
fs::path running_executable() {
  std::error_code ec;
  fs::path reported = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(os_error_text(ec.value())).context("finding this program's path");
  fs::path canonical = fs::canonical(reported, ec);
  return ec ? reported : canonical;
}

}  // namespace

void browser_link_command(const BrowserLinkCommand&) {
  fs::path executable = running_executable();
  for (const fs::path& file : browser_link::write_native_host_manifests(executable, browser_link::native_host_folders()))
    outf("Registered with Chrome: {}\n", file.string());
  out("Reload Browser Link in chrome://extensions, then use Over SSH → Connect.\n");
}

}  // namespace qb::cli::commands
