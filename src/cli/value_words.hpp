// Value words of the command line: arguments that take one word out of a short fixed list
// (a rating, a result, a phase, a learning space, a hook event). Each type lists its values in
// declaration order with their one word and optional help line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/arg_parser.hpp"

namespace qb::cli {

enum class Rating : uint8_t { Up, Down };
enum class Outcome : uint8_t { Pass, Fail };
enum class Phase : uint8_t { Start, End };
enum class Space : uint8_t { Private, Team };
enum class HookEvent : uint8_t {
  SessionStart,
  Prompt,
  SessionEnd,
  Permission,
  Research,
  Stop,
  ToolFailure,
  SubagentStart,
};

template <typename T>
struct WordEntry {
  T value;
  std::string_view word;
  std::string_view help;
};

// ValueWord<T>::all: the values of T in declaration order.
template <typename T>
struct ValueWord;

template <>
struct ValueWord<Rating> {
  static constexpr WordEntry<Rating> all[] = {{Rating::Up, "up", ""}, {Rating::Down, "down", ""}};
};
template <>
struct ValueWord<Outcome> {
  static constexpr WordEntry<Outcome> all[] = {{Outcome::Pass, "pass", ""}, {Outcome::Fail, "fail", ""}};
};
template <>
struct ValueWord<Phase> {
  static constexpr WordEntry<Phase> all[] = {{Phase::Start, "start", ""}, {Phase::End, "end", ""}};
};
template <>
struct ValueWord<Space> {
  static constexpr WordEntry<Space> all[] = {{Space::Private, "private", ""}, {Space::Team, "team", ""}};
};
template <>
struct ValueWord<HookEvent> {
  static constexpr WordEntry<HookEvent> all[] = {
      {HookEvent::SessionStart, "session-start", ""},
      {HookEvent::Prompt, "prompt", ""},
      {HookEvent::SessionEnd, "session-end", ""},
      {HookEvent::Permission, "permission", "`PermissionRequest`: Quillbarrow's grading for terminal tabs"},
      {HookEvent::Research, "research",
       "`PreToolUse` on web lookups: earlier research instead of the same lookup again"},
      {HookEvent::Stop, "stop", "`Stop`: keep the research the turn did"},
      {HookEvent::ToolFailure, "tool-failure", "`PostToolUseFailure`: the stored lessons about the error, right away"},
      {HookEvent::SubagentStart, "subagent-start", "`SubagentStart`: the session's learnings for the subagent's task"},
  };
};

template <typename T>
concept ValueWordType = requires { ValueWord<T>::all; };

// A value's word.
template <ValueWordType T>
constexpr std::string_view word(T value) {
  for (const auto& e : ValueWord<T>::all)
    if (e.value == value) return e.word;
  return {};
}

// The value whose word is exactly `text` (case-sensitive), or nothing.
template <ValueWordType T>
constexpr std::optional<T> from_word(std::string_view text) {
  for (const auto& e : ValueWord<T>::all)
    if (e.word == text) return e.value;
  return std::nullopt;
}

// The words of T for an argument definition, in declaration order.
template <ValueWordType T>
std::vector<PossibleValue> possible_values() {
  std::vector<PossibleValue> out;
  for (const auto& e : ValueWord<T>::all) out.push_back(PossibleValue{e.word, e.help});
  return out;
}

}  // namespace qb::cli
