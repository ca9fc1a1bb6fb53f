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

// Maps every page of [data, data + bytes) of a mapping (a file's, say) that is about to be read
// whole: one call per span instead of a fault per page, without holding the memory map for the
// whole range at once. A kernel without the advice leaves the pages to be faulted in as read.
void populate_for_reading(const void* data, std::size_t bytes);

}  // namespace qb
