// The few learnings from the memory ledger that fit a task, shown beside the next task so the
// agent sees what failed before. Never fails: a memory that can't be read gives nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb::cli::mcp {

// At most three lines "[{kind}] {text}", failed learnings first, otherwise in search order.
std::vector<std::string> related_learnings(std::string_view text);

}  // namespace qb::cli::mcp
