/*
 * Decides which part of a session transcript is new, whether that part deserves a summary, and how
 * it reads as plain text. A line count stored in the ledger under the session's key marks where
 * the new part starts; this code reads that mark but does not advance it. summary_due chains the
 * steps: cut the new lines, join them, count tool uses, then look for signals. The windows hold
 * views, so the transcript text must outlive them.
 */
#include "memory/transcript/window.hpp"

#include <fmt/format.h>

#include "memory/transcript/lines.hpp"
#include "memory/transcript/turn_signals.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/json/member.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/text.hpp"
#include "platform/time.hpp"

namespace qb::memory::transcript {

namespace {

constexpr size_t kRenderedBytes = 40000;

}  // namespace

std::string join_window(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k) out += '\n';
    out += lines[k];
  }
  return out;
}

namespace {

// parse_time also reads the store's forms; a transcript time must be RFC 3339 proper.
bool rfc3339_shaped(std::string_view s) {
  // Twenty characters is the shortest full form, ending in "Z". With a numeric offset such as
  // "+02:00" the sign is the sixth character from the end. This tests the shape alone; the digits
  // are left to parse_time.
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't')) return false;
  char last = s.back();
  return last == 'Z' || last == 'z' || s[s.size() - 6] == '+' || s[s.size() - 6] == '-';
}

}  // namespace

std::string summary_mark_key(std::string_view session) { return fmt::format("summarised:{}", session); }

TranscriptWindow unsummarised_lines(ledger::Ledger& ledger, std::string_view session, std::string_view text) {
  TranscriptWindow window;
  std::vector<std::string_view> lines = split_lines(text);
  window.total = lines.size();
  uint64_t mark = 0;
  if (auto value = ledger::meta_get(ledger, summary_mark_key(session))) mark = parse_unsigned(*value).value_or(0);
  // With 10 lines and a mark of 7 the window holds the last 3. A mark at or past the end leaves it
  // empty, while the total is still set; the comparison also keeps the iterator in range.
  if (mark < lines.size()) window.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end());
  return window;
}

size_t tool_use_count(std::string_view text) {
  // Matches compact JSON without blanks around the colon. The same words quoted inside a JSON
  // string have escaped quotes and so are not counted.
  constexpr std::string_view needle = "\"type\":\"tool_use\"";
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

bool summary_due(ledger::Ledger& ledger, std::string_view session, std::string_view text, size_t min_tool_uses) {
  std::string part = join_window(unsummarised_lines(ledger, session, text).lines);
  // The plain text count runs first, so the JSON lines are not parsed while there are too few tool
  // uses.
  return tool_use_count(part) >= min_tool_uses && worth_summarising(part);
}

std::string clip_chars(std::string_view text, size_t n) {
  std::string head = first_chars(text, n);
  // The head is a prefix of the text, so equal byte sizes mean that nothing was cut. "abcd" with n
  // = 3 gives "abc…".
  if (head.size() == text.size()) return head;
  return head + "…";
}

std::string transcript_to_text(std::string_view text) {
  std::vector<std::string> out;
  transcript::for_each_json_line(text, [&](const Json& line) {
    const std::string* type_ptr = transcript::string_member(line, "type");
    const std::string type = type_ptr ? *type_ptr : std::string();
    const Json* content = transcript::message_content(line);
    if (!content) return;
    if (type == "user" && content->is_string()) {
      const auto& c = content->get_ref<const std::string&>();
      // User text that starts with "<" is left out, here and in the text blocks below.
      if (c.empty() || c.front() != '<') out.push_back("USER: " + clip_chars(c, 1500));
      return;
    }
    if (!content->is_array() || (type != "assistant" && type != "user")) return;
    for (const Json& item : *content) {
      const std::string* item_type = transcript::string_member(item, "type");
      if (!item_type) continue;
      if (*item_type == "tool_result") {
        // Results of successful calls are left out; the call itself still appears as a TOOL line.
        if (!transcript::tool_result_failed(item)) continue;
        const Json* c = member(item, "content");
        // Content that is not a plain string, such as a list of blocks, is shown as its JSON.
        std::string x = c && c->is_string() ? c->get<std::string>() : dump_json(c ? *c : Json());
        out.push_back("TOOL ERROR: " + clip_chars(x, 400));
      } else if (*item_type == "tool_use") {
        const std::string* name = transcript::string_member(item, "name");
        const Json* input = member(item, "input");
        out.push_back(fmt::format("TOOL {}: {}", name ? *name : "?", clip_chars(dump_json(input ? *input : Json()), 300)));
      } else if (*item_type == "text") {
        const std::string* t = transcript::string_member(item, "text");
        const std::string body = t ? *t : std::string();
        if (type == "assistant") {
          out.push_back("AGENT: " + clip_chars(body, 1500));
        } else if (body.empty() || body.front() != '<') {
          out.push_back("USER: " + clip_chars(body, 1500));
        }
      }
    }
  });
  std::string rendered;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) rendered += '\n';
    rendered += out[k];
  }
  if (rendered.size() <= kRenderedBytes) return rendered;
  // Keeps the end of the text, the most recent part. The loop then moves forward past UTF-8
  // continuation bytes so that the cut does not begin inside a character; the notice comes on top
  // of the byte limit.
  size_t start = rendered.size() - kRenderedBytes;
  while (start < rendered.size() && (static_cast<unsigned char>(rendered[start]) & 0xC0) == 0x80) ++start;
  return "[earlier part omitted]\n" + rendered.substr(start);
}

std::optional<std::string> first_transcript_time(std::string_view text) {
  std::optional<std::string> found;
  transcript::for_each_json_line(text, [&](const Json& line) {
    if (found) return;
    const std::string* stamp = transcript::string_member(line, "timestamp");
    // An unusable stamp does not end the search; the next line is tried.
    if (!stamp || !rfc3339_shaped(*stamp)) return;
    if (auto t = parse_time(*stamp)) found = rfc3339_z(*t);
  });
  return found;
}

}  // namespace qb::memory::transcript
