// Session titles: a tab starts with its folder name; with automatic titles on, the user's first
// request gives a title at once (cut from the request) and a small Claude model a better one a
// moment later; titles Claude Code records in its transcripts are taken over too. The source of
// a title only moves up (folder → prompt → generated); a title set by hand is never replaced.
//
// The pieces here are the rules and the one model run. The runtime keeps the rest: the
// registry lock, `title_asked`, saving and the `title` event (see title_may_replace and
// upkeep_title for what it asks of them).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/types.hpp"

namespace qb::session::agents::claude {

inline constexpr size_t kMaxTitleChars = 48;
inline constexpr size_t kMaxTitleRequestChars = 2000;
// A model answer of this many words or more is not a title.
inline constexpr size_t kMaxTitleWords = 9;
inline constexpr std::chrono::milliseconds kTitleRunLimit{45'000};
inline constexpr std::chrono::milliseconds kTitlePollInterval{150};
// The title upkeep looks at the sessions this often.
inline constexpr std::chrono::milliseconds kTitleUpkeepInterval{3'000};

// The clean-up of every automatic title: white space and wrapping quotes, asterisks and
// backticks trimmed, trailing ".,!:;?" dropped, at most 48 characters (then "…"), the first
// character upper-cased. Nothing when empty.
std::optional<std::string> clean_title(std::string_view text);

// The title cut from a request: its first non-blank line, up to its first sentence end, without
// leading phrases ("please", "can you", "hey", ...), white space collapsed, cleaned.
std::optional<std::string> title_from_prompt(std::string_view request);

// Whether a title from `offered` may replace one from `current`: generated over folder or
// prompt, prompt over folder; nothing else (a manual title is never replaced here).
bool title_may_replace(TitleSource current, TitleSource offered);

// The words after the program for the model run: "-p", "--model", "haiku", ..., no tools and no
// settings files ("--setting-sources" ""), the request (its first 2,000 characters inside the
// title instruction) last.
std::vector<std::string> title_model_args(std::string_view request);

// The title in a model's answer: its first non-blank line, trimmed, cleaned; nothing when that
// line has 9 or more words.
std::optional<std::string> title_from_answer(std::string_view answer);

// How the model run is made. The runtime passes the agent environment: the inherited Claude
// variables removed and PATH set to the login PATH.
struct TitleRun {
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set (value) or unset
  std::chrono::milliseconds limit = kTitleRunLimit;
  std::chrono::milliseconds poll = kTitlePollInterval;
};

// Asks a Claude model for a title by running `program` with title_model_args in a fresh private
// folder of its own in the system's temporary folder (PrivateTempFolder, removed after the run;
// standard input and error discarded). Blocks for up to `run.limit`; a run still going then is
// killed (its whole process group) and waited for. Nothing when the folder cannot be made, the
// program cannot start, is killed, exits with a code other than 0 or answers no usable title.
std::optional<std::string> generate_title(const std::filesystem::path& program, std::string_view request,
                                          const TitleRun& run = {});

// What the title upkeep does for one running Claude session whose title is still automatic
// (read from its transcript; call it without the registry lock).
struct UpkeepTitle {
  // Apply with the runtime's set_session_title (source generated or prompt).
  std::optional<std::pair<std::string, TitleSource>> apply;
  // Chat mode: run the runtime's title_step with this request.
  std::optional<std::string> request;
};
// Terminal mode: Claude's own title (generated), else the title cut from the first request
// (prompt). Chat mode: the first request, for the title step.
UpkeepTitle upkeep_title(Mode mode, std::string_view session_id);

}  // namespace qb::session::agents::claude
