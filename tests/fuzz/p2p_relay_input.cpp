// Taking apart what a relay connection sends: the HTTP head, then frames. The first byte of the
// input sets how many bytes each read hands over (1 to 256), the rest is the stream. What the
// reader takes out must be exactly what the bytes hold, whatever the reads' sizes, and it must
// stop at an oversized head or frame.
#include <algorithm>
#include <cstring>

#include "fuzz_target.hpp"
#include "p2p/relay_protocol.hpp"

namespace {

using namespace qb::p2p::relay;

struct Outcome {
  std::string head;
  std::vector<std::pair<Frame, std::vector<uint8_t>>> frames;
  bool too_large = false;
};

// What the stream holds when it arrives in reads of `step` bytes. The head is refused when a
// read leaves more than kMaxHeaderBytes held without its blank line.
Outcome expected(std::string_view bytes, size_t step) {
  Outcome out;
  size_t end = bytes.find("\r\n\r\n");
  size_t seen_at = end == std::string_view::npos ? bytes.size() + 1 : end + 4;  // bytes read to see it
  size_t first_past = std::min((kMaxHeaderBytes / step + 1) * step, bytes.size());
  if (first_past > kMaxHeaderBytes && first_past < seen_at) {
    out.too_large = true;
    return out;
  }
  if (end == std::string_view::npos) return out;
  out.head = std::string(bytes.substr(0, end));
  size_t p = end + 4;
  while (bytes.size() - p >= 3) {
    size_t len = static_cast<size_t>(static_cast<uint8_t>(bytes[p + 1])) << 8 | static_cast<uint8_t>(bytes[p + 2]);
    if (len > kMaxPayload) {
      out.too_large = true;
      break;
    }
    if (bytes.size() - p - 3 < len) break;
    out.frames.emplace_back(static_cast<Frame>(bytes[p]),
                            std::vector<uint8_t>(bytes.begin() + p + 3, bytes.begin() + p + 3 + len));
    p += 3 + len;
  }
  return out;
}

}  // namespace

QB_FUZZ_TARGET(p2p_relay_input) {
  if (input.empty()) return;
  const size_t step = static_cast<uint8_t>(input[0]) + 1;
  std::string_view stream = input.substr(1);
  Input in;
  Outcome got;
  bool have_head = false;
  for (size_t at = 0; at < stream.size() && !got.too_large;) {
    size_t n = std::min({step, stream.size() - at, in.space().size()});
    std::memcpy(in.space().data(), stream.data() + at, n);
    in.commit(n);
    at += n;
    if (!have_head) {
      Take took = in.take_head(got.head);
      if (took == Take::too_large) got.too_large = true;
      if (took != Take::done) continue;
      have_head = true;
    }
    Frame type{};
    std::span<const uint8_t> payload;
    for (Take took; (took = in.take_frame(type, payload)) != Take::incomplete;) {
      if (took == Take::too_large) {
        got.too_large = true;
        break;
      }
      got.frames.emplace_back(type, std::vector<uint8_t>(payload.begin(), payload.end()));
    }
  }
  Outcome want = expected(stream, step);
  qb::fuzz::expect(got.head == want.head, "the head differs");
  qb::fuzz::expect(got.frames == want.frames, "the frames differ");
  qb::fuzz::expect(got.too_large == want.too_large, "an oversized piece was judged differently");
}
