// usage.jsonl in the memory home: one line per summary the memory asked of Claude Code, so that
// the token report can show what the memory itself costs.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/json/json.hpp"

namespace qb::memory::llm {

// Appends {"at": now, "model": model, "usage": usage} as one line. Never fails: a record that
// cannot be written is lost silently.
void append_usage_record(const std::filesystem::path& home, std::string_view model, const Json& usage);

}  // namespace qb::memory::llm
