// Counts the heap bytes this test program holds through operator new, so that a test can check
// how much a call allocated at its highest point. Not for threads that allocate concurrently.
#pragma once

#include <cstddef>

namespace qb::crdt::testing {

class AllocMeter {
 public:
  // Starts measuring from the bytes held now.
  AllocMeter();
  // The most bytes held above the starting level since construction.
  size_t peak() const;

 private:
  long long start_;
};

}  // namespace qb::crdt::testing
