// What the app says when its start fails, in a window of its own (a start from the desktop entry
// has nobody reading standard error): the reason as the error gives it, and what to do about it.
#pragma once

#include <string>

namespace qb::desktop::app {

inline constexpr const char* kStartFailureTitle = "Quillbarrow could not start";

struct StartFailure {
  std::string reason;  // the error's chain, without the "Quillbarrow failed to start: " it opens with
  std::string advice;  // what the user can do, for the failures the app knows; a general word otherwise
};

// The window's texts for the error chain `error`.
StartFailure start_failure(const std::string& error);

}  // namespace qb::desktop::app
