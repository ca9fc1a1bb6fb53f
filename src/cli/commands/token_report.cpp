/*
 * Gathers what the report needs and delegates the rest: it locates the transcripts, lists the
 * usage logs with the memory home's own first, picks a transcript filter, then builds the report
 * with UTC days and renders it as text.
 */
#include "cli/commands/token_report.hpp"

#include "memory/usage/usage_report.hpp"
#include "platform/error.hpp"

namespace qb::cli::commands {

std::string research_token_report(const memory::settings::MemoryConfig& config, uint64_t tabs,
                                  const std::optional<std::string>& only,
                                  const std::vector<std::filesystem::path>& usage) {
  namespace usage_ns = memory::usage;
  const std::optional<std::filesystem::path> projects = usage_ns::claude_projects_dir();
  if (!projects) throw Error("no home folder");
  std::vector<std::filesystem::path> logs{config.home / "usage.jsonl"};
  logs.insert(logs.end(), usage.begin(), usage.end());
  usage_ns::KeepTranscript keep;
  // An absent or empty `only` leaves `keep` unset. The lambda borrows `projects` and `only`, which
  // both outlive the build call.
  if (only && !only->empty())
    keep = [&](const std::filesystem::path& file) {
      return usage_ns::transcript_project(*projects, file).find(*only) != std::string::npos;
    };
  const usage_ns::UsageReport report = usage_ns::build_usage_report(*projects, logs, keep, usage_ns::DayZone::utc);
  return usage_ns::token_usage_report(report, static_cast<size_t>(tabs));
}

}  // namespace qb::cli::commands
