// What the command handlers open from the data folder: the task store and the LLM client.
#pragma once

#include "core/llm/llm.hpp"
#include "core/store/store.hpp"

namespace qb::cli::commands {

// The task store of the data folder, opened and migrated.
core::store::Store open_store();
// The LLM client built from config.toml's [llm] table.
core::llm::Llm load_llm();

}  // namespace qb::cli::commands
