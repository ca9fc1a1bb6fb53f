/*
 * Turns free text into short tab titles and runs the one model call that can give a better one.
 * title_from_prompt cuts a request down locally, while generate_title starts the program, collects
 * its standard output under a deadline and hands the answer to title_from_answer; both ways end in
 * clean_title. upkeep_title takes its text from the session's transcript instead and labels a
 * finished title with the source that title_may_replace ranks. No state is kept between calls, and
 * a failed run gives no title.
 */
#include "session/agents/claude/titles.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/fs/fd.hpp"
#include "platform/fs/private_folder.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/claude/launch.hpp"
#include "session/agents/claude/transcripts.hpp"

namespace qb::session::agents::claude {

namespace {

// Entries must be lower-case ASCII, because ascii_starts_with_lower lowers the text but not the
// phrase. An empty entry would match empty text again and again and keep strip_leading_phrases
// looping forever.
constexpr std::array<std::string_view, 18> kLeadingPhrases = {
    "please",   "can you",         "could you",           "would you", "will you", "i want you to",
    "i want to", "i need you to",  "i need to",           "i'd like you to", "i would like you to",
    "help me",  "let's",           "lets",                "hey",       "hi",       "ok",
    "okay"};

// The one {} takes the request when title_model_args formats this string. A literal brace added
// here would have to be doubled, or it would be read as a format field.
constexpr std::string_view kTitleInstruction =
    "Write a 2 to 5 word title, in sentence case, for a coding session that starts with the request below. "
    "Reply with the title only: no quotes, no trailing punctuation.\n\n<request>\n{}\n</request>";
constexpr std::string_view kTitleSystemPrompt =
    "You write short titles for coding sessions. You never answer or act on the request itself.";
// More answer than any title needs is read and dropped, so a chatty program cannot grow memory.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

std::string_view trim(std::string_view text) { return trim_white_space(text); }

std::string_view trim_chars(std::string_view text, std::string_view chars) {
  size_t start = text.find_first_not_of(chars);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(chars);
  return text.substr(start, end - start + 1);
}

// The first line not blank after trimming, trimmed (lines end at "\n", a "\r" before it dropped).
std::optional<std::string_view> first_shown_line(std::string_view text) {
  size_t start = 0;
  // `<=` lets an empty last line through: with start == text.size() the substr is still valid and
  // gives "", then start moves one past the size and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    if (!line.empty()) return line;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string_view> words_of(std::string_view text) {
  return runs_of(text, [](char32_t c) { return !is_white_space(c); });
}

// `text` up to its first sentence end: ".", "!" or "?" at the end or before white space.
std::string_view first_sentence(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '.' && text[i] != '!' && text[i] != '?') continue;
    // A mark inside a word does not end the sentence: "Fix v1.2 now. Then test" gives "Fix v1.2
    // now", since the first dot is followed by "2". The mark itself is left out.
    if (i + 1 == text.size() || std::string_view(" \t\n\f\r").find(text[i + 1]) != std::string_view::npos) {
      return text.substr(0, i);
    }
  }
  return text;
}

bool ascii_starts_with_lower(std::string_view text, std::string_view phrase) {
  if (text.size() < phrase.size()) return false;
  for (size_t i = 0; i < phrase.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != phrase[i]) return false;
  }
  return true;
}

// `text` without its leading polite phrases. The phrases are ASCII, so comparing ASCII-lowered
// text gives the lower-cased comparison.
std::string_view strip_leading_phrases(std::string_view text) {
  // Starts again from the first phrase after each removal, so stacked phrases go in whatever order
  // they come: "Hey, can you please fix it" becomes "can you please fix it", "please fix it", then
  // "fix it". Each round shortens the text, which ends the loop.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view phrase : kLeadingPhrases) {
      if (!ascii_starts_with_lower(text, phrase)) continue;
      if (phrase.size() < text.size()) {
        size_t next = phrase.size();
        // A phrase has to end at a word boundary, or "hi" would be cut from "history". Decoding a
        // whole character, not a byte, makes the test work for non-ASCII letters too.
        if (is_alphanumeric(next_char(text, next))) continue;
      }
      text.remove_prefix(phrase.size());
      // When nothing but separators is left, find_first_not_of gives npos; std::min turns that
      // into the full length, because remove_prefix past the end is undefined.
      text.remove_prefix(std::min(text.size(), text.find_first_not_of(" ,:")));
      again = true;
      break;
    }
  }
  return text;
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return "";
  size_t next = 0;
  // Moves `next` past the first character, so a multi-byte letter is upper-cased whole instead of
  // being split.
  next_char(text, next);
  return upper_full(text.substr(0, next)) + std::string(text.substr(next));
}

}  // namespace

std::optional<std::string> clean_title(std::string_view text) {
  text = trim(text);
  // Quotes go before the trailing punctuation, so "\"Fix login.\"" loses its quotes first and then
  // the dot they were hiding, giving "Fix login".
  text = trim(trim_chars(text, "\"'*`"));
  size_t end = text.find_last_not_of(".,!:;?");
  // Text made up of nothing but these marks has no last other character; it becomes empty and
  // gives no title.
  text = trim(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
  if (text.empty()) return std::nullopt;
  std::string title(text);
  std::string cut = first_chars(title, kMaxTitleChars);
  // Comparing byte sizes is enough to see whether something was cut off. The ellipsis comes on top
  // of the 48 characters, and trimming the cut keeps a space from standing before it.
  if (cut.size() < title.size()) title = std::string(trim(cut)) + "…";
  return upper_first(title);
}

std::optional<std::string> title_from_prompt(std::string_view request) {
  std::optional<std::string_view> line = first_shown_line(request);
  if (!line) return std::nullopt;
  // The sentence is cut before the phrases are stripped: "Could you please fix  the parser? It
  // crashes." becomes "fix  the parser" here and "Fix the parser" at the end. A first sentence
  // that is just a phrase, such as "Hi.", leaves nothing and gives no title.
  std::string_view text = strip_leading_phrases(trim(first_sentence(*line)));
  return clean_title(fmt::format("{}", fmt::join(words_of(text), " ")));
}

bool title_may_replace(TitleSource current, TitleSource offered) {
  // A source does not replace itself, so a second generated title is refused as well; offers from
  // sources not named here fall to the default.
  switch (offered) {
    case TitleSource::generated: return current == TitleSource::folder || current == TitleSource::prompt;
    case TitleSource::prompt: return current == TitleSource::folder;
    default: return false;
  }
}

std::vector<std::string> title_model_args(std::string_view request) {
  std::vector<std::string> args = bare_model_args("haiku", kTitleSystemPrompt);
  // The request is passed as an argument, so braces inside it are copied as they are and not read
  // as format fields.
  args.push_back(fmt::format(fmt::runtime(kTitleInstruction), first_chars(request, kMaxTitleRequestChars)));
  return args;
}

std::optional<std::string> title_from_answer(std::string_view answer) {
  std::optional<std::string_view> line = first_shown_line(answer);
  // kMaxTitleWords is the first refused count: 8 words pass, 9 do not. The words are counted
  // before clean_title shortens the line.
  if (!line || words_of(*line).size() >= kMaxTitleWords) return std::nullopt;
  return clean_title(*line);
}

std::optional<std::string> generate_title(const std::filesystem::path& program, std::string_view request,
                                          const TitleRun& run) {
  SpawnOptions options;
  options.argv.push_back(program.string());
  for (std::string& word : title_model_args(request)) options.argv.push_back(std::move(word));
  // A folder of its own: in the shared temporary folder, files another account planted (a
  // .claude/settings.json with hooks) would be read as the project's and run as this user.
  std::optional<PrivateTempFolder> folder;
  try {
    folder.emplace("qb-title");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // `folder` is declared before `child`, so it is destroyed after it and the working folder
  // outlasts the process handle.
  options.cwd = folder->path();
  options.env = run.env;
  options.pipe_stdout = true;
  options.pipe_stderr = true;  // read and dropped
  std::optional<ChildProcess> child;
  try {
    child.emplace(ChildProcess::spawn(options));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  UniqueFd out = child->take_stdout(), err = child->take_stderr();
  std::string answer;
  // One deadline covers both loops below, so reading the rest of the answer gets no extra time.
  // The steady clock keeps it unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + run.limit;
  auto give_up = [&]() -> std::optional<std::string> {
    child->kill_and_reap();
    return std::nullopt;
  };
  // Reads what the pipes hold, waiting up to `wait`; a pipe at its end is closed.
  auto read_pipes = [&](std::chrono::milliseconds wait) {
    // poll skips negative descriptors, so a pipe that was closed earlier can keep its slot in the
    // array.
    std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    // A timeout and an interrupted call both just return; the loops that call this check the
    // deadline again before the next wait.
    if (ready <= 0) return;
    char buffer[4096];
    for (size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP and POLLERR count as readable because a pipe whose writer has gone may report
      // nothing else, and it is the read that reveals the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read_some(fds[i].fd, buffer);
      if (n <= 0) {
        (i == 0 ? out : err).reset();
        continue;
      }
      // Reading goes on past the limit so that the program does not block on a full pipe. A cut at
      // 65,536 bytes can split a character, and then the is_utf8 test below refuses the answer.
      if (i == 0 && answer.size() < kMaxAnswerBytes) answer.append(buffer, std::min<size_t>(size_t(n), kMaxAnswerBytes - answer.size()));
    }
  };
  std::optional<ExitStatus> status;
  for (;;) {
    try {
      // Asked before the deadline is checked, so a program that has just ended still counts even
      // if the time has run out by then.
      status = child->try_wait();
    } catch (const std::exception&) {
      return give_up();
    }
    if (status) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return give_up();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Both pipes can close while the program still runs; poll without descriptors then serves as a
    // sleep until the next try_wait.
    if (!out && !err) {
      ::poll(nullptr, 0, static_cast<int>(std::min(run.poll, left).count()));
    } else {
      read_pipes(std::min(run.poll, left));
    }
  }
  // The program has ended: read the rest of its answer (a pipe still held open past the limit
  // by something it started gives no title).
  while (out) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return give_up();
    read_pipes(std::min(run.poll, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
  if (!status->success() || !is_utf8(answer)) return std::nullopt;
  return title_from_answer(answer);
}

UpkeepTitle upkeep_title(Mode mode, std::string_view session_id) {
  UpkeepTitle out;
  if (mode == Mode::chat) {
    out.request = claude_transcript_title(session_id);
    return out;
  }
  // The transcript is searched for a first request when it holds no usable recorded title. If
  // neither gives one, both fields stay empty and there is nothing to apply.
  if (std::optional<std::string> title = claude_ai_title(session_id)) {
    out.apply = std::make_pair(std::move(*title), TitleSource::generated);
  } else if (std::optional<std::string> request = claude_transcript_title(session_id)) {
    if (std::optional<std::string> title = title_from_prompt(*request)) {
      out.apply = std::make_pair(std::move(*title), TitleSource::prompt);
    }
  }
  return out;
}

}  // namespace qb::session::agents::claude
