// sessions.json as read at start. A document that is read must be written and read back to the
// same state: what the program saves of it is what it would load next time.
#include "fuzz_target.hpp"
#include "platform/error.hpp"
#include "session/model/saved_state.hpp"

QB_FUZZ_TARGET(sessions_json) {
  qb::session::model::SavedState state;
  try {
    state = qb::session::model::read_saved_state(input);
  } catch (const qb::Error&) {
    return;
  }
  std::string saved = qb::session::model::saved_state_text(qb::session::model::saved_state_json(state));
  qb::session::model::SavedState again;
  try {
    again = qb::session::model::read_saved_state(saved);
  } catch (const qb::Error& e) {
    qb::fuzz::expect(false, "the saved document does not load: " + e.message() + "\n" + saved);
  }
  qb::fuzz::expect(again == state, "the saved document loads differently:\n" + saved);
}
