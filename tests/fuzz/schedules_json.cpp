// schedules.json as the desktop's schedule cache reads it. A file that is read must be written
// and read back to the same state: what the app saves of it is what it loads next time.
#include "desktop/schedule/records.hpp"
#include "fuzz_target.hpp"
#include "platform/error.hpp"

QB_FUZZ_TARGET(schedules_json) {
  qb::desktop::schedule::File file;
  try {
    file = qb::desktop::schedule::read_file_text(input);
  } catch (const qb::Error&) {
    return;
  }
  const std::string saved = qb::desktop::schedule::file_text(file);
  qb::desktop::schedule::File again;
  try {
    again = qb::desktop::schedule::read_file_text(saved);
  } catch (const qb::Error& e) {
    qb::fuzz::expect(false, "the saved file does not load: " + e.message() + "\n" + saved);
  }
  qb::fuzz::expect(again == file, "the saved file loads differently:\n" + saved);
}
