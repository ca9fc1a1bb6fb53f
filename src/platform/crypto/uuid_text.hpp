// Reading a UUID from any of its standard text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qb {

using UuidBytes = std::array<uint8_t, 16>;

// The 16 bytes of a UUID written hyphenated (8-4-4-4-12), as 32 hex digits, braced
// ("{...}" around the hyphenated form) or as "urn:uuid:" and the hyphenated form; hex digits in
// either case. Nothing for any other text.
std::optional<UuidBytes> read_uuid(std::string_view text);

}  // namespace qb
