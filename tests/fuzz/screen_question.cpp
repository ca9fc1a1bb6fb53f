// A terminal screen's text as the session watcher reads it on every tick: any text gives a
// question of at least 2 options with the highlighted one among them and at most 8 detail
// lines, or none; both busy readings answer.
#include "fuzz_target.hpp"
#include "session/terminal/screen_readings.hpp"

QB_FUZZ_TARGET(screen_question) {
  using namespace qb::session;
  if (std::optional<ScreenQuestion> question = terminal::detect_question(input)) {
    qb::fuzz::expect(question->options.size() >= 2, "a question with fewer than 2 options");
    qb::fuzz::expect(question->selected < question->options.size(), "the highlighted option is not an option");
    qb::fuzz::expect(question->detail.size() <= terminal::kMaxDetailLines, "more than 8 detail lines");
  }
  SessionInfo claude, antigravity;
  antigravity.engine = "antigravity";
  terminal::screen_busy(claude, input);
  terminal::screen_busy(antigravity, input);
}
