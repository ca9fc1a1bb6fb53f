#include "memory/io/memory_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "memory/home_files.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/time.hpp"

namespace qb::memory::io {

void append_home_line(const std::filesystem::path& home, std::string_view file_name, std::string_view line) {
  UniqueFd fd;
  try {
    fd = open_home_file(home, home / file_name, O_WRONLY | O_APPEND);
  } catch (const Error&) {
    return;  // a record that cannot be written is no error
  }
  // One write per line, so lines of processes writing at once never interleave.
  std::string text = std::string(line) + "\n";
  (void)write_some(fd.get(), text);
}

void memory_log(const settings::MemoryConfig& config, std::string_view message) {
  append_home_line(config.home, "memory.log", fmt::format("{} {}", rfc3339_z(now()), message));
}

}  // namespace qb::memory::io
