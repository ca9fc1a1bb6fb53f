/*
 * Turns the error chain of a failed start into the two texts of the failure window. The known
 * opening is cut off, the rest becomes the reason, and a table searched from the top supplies the
 * advice.
 */
#include "desktop/app/start_failure.hpp"

#include <string_view>

namespace qb::desktop::app {

namespace {

// Must stay equal to the text failed_to_start in setup.cpp puts before the cause, or it remains in
// the shown reason.
constexpr std::string_view kOpening = "Quillbarrow failed to start: ";

// The failures a user can mend, known by a piece of their error text, with what mends them.
struct Advice {
  std::string_view seen;
  const char* advice;
};

constexpr Advice kAdvice[] = {
    {"is newer than this build supports",
     "The data folder was last used by a newer version of Quillbarrow, which changed its store. Install that "
     "version or a later one to go on with it. To use this version with a data folder of its own instead, start "
     "it with QUILLBARROW_HOME set to another folder."},
    {"config.toml",
     "Quillbarrow cannot read its settings file. Correct what the message names (the line and column of a "
     "mistake, or its permissions), or move config.toml out of the data folder to start with the default "
     "settings; then open Quillbarrow again."},
};

constexpr const char* kGeneral = "Mend what the message names, then open Quillbarrow again.";

}  // namespace

StartFailure start_failure(const std::string& error) {
  std::string_view reason = error;
  if (reason.starts_with(kOpening)) reason.remove_prefix(kOpening.size());
  // The first match wins, so a reason holding both texts gets the newer-store advice.
  for (const Advice& a : kAdvice)
    if (reason.find(a.seen) != std::string_view::npos) return {std::string(reason), a.advice};
  return {std::string(reason), kGeneral};
}

}  // namespace qb::desktop::app
