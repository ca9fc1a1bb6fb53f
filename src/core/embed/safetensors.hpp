// The safetensors file format, read in place: an 8-byte little-endian header length, a JSON
// header naming each tensor's dtype, shape and byte range, then the tensors' bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qb::core::embed {

// The tensors of a safetensors file held in memory; the bytes must outlive this object.
class SafeTensors {
 public:
  struct View {
    std::string dtype;
    std::vector<std::size_t> shape;
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
  };
  // Reads the header; throws qb::Error ("header too small", "header too large", "invalid header
  // deserialization", "invalid header for tensor {}", "unsupported dtype {}", "invalid offsets
  // for tensor {}") when it is malformed or a tensor's byte range does not fit its dtype, shape
  // or the file. Never copies tensor bytes.
  static SafeTensors open(std::span<const std::uint8_t> bytes);
  // The tensor of that name, or nullptr.
  const View* find(const std::string& name) const;

 private:
  std::vector<std::pair<std::string, View>> tensors_;  // sorted by name
};

}  // namespace qb::core::embed
