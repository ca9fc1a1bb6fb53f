// A process-wide, once-filled cell for a built-in model: the first caller loads it, callers that
// arrive meanwhile wait, and from then on every caller sees the same model or the same error.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.hpp"

namespace qb::core::embed {

template <typename T>
class ModelSlot {
 public:
  // Returns the model, loading it with `load` on first use. A load that throws qb::Error fills
  // the slot with the error's text (message and causes joined by ": "), and this and every later
  // call throw "<what>: <text>" without loading again. Any other exception leaves the slot
  // empty, so the next call loads anew.
  template <typename Load>
  const T& get(Load&& load, const char* what) {
    std::call_once(once_, [&] {
      try {
        value_.emplace(load());
      } catch (const Error& e) {
        error_ = e.chain_text();
      }
    });
    if (!value_) throw Error(std::string(what) + ": " + error_);
    return *value_;
  }

 private:
  std::once_flag once_;
  std::optional<T> value_;
  std::string error_;
};

}  // namespace qb::core::embed
