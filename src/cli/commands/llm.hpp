// `qb llm`: the LLM mode, whether the local model is ready in Ollama, whether a Claude key is
// present, and the recorded model calls per purpose and backend.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/store/model.hpp"

namespace qb::cli::commands {

void llm_command();

// Whether an Ollama /api/tags answer lists `model` by exactly that name; false for any answer
// that is not a model list.
bool tags_list_model(std::string_view body, std::string_view model);
// The usage table: a blank line, the header and one line per row; nothing for no rows.
std::string usage_table(const std::vector<core::store::UsageRow>& rows);

}  // namespace qb::cli::commands
