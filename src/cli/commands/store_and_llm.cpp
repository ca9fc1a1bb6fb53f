#include "cli/commands/store_and_llm.hpp"

#include "core/config.hpp"
#include "core/data_dir.hpp"

namespace qb::cli::commands {

core::store::Store open_store() { return core::store::Store::open(core::default_store_path()); }

core::llm::Llm load_llm() { return core::llm::Llm::from_config(core::Config::load().llm); }

}  // namespace qb::cli::commands
