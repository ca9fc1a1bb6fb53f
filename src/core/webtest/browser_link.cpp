/*
 * Composes the message of an ended run and keeps the bare reason beside it for callers.
 */
#include "core/webtest/browser_link.hpp"

#include <fmt/format.h>

namespace qb::core::webtest {

// The base is built first, so the message reads `reason` before the member takes it by move.
Detached::Detached(std::string reason)
    : Error(fmt::format("Chrome ended the test run: {}. Quillbarrow doesn't reconnect on its own; run the test again "
                        "to start a new run",
                        reason)),
      reason_(std::move(reason)) {}

}  // namespace qb::core::webtest
