/*
 * Text functions without shared state: some cut tagged blocks out of a prompt, some compare texts
 * by their sets of words, and one takes an object name apart. Stripping looks for the earliest
 * known opening tag, copies what stands before it and goes on after the matching close.
 */
#include "memory/guidance.hpp"

#include "memory/letters.hpp"

namespace qb::memory {

namespace {
constexpr std::string_view kMarkupTags[] = {
    "task-notification", "system-reminder", "pasted_content", "command-name", "command-message",
    "command-args", "local-command-stdout", "local-command-stderr", "local-command-caveat", "bash-input",
    "bash-stdout", "bash-stderr", "user-prompt-submit-hook"};

// The first opening of `tag` in `text` from `from` that a ">", " ", "/" or line feed follows.
size_t find_opening(std::string_view text, std::string_view tag) {
  std::string open = "<" + std::string(tag);
  size_t at = 0;
  while ((at = text.find(open, at)) != std::string_view::npos) {
    size_t after = at + open.size();
    // The character after the name is checked so that a longer tag with the same start, such as
    // "<bash-inputs>", is not taken for "<bash-input>"; an opening cut off at the end of the text
    // does not count either.
    if (after < text.size()) {
      char c = text[after];
      if (c == '>' || c == ' ' || c == '/' || c == '\n') return at;
    }
    at += 1;
  }
  return std::string_view::npos;
}
}  // namespace

std::string strip_agent_markup(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (true) {
    size_t best = std::string_view::npos;
    std::string_view best_tag;
    for (auto tag : kMarkupTags) {
      size_t at = find_opening(rest, tag);
      // npos is the largest size_t, so a tag that was not found never wins.
      if (at < best) {
        best = at;
        best_tag = tag;
      }
    }
    if (best == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, best));
    std::string close = "</" + std::string(best_tag) + ">";
    size_t end = rest.find(close, best);
    // A block that is never closed swallows the rest of the text.
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + close.size());
  }
  return std::string(trim_white_space(out));
}

std::unordered_set<std::string> word_set(std::string_view text) {
  std::unordered_set<std::string> out;
  for (auto word : runs_of(text, is_alphanumeric)) out.insert(lower_full(word));
  return out;
}

bool near_duplicate_text(std::string_view a, std::string_view b) {
  auto A = word_set(a), B = word_set(b);
  if (A.empty() || B.empty()) return A == B;
  const auto& small = A.size() <= B.size() ? A : B;
  const auto& large = A.size() <= B.size() ? B : A;
  double shared = 0;
  for (const auto& w : small)
    if (large.contains(w)) shared += 1;
  double dice = 2 * shared / static_cast<double>(A.size() + B.size());
  // Ten words each with eight shared give Dice 16/20 = 0.8 and pass here, but Jaccard is then
  // 8/12, about 0.67, and the texts count as different.
  if (dice < 0.8) return false;
  double uni = static_cast<double>(large.size()) + (static_cast<double>(small.size()) - shared);
  return shared / uni >= 0.8;
}

std::vector<std::string> procedure_text_parts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back("`" + t + "`");
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> split_object_key(std::string_view prefix,
                                                                               std::string_view name) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  size_t first = rest.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = rest.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view tail = rest.substr(second + 1);
  // Six is the length of ".jsonl", so the ending lies wholly in the last segment. With prefix
  // "p/", "p/a/b/x.jsonl" gives "a" and "b"; both are views into `name` and must not outlive its
  // text.
  if (tail.size() < 6 || !name.ends_with(".jsonl") || tail.find('/') != std::string_view::npos) return std::nullopt;
  return std::pair{rest.substr(0, first), rest.substr(first + 1, second - first - 1)};
}

}  // namespace qb::memory
