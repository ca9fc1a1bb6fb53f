// `qb usage`: where the tokens of Claude Code sessions go, from their transcripts: the billed
// totals, the estimated sources filling the context and the largest single items.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace qb::cli::commands {

// Reads the chosen transcripts and returns the whole report (text, or JSON with `--json`);
// nothing is printed, so a failure leaves no partial report.
std::string usage_report_text(const UsageArgs& args);
// Prints usage_report_text.
void usage_report(const UsageArgs& args);

// "999", "1.5k", "2.3M": one decimal from a thousand on.
std::string format_tokens(uint64_t n);
// The folder name Claude Code gives a project path: every character that is not an ASCII letter
// or digit becomes "-".
std::string project_folder_name(std::string_view path);

}  // namespace qb::cli::commands
