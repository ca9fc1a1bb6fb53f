// Files that the microbrowser and the browser tools leave for the person: the captures folder,
// the local time stamp in their names, and the rule that a name already taken is never
// overwritten but numbered.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qb::core::webtest {

// The data folder's "captures", made with its parents when missing.
std::filesystem::path captures_dir();
// The local time as "%Y-%m-%d at %H.%M.%S".
std::string capture_stamp();

// Creates `folder`/`stem``extension` exclusively (empty, 0666 minus the umask) and returns its path; when
// that name is taken, `stem``separator`2`extension`, then 3 and so on. Writers then replace the
// empty file whole, so two captures in one second keep both. Captures number with " ", saves
// with "-". Errors: the system's, "creating {path}".
std::filesystem::path claim_free_name(const std::filesystem::path& folder, std::string_view stem,
                                      std::string_view extension, std::string_view separator);

}  // namespace qb::core::webtest
