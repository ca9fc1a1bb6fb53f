#include "platform/json/record.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/text/text.hpp"

namespace qb {

uint32_t read_json_u32(JsonCursor& c) {
  const uint64_t wide = c.u64();
  if (wide > UINT32_MAX) c.fail(fmt::format("invalid value: integer `{}`, expected u32", wide));
  return static_cast<uint32_t>(wide);
}

void check_path_text(std::string_view path) {
  if (!is_utf8(path)) throw Error("path contains invalid UTF-8 characters");
}

}  // namespace qb
