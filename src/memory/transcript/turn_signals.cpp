/*
 * Finds signals in plain user text with fixed phrase lists, matched in two ways. Corrections and
 * fresh-check requests are substring searches over lower-cased text; standing instructions are
 * judged sentence by sentence, after a normalising step that lets phrases match as whole words.
 * worth_summarising runs both over the user prompts of a transcript and also looks for web
 * look-ups among the tool calls. Nothing is kept between calls, but the phrase lists must stay
 * lower case with straight apostrophes, the form the text is brought into before the search.
 */
#include "memory/transcript/turn_signals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "memory/recall/user_guidance.hpp"
#include "memory/text/episode_text.hpp"
#include "memory/transcript/lines.hpp"
#include "memory/transcript/procedures.hpp"
#include "memory/transcript/research.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::transcript {
namespace {

// Found as substrings, so "recheck" also fits "rechecked". "right now" is in kOneOff too: it asks
// for fresh data and also keeps a sentence from becoming guidance.
constexpr std::array<std::string_view, 16> kFreshPhrases = {
    "fresh check", "check again",       "look it up again",  "search again",     "re-check",
    "recheck",     "double-check online", "live data",       "up-to-date",       "up to date",
    "right now",   "not saved notes",   "don't use saved",   "do not use saved", "ignore saved",
    "ignore earlier research"};

constexpr std::array<std::string_view, 15> kRedirectPhrases = {
    "that's wrong",      "that is wrong",    "that's incorrect", "that is incorrect", "that's not right",
    "not what i asked",  "not what i meant", "that's outdated",  "that is outdated",  "out of date",
    "wrong answer",      "you're wrong",     "that didn't work", "that doesn't work", "undo that"};

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// Digits do not count as letters here. If the bytes before `at` do not decode to one character
// ending exactly at `at`, the answer is false.
bool is_letter_before(std::string_view text, size_t at) {
  if (at == 0) return false;
  // The character that ends just before `at`: step back over UTF-8 continuation bytes.
  size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t i = start;
  char32_t c = next_char(text, i);
  return i == at && is_alphanumeric(c) && !(c >= '0' && c <= '9');
}

// "no, " or "no. " as a word of its own, so "nano, vim or emacs" is no correction.
bool says_no(std::string_view text) {
  // A rejected hit does not end the search: in "nano, or no, vim" the first "no, " follows a
  // letter, the second follows a blank and counts.
  for (std::string_view phrase : {"no, ", "no. "})
    for (size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1))
      if (!is_letter_before(text, at)) return true;
  return false;
}

std::string lowered_straight(std::string_view text) { return text::straight_apostrophes(lower_full(text)); }

constexpr std::array<std::string_view, 8> kOneOff = {"this time",      "for now",       "right now",
                                                     "just this once", "for this task", "in this answer",
                                                     "answer briefly", "one or two sentences"};
// The blank at the end of each opening makes it a whole word, so "what " does not fit "whatever".
constexpr std::array<std::string_view, 11> kQuestionOpenings = {"what ",     "why ",   "how ",      "which ",
                                                                "can you ",  "could you ", "do you ", "does ",
                                                                "is it ",    "should i ", "should we "};
// One of these is enough to keep a sentence; the weaker kSoft phrases also need a sentence of six
// words or more.
constexpr std::array<std::string_view, 17> kStanding = {
    "always",      "never",   "from now on", "going forward", "in future",  "in the future",
    "every time",  "whenever", "instead of", "rather than",   "i prefer",   "we prefer",
    "prefer to",   "stop using", "remember to", "remember that", "by default"};
constexpr std::array<std::string_view, 10> kSoft = {"don't", "dont",       "do not",   "avoid",   "make sure",
                                                    "must",  "should",     "please use", "use only", "only use"};

// Needs text from normalise_sentence: its single blanks around each word are what let " never "
// match at either end of a sentence and not inside "nevertheless".
bool has_phrase(std::string_view normalised, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) {
    return normalised.find(fmt::format(" {} ", p)) != std::string_view::npos;
  });
}

std::vector<std::string_view> white_words(std::string_view text) {
  return runs_of(text, [](char32_t c) { return !is_white_space(c); });
}

// Lower-cased, straight apostrophes, punctuation blanked, white space collapsed, one blank at
// each end.
std::string normalise_sentence(std::string_view t) {
  // "Always run tests, please." becomes " always run tests please ". Apostrophes stay, since
  // phrases such as "don't" need them; text without words gives a single blank.
  std::string lowered = lowered_straight(t);
  for (char& c : lowered)
    if (std::string_view(".!?;:,()\"").find(c) != std::string_view::npos) c = ' ';
  std::string out = " ";
  for (std::string_view w : white_words(lowered)) {
    out += w;
    out += ' ';
  }
  return out;
}

// The sentences of one line: cut after ".", "!", "?" or ";" at the line's end or before white
// space, unless the sentence so far ends with "e.g." or "i.e.".
std::vector<std::string> line_sentences(std::string_view line) {
  std::vector<std::string> out;
  std::string current;
  size_t i = 0;
  while (i < line.size()) {
    size_t at = i;
    char32_t c = next_char(line, i);
    current.append(line.substr(at, i - at));
    if (c != '.' && c != '!' && c != '?' && c != ';') continue;
    bool at_end = i >= line.size();
    if (!at_end) {
      // Looks ahead on a copy of the position, so the white space itself is left to open the next
      // sentence. In "use 3.5 here" the "." is followed by "5" and does not cut.
      size_t peek = i;
      if (!is_white_space(next_char(line, peek))) continue;
    }
    std::string_view trimmed = trim_white_space(current);
    if (trimmed.ends_with("e.g.") || trimmed.ends_with("i.e.")) continue;
    out.push_back(std::move(current));
    // A moved-from string has no promised content, so it is emptied before the next sentence is
    // gathered.
    current.clear();
  }
  // Text after the last cut counts as a sentence even without an end mark, unless it is blank.
  if (!trim_white_space(current).empty()) out.push_back(std::move(current));
  return out;
}

// Markers may be mixed and repeated: "- * Always" gives "Always". The round bullet takes three
// bytes in UTF-8, hence the longer step.
std::string_view strip_bullets(std::string_view t) {
  t = trim_white_space(t);
  for (;;) {
    if (t.starts_with(' ') || t.starts_with('*') || t.starts_with('-')) t.remove_prefix(1);
    else if (t.starts_with("\u2022")) t.remove_prefix(3);
    else break;
  }
  return trim_white_space(t);
}

}  // namespace

bool wants_fresh(std::string_view text) { return contains_any(lowered_straight(text), kFreshPhrases); }

std::optional<std::string> redirect_signal(std::string_view prompt) {
  // The added blank lets a prompt that is just "No." match "no. ", which the trimming would
  // otherwise prevent.
  std::string normalised = std::string(trim_white_space(lowered_straight(prompt))) + " ";
  // Tested first, so "no, check again" is reported as a fresh check and not as a correction.
  if (wants_fresh(normalised)) return "the user asked for a fresh check";
  if (contains_any(normalised, kRedirectPhrases) || says_no(normalised))
    return fmt::format("the user said: \"{}\"", trim_white_space(first_chars(prompt, 80)));
  return std::nullopt;
}

// Walks the prompt line by line, skips fenced code, then passes each sentence through a chain of
// filters; the cheap length and question tests come before the phrase searches.
std::vector<std::string> guidance_sentences(std::string_view prompt) {
  std::vector<std::string> out;
  bool in_code = false;
  size_t start = 0;
  for (bool last = false; !last;) {
    size_t end = prompt.find('\n', start);
    last = end == std::string_view::npos;
    std::string_view line = prompt.substr(start, last ? std::string_view::npos : end - start);
    // On the last line `end` is npos and this wraps to 0, which is harmless because the loop ends
    // before `start` is read again.
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view lead = line;
    while (lead.starts_with(' ')) lead.remove_prefix(1);
    // Each fence line flips the state, so a fence that is never closed drops the rest of the
    // prompt.
    if (lead.starts_with("```")) {
      in_code = !in_code;
      continue;
    }
    if (in_code) continue;
    for (const std::string& sentence : line_sentences(line)) {
      std::string_view t = strip_bullets(sentence);
      size_t words = white_words(t).size();
      if (words < 4 || words > 60 || t.ends_with('?')) continue;
      std::string normalised = normalise_sentence(t);
      if (has_phrase(normalised, kOneOff)) continue;
      // Catches questions written without a question mark. substr(1) skips the leading blank that
      // normalise_sentence puts there.
      if (std::any_of(kQuestionOpenings.begin(), kQuestionOpenings.end(),
                      [&](std::string_view q) { return std::string_view(normalised).substr(1).starts_with(q); }))
        continue;
      // "Don't use tabs here" has four words and is dropped; "Don't use tabs in this repo" has six
      // and is kept, as is the four-word "Always use tabs here".
      bool keep = has_phrase(normalised, kStanding) || (words >= 6 && has_phrase(normalised, kSoft));
      if (!keep || recall::is_destructive_permission(t)) continue;
      // Compares the exact text, so two sentences that differ in case are both kept.
      if (std::find(out.begin(), out.end(), t) != out.end()) continue;
      out.emplace_back(t);
    }
  }
  return out;
}

bool worth_summarising(std::string_view text) {
  bool worth = false;
  transcript::for_each_json_line(text, [&](const Json& line) {
    // The walk over the lines is not stopped early; once a signal is found, the remaining lines
    // are passed over here.
    if (worth) return;
    const Json* content = transcript::message_content(line);
    if (transcript::user_prompt_text(line)) {
      std::string said = content ? transcript::content_text(*content) : std::string();
      if (redirect_signal(said) || !guidance_sentences(said).empty()) worth = true;
      return;
    }
    if (!content || !content->is_array()) return;
    for (const Json& item : *content) {
      const std::string* type = transcript::string_member(item, "type");
      if (!type || *type != "tool_use") continue;
      // Builds the object shape that lookup_question takes, with null for a missing name or input.
      Json call = {{"tool_name", item.contains("name") ? item["name"] : Json(nullptr)},
                   {"tool_input", item.contains("input") ? item["input"] : Json(nullptr)}};
      if (transcript::lookup_question(call)) {
        worth = true;
        return;
      }
    }
  });
  return worth;
}

}  // namespace qb::memory::transcript
