#include "memory/llm/usage_log.hpp"

#include "memory/io/memory_log.hpp"
#include "platform/json/dump.hpp"
#include "platform/time.hpp"

namespace qb::memory::llm {

void append_usage_record(const std::filesystem::path& home, std::string_view model, const Json& usage) {
  // Members sort as "at", "model", "usage": the order of the record.
  Json record = Json::object();
  record["at"] = rfc3339_z(now());
  record["model"] = std::string(model);
  record["usage"] = usage;
  io::append_home_line(home, "usage.jsonl", dump_json(record));
}

}  // namespace qb::memory::llm
