// The window a failed start shows: the reason as the error gives it, without the opening every
// start error shares, and the advice that fits the failure.
#include "desktop/app/start_failure.hpp"

#include <gtest/gtest.h>

namespace qb::desktop::app {
namespace {

TEST(StartFailure, NamesTheReasonAndWhatToDo) {
  const std::string newer =
      "The data folder was last used by a newer version of Quillbarrow, which changed its store. Install that "
      "version or a later one to go on with it. To use this version with a data folder of its own instead, start "
      "it with QUILLBARROW_HOME set to another folder.";
  const std::string config =
      "Quillbarrow cannot read its settings file. Correct what the message names (the line and column of a "
      "mistake, or its permissions), or move config.toml out of the data folder to start with the default "
      "settings; then open Quillbarrow again.";
  const std::string general = "Mend what the message names, then open Quillbarrow again.";
  const struct {
    std::string error, reason, advice;
  } cases[] = {
      {"Quillbarrow failed to start: opening /d/quillbarrow.db: database schema v99 is newer than this build supports (v12)",
       "opening /d/quillbarrow.db: database schema v99 is newer than this build supports (v12)", newer},
      {"Quillbarrow failed to start: parsing /d/config.toml: TOML parse error at line 1, column 5: expected ']'",
       "parsing /d/config.toml: TOML parse error at line 1, column 5: expected ']'", config},
      {"Quillbarrow failed to start: reading /d/config.toml: Permission denied",
       "reading /d/config.toml: Permission denied", config},
      {"Quillbarrow failed to start: no home folder", "no home folder", general},
      // A failure of a later step has no opening of its own; it is shown whole.
      {"reading /d/sessions.json: Is a directory", "reading /d/sessions.json: Is a directory", general},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const StartFailure failure = start_failure(c.error);
    EXPECT_EQ(failure.reason, c.reason);
    EXPECT_EQ(failure.advice, c.advice);
  }
}

}  // namespace
}  // namespace qb::desktop::app
