// What a test sees of the qb::Error a call throws.
#pragma once

#include <string>
#include <utility>

#include "platform/error.hpp"

namespace qb::testing {

// Returned when the call throws no error.
inline constexpr const char* kNoError = "<no error>";

// The message of the qb::Error that `body` throws.
template <typename F>
std::string error_of(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (const Error& e) {
    return e.message();
  }
  return kNoError;
}

// The whole cause chain of the qb::Error that `body` throws.
template <typename F>
std::string error_chain_of(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (const Error& e) {
    return e.chain_text();
  }
  return kNoError;
}

}  // namespace qb::testing
