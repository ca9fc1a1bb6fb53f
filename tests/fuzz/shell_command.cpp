// A shell command line as an agent asks to run it: any text is rated (a grade, or a refusal)
// without running anything, and read for the files it touches and the folder it ends in.
#include "fuzz_target.hpp"
#include "session/grading/shell_paths.hpp"
#include "session/grading/shell_rules.hpp"

QB_FUZZ_TARGET(shell_command) {
  using namespace qb::session::grading;
  const std::string line(input);
  const RuleOutcome outcome = rate_shell_command(line, "/nonexistent-fuzz/p", std::filesystem::path("/nonexistent-fuzz/h"));
  if (const auto* rating = std::get_if<RiskRating>(&outcome)) {
    qb::fuzz::expect(rating->signature.starts_with("cmd:"), "a shell signature without cmd:");
    qb::fuzz::expect(!rating->reason.empty(), "a shell rating without a reason");
  }
  const ShellPaths paths = shell_command_paths(line, "/nonexistent-fuzz/p", true);
  for (const ShellTouch& t : paths.touched)
    qb::fuzz::expect(t.kind == "read" || t.kind == "edited" || t.kind == "written", "an unknown touch kind");
}
