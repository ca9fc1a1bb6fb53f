// How a text is split into the data segments of a QR code. Numeric mode packs three digits in
// 10 bits, alphanumeric mode two characters (digits, capitals, space and $%*+-./:) in 11, byte
// mode one byte in 8; each segment also pays a 4-bit mode indicator and a character count whose
// width grows with the symbol version (versions 1-9, 10-26, 27-40). The split chosen here is the
// one whose bit stream is shortest for a version, found over every possible split, so pairing
// codes and links get the smallest symbol that holds them. Kanji mode is never used.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qb::qr {

enum class Mode { numeric, alphanumeric, byte };

// `length` bytes of the text from `start`, in `mode`.
struct Segment {
  Mode mode = Mode::byte;
  size_t start = 0;
  size_t length = 0;
  bool operator==(const Segment&) const = default;
};

// The segments, in text order and covering every byte, whose bit stream (mode indicators,
// character counts and data; no terminator or padding) is shortest in a symbol of `version`
// (1 to 40). Bytes outside ASCII go in byte mode. Among splits of equal length it keeps a
// segment going rather than start a new one. An empty text has no segments.
std::vector<Segment> shortest_segments(std::string_view text, int version);

// The length in bits of the stream that `segments` make in a symbol of `version`.
size_t stream_bits(const std::vector<Segment>& segments, int version);

}  // namespace qb::qr
