/*
 * Estimates which sources fill the context of a session and how often later requests read them
 * again. Records go through read_record in transcript order and update one TranscriptState. Each
 * new item is added to its source's totals and also put on a pending list with the request count
 * at that moment; settle_rereads later turns that list into re-read tokens. A reply stays open
 * until the next request, user record or rendered attachment, so flush_reply must run before
 * settling for the last reply to be counted.
 */
#include "memory/usage/context_sources.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "memory/transcript/lines.hpp"
#include "memory/usage/token_usage.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/member.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::usage {

RequestUsage& RequestUsage::operator+=(const RequestUsage& o) {
  requests += o.requests;
  input += o.input;
  cache_creation += o.cache_creation;
  cache_read += o.cache_read;
  output += o.output;
  thinking += o.thinking;
  return *this;
}

namespace {

// These labels are also the keys of the source totals, so items with the same text are added
// together.
constexpr std::string_view kBaseContext = "Base context (system prompt, tools, CLAUDE.md)";
constexpr std::string_view kReplies = "Claude's replies and tool calls";
constexpr std::string_view kPrompts = "Your prompts";
// The name this product's MCP server had before.
constexpr std::string_view kFormerServer = "wendlemoor";
// A flat estimate for each image block, whatever its size.
constexpr uint64_t kImageTokens = 1600;

// Follows the keys one level at a time and gives null as soon as one is missing. The result points
// into `value`, which must outlive it.
const Json* pointer(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* at = &value;
  for (std::string_view key : path)
    if (!(at = member(*at, key))) return nullptr;
  return at;
}

std::string text_or_empty(const Json* value) { return value && value->is_string() ? value->get<std::string>() : ""; }

RequestUsage read_usage(const Json& usage) {
  RequestUsage u;
  u.requests = 1;
  u.input = token_count(member(usage, "input_tokens"));
  u.cache_creation = token_count(member(usage, "cache_creation_input_tokens"));
  u.cache_read = token_count(member(usage, "cache_read_input_tokens"));
  u.output = token_count(member(usage, "output_tokens"));
  u.thinking = token_count(pointer(usage, {"output_tokens_details", "thinking_tokens"}));
  return u;
}

// Several records can carry the same request id. The first with usage opens the request; later
// ones refresh its usage and may supply the reply text, but do not count as a new request.
void read_assistant(TranscriptState& state, const Json& record) {
  const Json* message = member(record, "message");
  if (!message) return;
  std::string id;
  if (const Json* mid = member(*message, "id")) id = text_or_empty(mid);
  else id = text_or_empty(member(record, "requestId"));

  if (const Json* usage = member(*message, "usage")) {
    if (state.seen_requests.insert(id).second) {
      // Must come before the request count goes up. A reply to request 1 is then stored with count
      // 1, and request 2 is the first to read it again.
      flush_reply(state);
      state.open_request = OpenRequest{id, ""};
      if (!state.base_context) {
        const RequestUsage u = read_usage(*usage);
        uint64_t pending = 0;
        for (const PendingItem& p : state.pending) pending += p.tokens;
        const uint64_t read = u.input + u.cache_creation + u.cache_read;
        // What the request read beyond the items already known is taken as base context: 20000
        // tokens read with 500 pending gives 19500. The test avoids unsigned wrap-around when the
        // estimates exceed the real count.
        const uint64_t base = read > pending ? read - pending : 0;
        state.base_context = base;
        // Stored with the count before this request, so this request's own reading of the base is
        // included. It bypasses add_item and so does not appear among the largest items.
        state.pending.push_back({std::string(kBaseContext), base, state.requests});
        SourceStats& stats = state.totals.sources[std::string(kBaseContext)];
        stats.items += 1;
        stats.added += base;
      }
      state.requests += 1;
    }
    // Replaces the earlier figures instead of adding to them, so a request reported in several
    // records is not counted twice.
    state.request_usage[id] = read_usage(*usage);
  }

  const Json* content = member(*message, "content");
  if (!content || !content->is_array()) return;
  for (const Json& block : *content) {
    const std::string type = text_or_empty(member(block, "type"));
    std::string candidate;
    if (type == "text") {
      candidate = snippet_of(text_or_empty(member(block, "text")));
    } else if (type == "tool_use") {
      const std::string call_id = text_or_empty(member(block, "id"));
      const Json* name_value = member(block, "name");
      const std::string name = name_value && name_value->is_string() ? name_value->get<std::string>() : "tool";
      const Json* input_value = member(block, "input");
      const Json input = input_value ? *input_value : Json();
      const std::string detail = clip_chars(tool_detail(name, input), 100);
      // Kept so that the tool result, which arrives in a later user record with just the call's
      // id, can be given the right label.
      state.tool_calls[call_id] = ToolCallInfo{tool_label(name, input), detail};
      candidate = fmt::format("{}: {}", name, detail);
    } else {
      continue;
    }
    // The first non-empty text or tool call describes the whole reply; later blocks do not
    // overwrite it.
    if (state.open_request && state.open_request->request_id == id && state.open_request->reply.empty())
      state.open_request->reply = std::move(candidate);
  }
}

void read_user(TranscriptState& state, const Json& record) {
  const Json* message = member(record, "message");
  if (!message) return;
  // Closes the reply before anything from this record is added, so that a compaction below also
  // settles the reply's tokens.
  flush_reply(state);
  const Json* content = member(*message, "content");
  if (!content) return;
  if (content->is_string()) {
    const std::string& text = content->get_ref<const std::string&>();
    std::string_view label = kPrompts;
    const Json* compact = member(record, "isCompactSummary");
    const Json* meta = member(record, "isMeta");
    if (compact && compact->is_boolean() && compact->get<bool>()) {
      // Everything pending has left the context, so it is settled before the summary is added as
      // the first item of the new one. Clearing the base context makes the next new request with
      // usage measure it again.
      settle_rereads(state);
      state.totals.compactions += 1;
      state.base_context.reset();
      label = "Compaction summary";
    } else if (text_or_empty(pointer(record, {"origin", "kind"})) == "task-notification") {
      label = "Background task notices";
    } else if (meta && meta->is_boolean()) {
      label = meta->get<bool>() ? "System messages" : kPrompts;
    }
    add_item(state, label, snippet_of(text), estimate_text_tokens(text));
    return;
  }
  if (!content->is_array()) return;
  for (const Json& block : *content) {
    const std::string type = text_or_empty(member(block, "type"));
    if (type == "text") {
      const std::string text = text_or_empty(member(block, "text"));
      const std::string_view label =
          std::string_view(text).starts_with("Base directory for this skill") ? "Skill instructions" : kPrompts;
      add_item(state, label, snippet_of(text), estimate_text_tokens(text));
    } else if (type == "tool_result") {
      auto call = state.tool_calls.find(text_or_empty(member(block, "tool_use_id")));
      const uint64_t tokens = estimate_content(member(block, "content"));
      // A result whose call was not seen still counts, under a shared label.
      if (call == state.tool_calls.end()) add_item(state, "Tool (unknown)", "", tokens);
      else add_item(state, call->second.label, call->second.detail, tokens);
    }
  }
}

void read_attachment(TranscriptState& state, const Json& record) {
  const Json* rendered = member(record, "rendered");
  if (!rendered || !rendered->is_array()) return;
  // Comes after the check above, so an attachment without rendered content leaves the reply open.
  flush_reply(state);
  const Json* type = pointer(record, {"attachment", "type"});
  std::string kind = type && type->is_string() ? type->get<std::string>() : "other";
  for (char& c : kind)
    if (c == '_') c = ' ';
  uint64_t tokens = 0;
  for (const Json& element : *rendered) tokens += estimate_content(member(element, "content"));
  const Json* filename = pointer(record, {"attachment", "filename"});
  // The path is used when there is no filename member; a filename that is not a string gives an
  // empty detail.
  const std::string detail = text_or_empty(filename ? filename : pointer(record, {"attachment", "path"}));
  add_item(state, "Injected: " + kind, detail, tokens);
}

}  // namespace

void read_record(TranscriptState& state, const Json& record) {
  const Json* type = member(record, "type");
  if (!type || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "assistant") read_assistant(state, record);
  else if (t == "user") read_user(state, record);
  else if (t == "attachment") read_attachment(state, record);
}

void flush_reply(TranscriptState& state) {
  if (!state.open_request) return;
  OpenRequest open = std::move(*state.open_request);
  state.open_request.reset();
  uint64_t tokens = 0;
  // Thinking tokens are taken out of the output: 900 output with 300 thinking adds 600. Usage is
  // looked up now and not when the request opened, so figures from its later records are included.
  if (auto it = state.request_usage.find(open.request_id); it != state.request_usage.end())
    tokens = it->second.output > it->second.thinking ? it->second.output - it->second.thinking : 0;
  add_item(state, kReplies, open.reply, tokens);
}

// An item of 200 tokens added at count 3 and settled at count 8 was read by five requests and adds
// 1000. The difference cannot go below zero, because added_at is a copy of a count that does not
// fall.
void settle_rereads(TranscriptState& state) {
  for (const PendingItem& p : state.pending)
    state.totals.sources[p.label].reread += (state.requests - p.added_at) * p.tokens;
  state.pending.clear();
}

void add_item(TranscriptState& state, std::string_view label, std::string_view detail, uint64_t tokens) {
  // Empty items leave no trace, not even in the item count.
  if (tokens == 0) return;
  SourceStats& stats = state.totals.sources[std::string(label)];
  stats.items += 1;
  stats.added += tokens;
  state.totals.largest.push_back({std::string(label), std::string(detail), state.session, tokens});
  state.pending.push_back({std::string(label), tokens, state.requests});
}

uint64_t estimate_text_tokens(std::string_view text) {
  // Assumes 3.5 characters per token and rounds up: 10 characters give 3 tokens, and an empty text
  // gives 0.
  const double estimate = std::ceil(static_cast<double>(char_count(text)) / 3.5);
  // As a double this limit is 2 to the power of 64; converting a value that large to uint64_t
  // would be undefined.
  if (estimate >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(estimate);
}

uint64_t estimate_blocks(const Json& blocks) {
  uint64_t total = 0;
  for (const Json& block : blocks) {
    const Json* type = member(block, "type");
    // An image counts at the flat rate even if it has a text member; blocks with neither add
    // nothing.
    if (type && type->is_string() && type->get_ref<const std::string&>() == "image") total += kImageTokens;
    else if (const Json* text = member(block, "text"); text && text->is_string())
      total += estimate_text_tokens(text->get_ref<const std::string&>());
  }
  return total;
}

uint64_t estimate_content(const Json* content) {
  if (!content) return 0;
  if (content->is_string()) return estimate_text_tokens(content->get_ref<const std::string&>());
  if (content->is_array()) return estimate_blocks(*content);
  return 0;
}

// Takes the first line that is not blank, so leading empty lines do not hide the content.
std::string snippet_of(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) return clip_chars(trimmed, 80);
  }
  return "";
}

// Returns the full value; read_assistant does the clipping. Tools not named here are described by
// their whole input as JSON.
std::string tool_detail(std::string_view name, const Json& input) {
  auto field = [&](std::string_view key) { return text_or_empty(member(input, key)); };
  if (name == "Bash") {
    std::string command = field("command");
    for (char& c : command)
      if (c == '\n') c = ' ';
    return command;
  }
  if (name == "Read" || name == "Edit" || name == "Write") return field("file_path");
  if (name == "Grep" || name == "Glob") return field("pattern");
  if (name == "Task" || name == "Agent") return field("description");
  if (name == "WebFetch") return field("url");
  if (name == "WebSearch") return field("query");
  return dump_json(input);
}

std::string tool_label(std::string_view name, const Json& input) {
  if (name == "Bash") return "Bash: " + bash_program(text_or_empty(member(input, "command")));
  if (name.starts_with("mcp__")) {
    std::string_view rest = name.substr(5);
    // "mcp__files__read" becomes "MCP files: read", while a name without a second "__" keeps all
    // that follows the prefix.
    const size_t split = rest.find("__");
    if (split == std::string_view::npos) return fmt::format("MCP {}", rest);
    std::string_view server = rest.substr(0, split), tool = rest.substr(split + 2);
    // Calls under the former name share a label with those whose server part is already the
    // current one.
    if (server == kFormerServer) return fmt::format("MCP quillbarrow: {}", tool);
    return fmt::format("MCP {}: {}", server, tool);
  }
  return std::string(name);
}

// Finds the first real program in a command. "cd src && FOO=1 /usr/bin/make test" gives "make":
// the first segment ends at "cd", the assignment is skipped and the directory is cut off.
std::string bash_program(std::string_view command) {
  // After a word of the first list the search goes on in the same segment; a word of the second
  // list gives up the whole segment.
  static constexpr std::string_view kSkipped[] = {"!", "do", "if", "then", "else", "elif", "time", "while", "until"};
  static constexpr std::string_view kEnders[] = {".", "cd", "fi", "set", "for", "done", "esac", "case", "export", "source"};
  auto in = [](const auto& list, std::string_view word) {
    for (std::string_view w : list)
      if (w == word) return true;
    return false;
  };
  size_t start = 0;
  while (start <= command.size()) {
    size_t end = command.find_first_of("\n&;|", start);
    if (end == std::string_view::npos) end = command.size();
    const std::string_view segment = command.substr(start, end - start);
    for (std::string_view word : runs_of(segment, [](char32_t c) { return !is_white_space(c); })) {
      while (!word.empty() && (word.front() == '{' || word.front() == '(')) word.remove_prefix(1);
      if (word.empty()) continue;
      // A word with "=" is taken as a variable assignment unless it starts with "-", as an option
      // does.
      if (word.find('=') != std::string_view::npos && !word.starts_with('-')) continue;
      if (in(kSkipped, word)) continue;
      if (in(kEnders, word)) break;
      const size_t slash = word.rfind('/');
      return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
    }
    start = end + 1;
  }
  // Reached when no segment names a program, as with "cd src" alone or an empty command.
  return "shell";
}

}  // namespace qb::memory::usage
