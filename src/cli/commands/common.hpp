// What the command handlers share: writing result and note lines, opening the task store and
// the LLM client, the status marks of tasks and criteria, the first line of a text, and the
// repository a folder lies in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/llm/llm.hpp"
#include "core/store/store.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace qb::cli::commands {

// A result line part on standard output (buffered; flushed before every note and at exit).
void out(std::string_view text);
// A note on standard error, after what standard output holds so far.
void note(std::string_view text);

template <typename... Args>
void outf(fmt::format_string<Args...> format, Args&&... args) {
  out(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void notef(fmt::format_string<Args...> format, Args&&... args) {
  note(fmt::format(format, std::forward<Args>(args)...));
}

// The task store of the data folder, opened and migrated.
core::store::Store open_store();
// The LLM client built from config.toml's [llm] table.
core::llm::Llm load_llm();

// "○", "◐", "⊘", "●", "✕" for todo, in_progress, blocked, done, cancelled.
std::string_view status_marker(core::store::TaskStatus status);
// "☐" not judged, "☑" met, "☒" not met.
std::string_view criterion_box(const std::optional<bool>& met);
// A time in UTC as "YYYY-MM-DD HH:MM".
std::string minute_text(Time t);

// The text before its first line feed, a carriage return right before that line feed dropped;
// the whole text when it has no line feed.
std::string_view first_line(std::string_view text);
// An error's message and causes joined by ": ".
std::string full_text(const std::exception& e);

// The current folder; fails with the system's error.
std::filesystem::path current_folder();

}  // namespace qb::cli::commands
