// trust.json and a grades.jsonl line as another process may have left them: any text reads as a
// trust map or a log entry, or as nothing; what reads is written back and reads the same.
#include "fuzz_target.hpp"
#include "session/grading/trust_store.hpp"

QB_FUZZ_TARGET(grading_files) {
  using namespace qb::session::grading;
  if (auto map = read_trust_map(input)) {
    qb::fuzz::expect(read_trust_map(trust_map_text(*map)) == map, "trust.json does not read back the same");
  }
  if (auto entry = read_log_entry(input)) {
    const std::string line = log_entry_json(*entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    qb::fuzz::expect(read_log_entry(line) == entry, "a log line does not read back the same");
  }
}
