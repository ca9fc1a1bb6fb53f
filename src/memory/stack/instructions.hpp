// The standing instruction coding-agent sessions receive: how to use the learning memory, told
// only about the memory features that are switched on, and how to work with the user.
#pragma once

#include <cstdint>
#include <string>

namespace qb::memory::stack {

// `features_off` as MemoryConfig::features_off (a set bit switches a feature off). Never ends in
// a line feed.
std::string memory_instructions(uint16_t features_off);

}  // namespace qb::memory::stack
