/*
 * Picks names for captured files and reserves each one by creating it empty in the folder.
 */
#include "core/webtest/captures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/time.hpp"

namespace qb::core::webtest {

namespace fs = std::filesystem;

fs::path captures_dir() {
  fs::path folder = data_dir() / "captures";
  create_folders(folder);
  return folder;
}

std::string capture_stamp() {
  return local_time_text(now(), {.between = " at ", .time = "."}, TimeDigits::seconds);
}

fs::path claim_free_name(const fs::path& folder, std::string_view stem, std::string_view extension,
                         std::string_view separator) {
  for (uint64_t n = 1;; ++n) {
    const fs::path candidate =
        folder / (n == 1 ? fmt::format("{}{}", stem, extension) : fmt::format("{}{}{}{}", stem, separator, n, extension));
    // O_EXCL makes the test and the creation one step, so two programs can't both get a name.
    UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd) return candidate;
    // Only a taken name leads to the next number; another error, such as a missing folder, would
    // repeat for every number.
    if (errno != EEXIST) throw os_error(errno, fmt::format("creating {}", candidate.string()));
  }
}

}  // namespace qb::core::webtest
