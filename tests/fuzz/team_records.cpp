// The team's readers of outside input: protocol messages from teammates, team files and pasted
// invite links. Any bytes are read or refused with a reason; what is read, written back, reads as
// the same record and writes the same bytes. The first byte picks the reader.
#include "fuzz_target.hpp"
#include "platform/error.hpp"
#include "team/invite.hpp"
#include "team/wire.hpp"

namespace {

template <typename Read, typename Write>
void team_fuzz_round_trip(std::string_view input, Read read, Write write) {
  decltype(read(input)) record;
  try {
    record = read(input);
  } catch (const qb::Error&) {
    return;
  }
  const std::string written = write(record);
  const auto again = read(written);
  qb::fuzz::expect(again == record, "a different record after writing it");
  qb::fuzz::expect(write(again) == written, "different bytes after writing it again");
}

}  // namespace

QB_FUZZ_TARGET(team_records) {
  if (input.empty()) return;
  const char pick = input[0];
  input.remove_prefix(1);
  using namespace qb::team;
  switch (pick % 5) {
    case 0:
      team_fuzz_round_trip(input, read_request, [](const Request& r) {
        std::string out;
        write_request(out, r);
        return out;
      });
      break;
    case 1:
      team_fuzz_round_trip(input, read_reply, [](const Reply& r) {
        std::string out;
        write_reply(out, r);
        return out;
      });
      break;
    case 2:
      team_fuzz_round_trip(input, read_final, [](const Final& f) {
        std::string out;
        write_final(out, f);
        return out;
      });
      break;
    case 3: team_fuzz_round_trip(input, read_team_file, write_team_file); break;
    default:
      try {
        parse_invite_link(input);
      } catch (const qb::Error&) {
      }
  }
}
