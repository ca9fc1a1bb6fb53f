// The team protocol's request, as a member's first message on a stream is read: any bytes are
// read or refused with a reason; a request read, written again, reads as the same request and
// writes the same bytes, whatever its kind (sync, library, file or join) and in whichever of the
// forms the reader takes (keys in any order, the array form, the older form of the kind).
#include <string>

#include "fuzz_target.hpp"
#include "platform/error.hpp"
#include "team/wire.hpp"

QB_FUZZ_TARGET(team_request) {
  qb::team::Request request;
  try {
    request = qb::team::read_request(input);
  } catch (const qb::Error&) {
    return;
  }
  std::string written;
  qb::team::write_request(written, request);
  const qb::team::Request again = qb::team::read_request(written);
  qb::fuzz::expect(again == request, "a different request after writing it");
  std::string rewritten;
  qb::team::write_request(rewritten, again);
  qb::fuzz::expect(rewritten == written, "different bytes after writing it again");
}
