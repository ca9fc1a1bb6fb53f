#include "memory/transcript/research.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "memory/text/episode_text.hpp"
#include "memory/time_text.hpp"
#include "memory/transcript/lines.hpp"
#include "platform/json/member.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::transcript {
namespace {

using research::Research;

// Splits at Unicode white space and at the given ASCII characters; empty pieces are dropped.
std::vector<std::string_view> split_words(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = next_char(text, i);
    bool split = is_white_space(c) || (c < 0x80 && separators.find(static_cast<char>(c)) != std::string_view::npos);
    if (!split) continue;
    if (at > start) out.push_back(text.substr(start, at - start));
    start = i;
  }
  if (text.size() > start) out.push_back(text.substr(start));
  return out;
}

bool has_fetching_word(std::string_view command) {
  for (std::string_view word : split_words(command, ";|("))
    if (word == "curl" || word == "wget" || word == "http" || word == "https" || word == "xh") return true;
  return false;
}

bool is_url_start(std::string_view piece) { return piece.starts_with("https://") || piece.starts_with("http://"); }

struct LookupTurn {
  std::string question;
  std::string asked_at;
  std::vector<std::string> queries;
  std::vector<std::string> sources;
  std::string answer;
  std::string fetched;
  uint64_t turn = 0;
  bool looked_up = false;
};

// The prompt a user line opens a turn with, or nothing when the line opens none.
std::optional<std::string> prompt_of(const Json& line) {
  const Json* content = message_content(line);
  if (!content) return std::nullopt;
  std::string prompt;
  if (content->is_string()) {
    const std::string& s = content->get_ref<const std::string&>();
    if (s.starts_with('<')) return std::nullopt;
    prompt = s;
  } else if (content->is_array() && !content->empty()) {
    bool any_text = false;
    for (const Json& item : *content) {
      const std::string* type = string_member(item, "type");
      if (!type) continue;
      if (*type == "tool_result") return std::nullopt;
      if (*type != "text") continue;
      const std::string* text = string_member(item, "text");
      if (any_text) prompt += "\n";
      if (text) prompt += *text;
      any_text = true;
    }
    if (!any_text) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::string_view trimmed = trim_white_space(prompt);
  if (trimmed.starts_with('<')) return std::nullopt;
  return std::string(trimmed);
}

void read_assistant_line(const Json& line, LookupTurn& turn) {
  const size_t before = turn.queries.size() + turn.sources.size();
  const bool looked_before = turn.looked_up;
  auto record_lookup = [&] {
    turn.looked_up = true;
    turn.answer.clear();
  };
  for_each_content_item(line, [&](const ContentItem& item) {
    if (item.type == "tool_use") {
      const std::string& name = *item.tool;
      const Json empty = Json::object();
      const Json& in = item.input ? *item.input : empty;
      if (name == "WebSearch") {
        if (const std::string* query = string_member(in, "query")) {
          turn.queries.push_back(*query);
          record_lookup();
        }
      } else if (name == "WebFetch") {
        if (const std::string* url = string_member(in, "url")) {
          turn.sources.push_back(*url);
          if (const std::string* prompt = string_member(in, "prompt")) turn.queries.push_back(first_chars(*prompt, 200));
          record_lookup();
        }
      } else if (name == "Task" || name == "Agent") {
        const std::string* kind = string_member(in, "subagent_type");
        const std::string* prompt = string_member(in, "prompt");
        if (kind && *kind == "web-fetch" && prompt) {
          turn.queries.push_back(first_chars(*prompt, 200));
          record_lookup();
        }
      } else if (name == "Bash") {
        Json call = {{"tool_name", "Bash"}, {"tool_input", in}};
        if (lookup_question(call)) {
          for (std::string& url : public_urls(*string_member(in, "command"))) turn.sources.push_back(std::move(url));
          record_lookup();
        }
      }
    } else if (item.type == "text" && turn.looked_up) {
      if (const std::string* text = string_member(item.json, "text"))
        if (std::string_view t = trim_white_space(*text); !t.empty()) turn.answer = std::string(t);
    }
  });
  const bool grew = turn.queries.size() + turn.sources.size() > before;
  if (grew || (turn.looked_up && !looked_before))
    if (const std::string* at = string_member(line, "timestamp"); at && !at->empty()) turn.fetched = *at;
}

std::optional<std::string> standard_time(std::string_view text) {
  auto t = research::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return format_rfc3339(*t, SecondsForm::whole);
}

Research research_of_turn(const LookupTurn& turn, std::string_view session, const std::optional<std::string>& project) {
  Research r;
  std::vector<std::string> sources = turn.sources;
  for (std::string_view piece : split_words(turn.answer, "\"'()<>[]")) {
    if (!is_url_start(piece)) continue;
    while (!piece.empty() && (piece.back() == '.' || piece.back() == ',' || piece.back() == ';')) piece.remove_suffix(1);
    sources.emplace_back(piece);
  }
  std::unordered_set<std::string> seen;
  for (std::string& s : sources)
    if (seen.insert(s).second) r.sources.push_back(std::move(s));
  r.id = fmt::format("{}:{}", session, turn.turn);
  r.session = std::string(session);
  r.project = project;
  r.question = turn.question;
  r.queries = turn.queries;
  r.conclusion = first_chars(turn.answer, 4000);
  r.fetched_at = standard_time(turn.fetched);
  if (!r.fetched_at) r.fetched_at = standard_time(turn.asked_at);
  r.created_at = turn.asked_at.empty() ? now_text() : turn.asked_at;
  return r;
}

}  // namespace

std::optional<std::string> lookup_question(const Json& call) {
  const std::string* name = string_member(call, "tool_name");
  if (!name) return std::nullopt;
  const Json* input = member(call, "tool_input");
  const Json empty = Json::object();
  const Json& in = input ? *input : empty;
  if (*name == "WebSearch") {
    if (const std::string* query = string_member(in, "query")) return *query;
    return std::nullopt;
  }
  if (*name == "WebFetch") {
    const std::string* url = string_member(in, "url");
    const std::string* prompt = string_member(in, "prompt");
    return fmt::format("{} {}", url ? *url : "", prompt ? *prompt : "");
  }
  if (*name == "Task" || *name == "Agent") {
    const std::string* kind = string_member(in, "subagent_type");
    const std::string* prompt = string_member(in, "prompt");
    if (kind && *kind == "web-fetch" && prompt) return first_chars(*prompt, 400);
    return std::nullopt;
  }
  if (*name == "Bash") {
    const std::string* command = string_member(in, "command");
    if (command && has_fetching_word(*command) && has_public_url(*command)) return first_chars(*command, 400);
  }
  return std::nullopt;
}

std::vector<std::string> public_urls(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : split_words(text, "\"'()<>"))
    if (is_url_start(piece) && is_public_url(piece)) out.emplace_back(piece);
  return out;
}

bool has_public_url(std::string_view text) { return !public_urls(text).empty(); }

bool is_public_url(std::string_view url) {
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (url.starts_with("http://")) url.remove_prefix(7);
  std::string host(url.substr(0, url.find_first_of(":/?")));
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host.empty() || host == "localhost" || host.ends_with(".local") || host.ends_with(".localhost")) return false;
  if (host.starts_with("127.") || host.starts_with("10.") || host.starts_with("192.168.")) return false;
  return host != "0.0.0.0" && !host.starts_with('[');
}

bool answer_is_conclusive(std::string_view answer) {
  static constexpr std::array<std::string_view, 13> kDoubts = {
      "couldn't confirm", "could not confirm", "couldn't verify", "could not verify", "couldn't find",
      "could not find",   "couldn't determine", "could not determine", "unable to", "wasn't able",
      "was not able",     "no reliable",        "don't have a reliable"};
  std::string start = text::straight_apostrophes(lower_full(first_chars(answer, 300)));
  return std::none_of(kDoubts.begin(), kDoubts.end(),
                      [&](std::string_view doubt) { return start.find(doubt) != std::string::npos; });
}

std::vector<research::Research> research_from_transcript(std::string_view text, std::string_view session,
                                               const std::optional<std::string>& project) {
  std::vector<LookupTurn> turns;
  for_each_json_line(text, [&](const Json& line) {
    const std::string* type = string_member(line, "type");
    if (!type) return;
    if (*type == "user") {
      std::optional<std::string> prompt = prompt_of(line);
      if (!prompt) return;
      LookupTurn turn;
      turn.question = first_chars(*prompt, 500);
      if (const std::string* at = string_member(line, "timestamp")) turn.asked_at = *at;
      turn.turn = turns.empty() ? 1 : turns.back().turn + 1;
      turns.push_back(std::move(turn));
    } else if (*type == "assistant" && !turns.empty()) {
      read_assistant_line(line, turns.back());
    }
  });
  std::vector<research::Research> out;
  for (const LookupTurn& turn : turns) {
    if (turn.queries.empty() && turn.sources.empty()) continue;
    if (char_count(turn.answer) < 80) continue;
    if (!answer_is_conclusive(turn.answer)) continue;
    out.push_back(research_of_turn(turn, session, project));
  }
  return out;
}

}  // namespace qb::memory::transcript
