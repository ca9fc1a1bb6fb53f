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

// Scratch memory made present in steps as it is used, each step one call instead of a fault per
// page: small steps first, so a short process that uses a little of it pays for that little,
// growing to 2 MiB, with huge pages where the kernel has them past the first 2 MiB, for one
// that fills it.
class GrowingMemory {
 public:
  // `size` bytes (more than zero), zero-filled as they become present; throws std::bad_alloc
  // when they cannot be mapped.
  explicit GrowingMemory(std::size_t size);
  ~GrowingMemory();
  GrowingMemory(const GrowingMemory&) = delete;
  GrowingMemory& operator=(const GrowingMemory&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Makes the first `bytes` (at most size()) present, the next step at once when they pass what
  // is. Not thread-safe.
  void reach(std::size_t bytes);
  // Gives the system back the pages past the first `bytes` (rounded up to a whole page): they
  // read as zero once reached again, growing in steps from there. Not thread-safe.
  void shrink(std::size_t bytes);
  // Bytes from data() on made present so far and not given back.
  std::size_t present() const { return present_; }

 private:
  char* data_;
  std::size_t size_;
  std::size_t present_ = 0;  // bytes made present from data_ on
};

// Maps every page of [data, data + bytes) of a mapping (a file's, say) that is about to be read
// whole: one call per span instead of a fault per page, without holding the memory map for the
// whole range at once. A kernel without the advice leaves the pages to be faulted in as read.
void populate_for_reading(const void* data, std::size_t bytes);

}  // namespace qb
