/*
 * Words the result of an install for the user, from the state the file was found in and whether it
 * was then written, and puts the file's path in front.
 */
#include "core/install_outcome.hpp"

namespace qb::core {

std::string outcome_text(InstallState state, bool written) {
  switch (state) {
    case InstallState::missing: return written ? "installed" : "unchanged";
    case InstallState::current: return written ? "replaced (forced)" : "up to date";
    case InstallState::outdated: return written ? "updated" : "unchanged";
    case InstallState::newer: return written ? "replaced (forced)" : "kept: written by a newer Quillbarrow";
    case InstallState::edited:
      return written ? "replaced (forced)" : "kept: you edited it (use --force to replace it)";
    case InstallState::foreign:
      return written ? "replaced (forced)" : "kept: not Quillbarrow's (use --force to replace it)";
  }
  // Reached only for a value outside the enumeration. With no default case, compilers can warn
  // when a new state is left out.
  return "";
}

std::string display(const InstalledFile& file) {
  return (file.folder / file.name).string() + ": " + outcome_text(file.state, file.written);
}

}  // namespace qb::core
