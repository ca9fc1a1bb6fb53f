#include "session/terminal/screen_readings.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/text/unicode.hpp"

namespace qb::session::terminal {

namespace {

constexpr std::array<char32_t, 16> kBorders = {U'│', U'┃', U'║', U'╭', U'╮', U'╰', U'╯', U'─',
                                               U'━', U'═', U'╌', U'╍', U'┄', U'┅', U'┈', U'┉'};
constexpr std::array<char32_t, 3> kVerticalBars = {U'│', U'┃', U'║'};
constexpr std::array<std::string_view, 3> kFooterTexts = {"enter to confirm", "enter to select", "to cancel"};
constexpr std::array<std::string_view, 3> kQuestionSeparators = {". ", ": ", "! "};
// Context lines above the options are collected up to a box top, a rule or this many lines.
constexpr size_t kMaxContextLines = 14;
constexpr std::string_view kBoxTop = "╭";

template <size_t N>
bool one_of(const std::array<char32_t, N>& set, char32_t c) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

bool is_blank(char32_t c) { return is_white_space(c); }
bool is_selection_marker(char32_t c) { return c == U'›' || c == U'❯'; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The lines of the screen text: split at "\n", a "\r" at the end of a line dropped.
std::vector<std::string_view> screen_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) out.push_back(next_char(text, i));
  return out;
}

// `text` without leading characters for which `drop` holds.
template <typename Drop>
std::string_view drop_leading(std::string_view text, Drop drop) {
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    if (!drop(next_char(text, i))) return text.substr(at);
  }
  return {};
}

// An option's text: its trimmed line without leading selection markers and ">", blanks trimmed.
std::string option_text(std::string_view trimmed) {
  std::string_view rest = drop_leading(trimmed, [](char32_t c) { return is_selection_marker(c) || c == U'>'; });
  return std::string(trim_white_space(rest));
}

// The question in a trimmed line holding "?": from after the last separator before the first
// "?" up to and including that "?", blanks trimmed.
std::string question_of(std::string_view trimmed) {
  size_t end = trimmed.find('?') + 1;
  std::string_view head = trimmed.substr(0, end);
  size_t start = 0;
  for (std::string_view separator : kQuestionSeparators) {
    size_t at = head.rfind(separator);
    if (at != std::string_view::npos) start = std::max(start, at + separator.size());
  }
  return std::string(trim_white_space(head.substr(start)));
}

// Whether the first character after leading blanks draws a horizontal rule.
bool starts_with_rule(std::string_view line) {
  std::string_view rest = drop_leading(line, is_blank);
  if (rest.empty()) return false;
  size_t i = 0;
  char32_t c = next_char(rest, i);
  return c == U'─' || c == U'━';
}

std::optional<size_t> find_anchor(const std::vector<std::string_view>& lines) {
  bool hint_at_or_below = false;
  for (size_t i = lines.size(); i-- > 0;) {
    if (contains(lines[i], kNavigationHint)) hint_at_or_below = true;
    std::string_view trimmed = screen_trim(lines[i]);
    if (trimmed.empty()) continue;
    size_t at = 0;
    char32_t first = next_char(trimmed, at);
    if (is_selection_marker(first) || (first == U'>' && hint_at_or_below)) return i;
  }
  return std::nullopt;
}

}  // namespace

bool screen_busy(const SessionInfo& info, std::string_view text) {
  bool antigravity = (info.engine && *info.engine == "antigravity") ||
                     (info.cli_agent && info.cli_agent->engine == CliEngine::antigravity);
  if (!antigravity) return contains(text, kBusyText);
  std::vector<std::string_view> lines = screen_lines(text);
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i].empty()) continue;
    std::string_view trimmed = trim_white_space(lines[i]);
    return trimmed.size() >= kAntigravityBusyText.size() && trimmed.substr(0, kAntigravityBusyText.size()) == kAntigravityBusyText;
  }
  return false;
}

ScreenReading read_screen(const SessionInfo& info, std::string_view text) {
  if (std::optional<ScreenQuestion> question = detect_question(text)) return {Status::waiting, std::move(question)};
  return {screen_busy(info, text) ? Status::busy : Status::ready, std::nullopt};
}

std::string_view screen_trim(std::string_view text) {
  auto trimmable = [](char32_t c) { return is_blank(c) || one_of(kBorders, c); };
  size_t start = std::string_view::npos, end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    if (!trimmable(next_char(text, i))) {
      if (start == std::string_view::npos) start = at;
      end = i;
    }
  }
  if (start == std::string_view::npos) return {};
  return text.substr(start, end - start);
}

std::optional<size_t> option_indent(std::string_view line) {
  size_t count = 0;
  for (size_t i = 0; i < line.size(); ++count) {
    char32_t c = next_char(line, i);
    if (!is_blank(c) && !one_of(kVerticalBars, c)) return count;
  }
  return std::nullopt;
}

bool is_footer_line(std::string_view line) {
  if (contains(line, kNavigationHint)) return true;
  std::string lower = lower_full(line);
  return std::any_of(kFooterTexts.begin(), kFooterTexts.end(),
                     [&](std::string_view footer) { return contains(lower, footer); });
}

std::optional<std::pair<std::string, std::string>> numbered_option(std::string_view text) {
  size_t dot = text.find(". ");
  if (dot == std::string_view::npos || dot == 0 || dot > 2) return std::nullopt;
  std::string_view digits = text.substr(0, dot);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::make_pair(std::string(digits), std::string(trim_white_space(text.substr(dot + 2))));
}

std::optional<ScreenQuestion> detect_question(std::string_view text) {
  const std::vector<std::string_view> lines = screen_lines(text);

  // The highlighted option and the column where option labels start.
  std::optional<size_t> anchor_at = find_anchor(lines);
  if (!anchor_at) return std::nullopt;
  const size_t anchor = *anchor_at;
  std::optional<size_t> marker_at = option_indent(lines[anchor]);
  if (!marker_at) return std::nullopt;
  const std::u32string anchor_chars = decode(lines[anchor]);
  size_t blanks = 0;
  while (*marker_at + 1 + blanks < anchor_chars.size() && is_blank(anchor_chars[*marker_at + 1 + blanks])) ++blanks;
  const size_t column = *marker_at + 1 + blanks;

  // The first option: walk up over the options above the highlighted one. A deeper-indented line
  // is the wrapped end of the option above it, so the walk goes on over it; the first option is
  // the topmost line indented to the label column.
  size_t first = anchor;
  for (size_t i = anchor; i-- > 0;) {
    std::optional<size_t> indent = option_indent(lines[i]);
    if (!indent || *indent < column || screen_trim(lines[i]).empty() || is_footer_line(lines[i])) break;
    if (*indent == column) first = i;
  }

  // The options, from the first one down to the end of the block.
  std::vector<std::string> texts;
  size_t selected = 0;
  size_t block_end = first;
  for (size_t i = first; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::optional<size_t> indent = option_indent(line);
    if (i > anchor && (is_footer_line(line) || !indent)) break;
    std::string_view trimmed = screen_trim(line);
    if (i == anchor) {
      selected = texts.size();
      texts.push_back(option_text(trimmed));
    } else if (indent && *indent == column && !trimmed.empty()) {
      texts.push_back(option_text(trimmed));
    } else if (indent && *indent > column && !texts.empty()) {
      texts.back() = texts.back() + " " + std::string(trimmed);
    } else {
      break;
    }
    block_end = i;
  }
  if (texts.size() < 2) return std::nullopt;

  ScreenQuestion question;
  question.selected = selected;
  std::vector<std::optional<std::pair<std::string, std::string>>> numbered;
  for (const std::string& option : texts) numbered.push_back(numbered_option(option));
  const bool all_numbered = std::all_of(numbered.begin(), numbered.end(), [](const auto& n) { return n.has_value(); });
  for (size_t i = 0; i < texts.size(); ++i) {
    if (all_numbered) question.options.push_back({numbered[i]->first, numbered[i]->second});
    else question.options.push_back({std::to_string(i + 1), texts[i]});
  }

  bool footer = false;
  for (size_t i = block_end + 1; i < lines.size() && i <= block_end + 3; ++i) footer = footer || is_footer_line(lines[i]);

  // Context lines above the options, nearest first, up to a box top or a rule.
  std::vector<std::string_view> context;
  for (size_t i = first; i-- > 0 && context.size() < kMaxContextLines;) {
    if (contains(lines[i], kBoxTop) || starts_with_rule(lines[i])) break;
    context.push_back(lines[i]);
  }

  // The question line and the detail lines above it (all context lines when none asks).
  size_t detail_from = context.size();
  auto asking = std::find_if(context.begin(), context.end(),
                             [](std::string_view line) { return contains(screen_trim(line), "?"); });
  if (asking != context.end()) {
    question.question = question_of(screen_trim(*asking));
    detail_from = size_t(asking - context.begin()) + 1;
  } else {
    auto shown = std::find_if(context.begin(), context.end(),
                              [](std::string_view line) { return !screen_trim(line).empty(); });
    if (shown == context.end()) return std::nullopt;
    question.question = std::string(screen_trim(*shown));
    detail_from = 0;
  }
  for (size_t i = context.size(); i-- > detail_from;) {
    std::string_view line = screen_trim(context[i]);
    if (!line.empty()) question.detail.emplace_back(line);
  }
  if (question.detail.size() > kMaxDetailLines) {
    question.detail.erase(question.detail.begin(), question.detail.end() - kMaxDetailLines);
  }

  const bool asks = !question.question.empty() && question.question.back() == '?';
  if (!footer && !(all_numbered && asks)) return std::nullopt;
  return question;
}

}  // namespace qb::session::terminal
