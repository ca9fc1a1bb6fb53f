#include "memory/transcript/procedures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "memory/guidance.hpp"
#include "memory/share/secret_scan.hpp"
#include "memory/transcript/lines.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::transcript {
namespace {

constexpr std::array<std::string_view, 30> kLookOnly = {
    "ls",   "cat",  "head", "tail", "grep", "rg",  "find", "fd",       "echo", "pwd",
    "which", "type", "file", "wc",   "sed",  "awk", "less", "tree",     "stat", "du",
    "df",   "env",  "printenv", "true", "false", "test", "[", "diff", "jq", "sleep"};

bool is_look_only(std::string_view command) {
  std::string program = program_name(command);
  return std::find(kLookOnly.begin(), kLookOnly.end(), program) != kLookOnly.end();
}

struct CommandRun {
  std::string command;
  std::string output;
  bool ok = true;
};

struct Turn {
  std::string request;
  std::vector<CommandRun> commands;
  std::vector<size_t> edits;
};

bool is_edit_tool(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit";
}

std::string error_line(std::string_view output) {
  // Each line is trimmed below, so a final "\r" goes with the white space.
  std::vector<std::string_view> lines = transcript_pieces(output);
  for (std::string_view line : lines) {
    std::string_view t = trim_white_space(line);
    std::string lower(t);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view word : {"error", "fail", "refused", "not found", "denied", "cannot", "can't", "missing", "panic"})
      if (lower.find(word) != std::string::npos) return std::string(t);
  }
  for (std::string_view line : lines) {
    std::string_view t = trim_white_space(line);
    if (!t.empty() && !t.starts_with("Exit code")) return std::string(t);
  }
  return {};
}

std::vector<Turn> read_turns(std::string_view text) {
  std::vector<Turn> turns;
  std::unordered_map<std::string, std::string> pending;
  for_each_json_line(text, [&](const Json& line) {
    if (auto prompt = user_prompt_text(line)) {
      turns.push_back(Turn{first_chars(*prompt, 200), {}, {}});
      return;
    }
    if (turns.empty()) return;
    Turn& turn = turns.back();
    for_each_content_item(line, [&](const ContentItem& item) {
      if (item.type == "tool_use") {
        if (*item.tool == "Bash") {
          const std::string* id = string_member(item.json, "id");
          const std::string* command = item.input ? string_member(*item.input, "command") : nullptr;
          if (id && command) pending[*id] = *command;
        } else if (is_edit_tool(*item.tool)) {
          turn.edits.push_back(turn.commands.size());
        }
      } else if (item.type == "tool_result") {
        const std::string* id = string_member(item.json, "tool_use_id");
        if (!id) return;
        auto it = pending.find(*id);
        if (it == pending.end()) return;
        CommandRun run;
        run.command = std::move(it->second);
        pending.erase(it);
        if (auto c = item.json.find("content"); c != item.json.end()) run.output = content_text(*c);
        run.ok = !tool_result_failed(item.json);
        turn.commands.push_back(std::move(run));
      }
    });
  });
  return turns;
}

void pair_failures(const Turn& turn, std::vector<Procedure>& found) {
  const auto& runs = turn.commands;
  const size_t n = runs.size();
  for (size_t i = 0; i < n; ++i) {
    const CommandRun& failed = runs[i];
    if (failed.ok || is_look_only(failed.command)) continue;
    if (std::any_of(found.begin(), found.end(), [&](const Procedure& p) { return p.failed == failed.command; }))
      continue;
    size_t j = i + 1;
    for (; j < n; ++j)
      if (runs[j].ok && (runs[j].command == failed.command || similar_commands(runs[j].command, failed.command))) break;
    if (j >= n) continue;
    std::vector<std::string> between;
    for (size_t k = i + 1; k < j; ++k)
      if (runs[k].ok && !is_look_only(runs[k].command) && runs[k].command != failed.command &&
          !similar_commands(runs[k].command, failed.command))
        between.push_back(runs[k].command);
    const bool edited = std::any_of(turn.edits.begin(), turn.edits.end(), [&](size_t e) { return i < e && e <= j; });
    const bool same = runs[j].command == failed.command;
    if (same && (edited || between.empty())) continue;
    Procedure p;
    p.request = turn.request;
    p.failed = failed.command;
    if (same) p.steps.assign(between.size() > 3 ? between.end() - 3 : between.begin(), between.end());
    p.steps.push_back(runs[j].command);
    if (is_check_command(runs[j].command)) {
      p.verify = runs[j].command;
    } else {
      for (size_t k = j + 1; k < n && !p.verify; ++k)
        if (runs[k].ok && is_check_command(runs[k].command)) p.verify = runs[k].command;
    }
    p.error = first_chars(error_line(failed.output), 140);
    found.push_back(std::move(p));
  }
}

void settings_in_front(const Turn& turn, std::vector<Procedure>& found) {
  for (const CommandRun& run : turn.commands) {
    if (!run.ok || !is_check_command(run.command)) continue;
    auto words = runs_of(run.command, [](char32_t c) { return !is_white_space(c); });
    if (words.size() <= command_words(run.command).size()) continue;
    if (run.command.find_first_of(";|><") != std::string::npos || run.command.find("&&") != std::string::npos)
      continue;
    bool listed = std::any_of(found.begin(), found.end(), [&](const Procedure& p) {
      return std::find(p.steps.begin(), p.steps.end(), run.command) != p.steps.end();
    });
    if (listed) continue;
    found.push_back(Procedure{turn.request, "", "", {run.command}, run.command});
  }
}

}  // namespace

std::optional<std::string> user_prompt_text(const Json& line) {
  const std::string* type = string_member(line, "type");
  if (!type || *type != "user") return std::nullopt;
  const Json* content = message_content(line);
  if (!content) return std::nullopt;
  if (content->is_array())
    for (const Json& item : *content)
      if (const std::string* t = string_member(item, "type"); t && *t == "tool_result") return std::nullopt;
  std::string text = content_text(*content);
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.starts_with('<')) return std::nullopt;
  return std::string(trimmed);
}

std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const Json& item : content)
    if (const std::string* text = string_member(item, "text")) {
      if (!first) out += '\n';
      out += *text;
      first = false;
    }
  return out;
}

bool similar_commands(std::string_view a, std::string_view b) {
  if (trim_white_space(a) == trim_white_space(b)) return false;
  std::vector<std::string> wa = command_words(a), wb = command_words(b);
  if (wa.empty() || wb.empty() || wa.front() != wb.front()) return false;
  if (wa == wb) return true;
  std::set<std::string> sa(wa.begin(), wa.end()), sb(wb.begin(), wb.end());
  size_t common = 0;
  for (const std::string& w : sa) common += sb.count(w);
  const double jaccard = static_cast<double>(common) / static_cast<double>(sa.size() + sb.size() - common);
  return jaccard >= 0.6;
}

std::string program_name(std::string_view command) {
  std::vector<std::string> words = command_words(last_command(command));
  if (words.empty()) return {};
  const std::string& first = words.front();
  size_t slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

std::string procedure_text(const Procedure& p) {
  std::string steps;
  for (const std::string& part : procedure_text_parts(p.steps)) {
    if (!steps.empty()) steps += " then ";
    steps += part;
  }
  if (p.failed.empty()) return fmt::format("In this project, run {} (it passed; the settings in front of it are needed).", steps);
  std::string error = p.error.empty() ? std::string() : fmt::format(" ({})", p.error);
  std::string verify;
  if (p.verify) {
    verify = !p.steps.empty() && *p.verify == p.steps.back() ? std::string(" It passes when it works.")
                                                              : fmt::format(" Verify with `{}`.", *p.verify);
  }
  return fmt::format("In this project `{}` fails{}; run {} instead.{}", p.failed, error, steps, verify);
}

std::vector<Procedure> extract_procedures(std::string_view text) {
  std::vector<Procedure> found;
  for (const Turn& turn : read_turns(text)) {
    pair_failures(turn, found);
    settings_in_front(turn, found);
  }
  std::vector<Procedure> kept;
  for (Procedure& p : found) {
    if (p.failed.size() > 300) continue;
    if (std::any_of(p.steps.begin(), p.steps.end(), [](const std::string& s) { return s.size() > 300; })) continue;
    if (share::scan_secrets(procedure_text(p))) continue;
    kept.push_back(std::move(p));
  }
  return kept;
}

std::vector<std::string> passed_check_commands(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_map<std::string, std::string> pending;
  for_each_json_line(text, [&](const Json& line) {
    for_each_content_item(line, [&](const ContentItem& item) {
      if (item.type == "tool_use") {
        const std::string* id = string_member(item.json, "id");
        const std::string* command = item.input ? string_member(*item.input, "command") : nullptr;
        if (*item.tool == "Bash" && id && command && is_check_command(*command)) pending[*id] = *command;
      } else if (item.type == "tool_result") {
        const std::string* id = string_member(item.json, "tool_use_id");
        if (!id) return;
        auto it = pending.find(*id);
        if (it == pending.end()) return;
        if (!tool_result_failed(item.json)) out.push_back(it->second);
        pending.erase(it);
      }
    });
  });
  return out;
}

std::string last_turn_text(std::string_view text) {
  std::vector<std::string_view> pieces = transcript_pieces(text);
  for (size_t k = pieces.size(); k-- > 0;) {
    std::string_view piece = pieces[k];
    // Only a line of type "user" can be a prompt: others are passed over unparsed.
    if (piece.size() > kMaxTranscriptLine || piece.find("\"user\"") == std::string_view::npos) continue;
    Json line;
    try {
      line = parse_json_strict(piece);
    } catch (const std::exception&) {
      continue;
    }
    if (!user_prompt_text(line)) continue;
    // The pieces are views into `text`: the last turn is the text from this piece on.
    return std::string(text.substr(static_cast<size_t>(piece.data() - text.data())));
  }
  return std::string(text);
}

}  // namespace qb::memory::transcript
