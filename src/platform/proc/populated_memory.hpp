// Large scratch memory mapped with its pages already present: touching fresh pages one fault at
// a time costs more than filling them, most of all on virtual machines.
#pragma once

#include <cstddef>

namespace qb {

class PopulatedMemory {
 public:
  // `size` bytes (more than zero), zero-filled; throws std::bad_alloc when they cannot be mapped.
  explicit PopulatedMemory(std::size_t size);
  ~PopulatedMemory();
  PopulatedMemory(const PopulatedMemory&) = delete;
  PopulatedMemory& operator=(const PopulatedMemory&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_;
  std::size_t size_;
};

}  // namespace qb
