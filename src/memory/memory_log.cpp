#include "memory/memory_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/time.hpp"

namespace qb::memory {

void memory_log(const settings::MemoryConfig& config, std::string_view message) {
  try {
    core::create_folders(config.home);
  } catch (const Error&) {
    return;  // a log line that cannot be written is no error
  }
  std::filesystem::path file = config.home / "memory.log";
  UniqueFd fd{::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
  if (!fd) return;
  // One write per line, so lines of processes logging at once never interleave.
  std::string line = fmt::format("{} {}\n", rfc3339_z(now()), message);
  ssize_t n = ::write(fd.get(), line.data(), line.size());
  (void)n;
}

}  // namespace qb::memory
