// The team's readers of outside input: protocol messages from teammates, team files and pasted
// invite links. Any bytes are read or refused with a reason; what is read, written back, reads as
// the same record and writes the same bytes. The first byte picks the reader ("0" to "4" in the
// seeds: requests, replies, finals, team files, invite links).
#include <optional>
#include <string>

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

// The reader that leaves a file reply's text in place agrees with the plain reader: both refuse,
// or both read the same reply.
void team_fuzz_reply_in_place(std::string_view input) {
  std::optional<qb::team::Reply> plain;
  try {
    plain = qb::team::read_reply(input);
  } catch (const qb::Error&) {
  }
  std::optional<std::string_view> blob;
  std::string copy;
  std::optional<qb::team::Reply> kept;
  try {
    kept = qb::team::read_reply_keeping_blob(input, blob, copy);
  } catch (const qb::Error&) {
  }
  qb::fuzz::expect(plain.has_value() == kept.has_value(), "the in-place reader refuses what the plain one reads, or the reverse");
  if (!plain || !kept) return;
  if (blob) kept->blob = std::string(*blob);
  qb::fuzz::expect(*kept == *plain, "the in-place reader reads another reply");
}

}  // namespace

QB_FUZZ_TARGET(team_records) {
  if (input.empty()) return;
  const char pick = input[0];
  input.remove_prefix(1);
  using namespace qb::team;
  switch (static_cast<unsigned char>(pick - '0') % 5) {  // the seeds name their reader by a digit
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
      team_fuzz_reply_in_place(input);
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
