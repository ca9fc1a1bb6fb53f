/*
 * Gives command handlers their shared helpers: text goes to the two standard streams, the task
 * store and LLM client are built on request, and states become single marks. Nothing is cached, so
 * each call opens the store or loads the config again.
 */
#include "cli/commands/common.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/config.hpp"
#include "core/data_dir.hpp"

namespace qb::cli::commands {

namespace fs = std::filesystem;

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void note(std::string_view text) {
  // Flushing standard output first keeps buffered result lines ahead of this note when both
  // streams reach the same terminal.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

core::store::Store open_store() { return core::store::Store::open(core::default_store_path()); }

core::llm::Llm load_llm() { return core::llm::Llm::from_config(core::Config::load().llm); }

std::string_view status_marker(core::store::TaskStatus status) {
  switch (status) {
    case core::store::TaskStatus::todo: return "○";
    case core::store::TaskStatus::in_progress: return "◐";
    case core::store::TaskStatus::blocked: return "⊘";
    case core::store::TaskStatus::done: return "●";
    case core::store::TaskStatus::cancelled: return "✕";
  }
  return "?";
}

std::string_view criterion_box(const std::optional<bool>& met) {
  if (!met) return "☐";
  return *met ? "☑" : "☒";
}

std::string minute_text(Time t) { return time_text(t, ' ', TimeDigits::minutes, ""); }

std::string_view first_line(std::string_view text) {
  // The result is a view into the argument, so the caller's text must outlive it; "a\r\nb" gives
  // "a".
  auto lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string full_text(const std::exception& e) {
  // Only Error carries a chain of causes; other exceptions give just their message.
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->chain_text();
  return e.what();
}

fs::path current_folder() {
  std::error_code ec;
  fs::path folder = fs::current_path(ec);
  if (ec) throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return folder;
}

}  // namespace qb::cli::commands
