// One-line displays: install outcomes and WebDriver errors.
#include <gtest/gtest.h>

#include "core/install_outcome.hpp"
#include "core/webtest/wd_error.hpp"

namespace qb::core {
namespace {

// Checks the one-line texts shown for an installed file and for a WebDriver error. The install
// half runs a table of state and written pairs through outcome_text, then has display join folder,
// relative path and that text into one line. The error half gives display an error name and a
// message that may span lines.
TEST(InstallOutcome, TextByStateAndWritten) {
  struct Case {
    InstallState state;
    bool written;
    const char* text;
  } cases[] = {
      {InstallState::missing, true, "installed"},
      {InstallState::missing, false, "unchanged"},
      {InstallState::current, true, "replaced (forced)"},
      {InstallState::current, false, "up to date"},
      {InstallState::outdated, true, "updated"},
      {InstallState::outdated, false, "unchanged"},
      {InstallState::newer, false, "kept: written by a newer Quillbarrow"},
      {InstallState::edited, false, "kept: you edited it (use --force to replace it)"},
      {InstallState::edited, true, "replaced (forced)"},
      {InstallState::foreign, false, "kept: not Quillbarrow's (use --force to replace it)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(c.state, c.written), c.text);
  EXPECT_EQ(display(InstalledFile{"/h/.claude/skills", "web-test/SKILL.md", true, InstallState::missing}),
            "/h/.claude/skills/web-test/SKILL.md: installed");
}

TEST(WdErrorDisplay, FirstLineOnly) {
  EXPECT_EQ(display(webtest::WdError{"no such element", "Unable to locate element\n  at x\n  at y"}),
            "no such element: Unable to locate element");
  // The cut also drops the carriage return, so a CRLF message leaves no stray \r at the end.
  EXPECT_EQ(display(webtest::WdError{"timeout", "took too long\r\nmore"}), "timeout: took too long");
  EXPECT_EQ(display(webtest::WdError{"unknown error", ""}), "unknown error: ");
  // Blanks are kept as they are: one space comes from the separator, the next from the message.
  EXPECT_EQ(display(webtest::WdError{"x", " keep  spaces\t"}), "x:  keep  spaces\t");
}

}  // namespace
}  // namespace qb::core
