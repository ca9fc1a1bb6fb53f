/*
 * Reads a safetensors buffer: an 8-byte header length, a JSON header, then the tensor data.
 * Opening it checks each tensor's type, shape and offsets against the data's size, and throws on
 * the first mismatch. The views point into the caller's buffer, which must outlive them. Entries
 * end up sorted by name, which the lookup relies on.
 */
#include "core/embed/safetensors.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace qb::core::embed {

namespace {

std::vector<std::size_t> size_list(const JsonDocument& doc, const Json& value) {
  if (!value.is_array()) json_invalid_type(doc, value, "a sequence");
  std::vector<std::size_t> out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(json_u64(doc, item));
  return out;
}

// Bytes per element; 0 marks a type not listed here, which open turns into an error.
std::size_t dtype_size(const std::string& dtype) {
  if (dtype == "F16" || dtype == "BF16") return 2;
  if (dtype == "F32" || dtype == "I32") return 4;
  if (dtype == "I64" || dtype == "F64") return 8;
  if (dtype == "U8" || dtype == "I8" || dtype == "BOOL") return 1;
  return 0;
}

}  // namespace

SafeTensors SafeTensors::open(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) fail("header too small");
  std::uint64_t n = 0;
  // The length is little-endian and put together byte by byte, so neither host order nor alignment
  // matters: bytes 10 01 (hex), then zeros, give 272.
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  // Subtracting from the size, already known to be at least 8, cannot wrap, whereas n + 8 could
  // for a huge n.
  if (n > bytes.size() - 8) fail("header too large");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + 8, n);
  std::optional<JsonDocument> doc;
  with_context("invalid header deserialization", [&] { doc.emplace(JsonDocument::parse(text)); });
  const Json& header = doc->root();
  if (!header.is_object()) fail("invalid header deserialization");
  const std::uint8_t* data = bytes.data() + 8 + n;
  const std::size_t data_size = bytes.size() - 8 - n;
  SafeTensors st;
  for (const auto& item : header.items()) {
    // Named apart from the pair: clang cannot capture structured bindings in the lambda below.
    const std::string& name = item.key();
    const Json& info = item.value();
    if (name == "__metadata__") continue;
    View v;
    std::vector<std::size_t> offsets;
    with_context(fmt::format("invalid header for tensor {}", name), [&] {
      const JsonRecord r(*doc, info, "struct TensorInfo", {"dtype", "shape", "data_offsets"});
      v.dtype = r.string("dtype");
      v.shape = size_list(*doc, r.require("shape"));
      offsets = size_list(*doc, r.require("data_offsets"));
    });
    if (offsets.size() != 2) fail("invalid data offsets");
    const std::size_t elem = dtype_size(v.dtype);
    if (elem == 0) fail("unsupported dtype {}", v.dtype);
    // Starting at 1 gives an empty shape, a scalar, one element.
    std::size_t count = 1;
    for (auto d : v.shape) {
      // Dividing before the multiplication catches overflow while count is still exact; a zero
      // dimension is let through to avoid dividing by zero.
      if (d != 0 && count > SIZE_MAX / d) fail("tensor too large");
      count *= d;
    }
    // The order test comes first so that the later subtraction cannot wrap. For F32 of shape [2,
    // 3], 6 * 4 = 24 bytes are needed, so offsets 8 and 32 pass but 8 and 30 fail.
    if (offsets[1] < offsets[0] || offsets[1] > data_size || count > SIZE_MAX / elem ||
        offsets[1] - offsets[0] != count * elem)
      fail("invalid offsets for tensor {}", name);
    v.data = data + offsets[0];
    v.bytes = offsets[1] - offsets[0];
    st.tensors_.emplace_back(name, std::move(v));
  }
  std::sort(st.tensors_.begin(), st.tensors_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return st;
}

const SafeTensors::View* SafeTensors::find(const std::string& name) const {
  auto it = std::lower_bound(tensors_.begin(), tensors_.end(), name,
                             [](const auto& entry, const std::string& key) { return entry.first < key; });
  // The search stops at the first name not less than the key, so a missing "b" lands on "c" and
  // must be compared again.
  if (it == tensors_.end() || it->first != name) return nullptr;
  return &it->second;
}

}  // namespace qb::core::embed
