#include "session/grading/bash_syntax.hpp"

#include <tree_sitter/api.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace qb::session::grading {

namespace {

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// The grammar's symbol names, looked up once.
const std::vector<std::string_view>& symbol_names() {
  static const std::vector<std::string_view> names = [] {
    const TSLanguage* bash = tree_sitter_bash();
    std::vector<std::string_view> out(ts_language_symbol_count(bash));
    for (TSSymbol s = 0; s < out.size(); ++s) out[s] = ts_language_symbol_name(bash, s);
    return out;
  }();
  return names;
}

SyntaxNode node_of(TSNode n, uint32_t offset) {
  SyntaxNode out;
  const TSSymbol symbol = ts_node_symbol(n);
  const std::vector<std::string_view>& names = symbol_names();
  out.kind = symbol < names.size() ? names[symbol] : std::string_view(ts_node_type(n));
  out.named = ts_node_is_named(n);
  out.error = symbol == static_cast<TSSymbol>(-1) || ts_node_is_missing(n);
  out.start = ts_node_start_byte(n) + offset;
  out.end = ts_node_end_byte(n) + offset;
  return out;
}

// The nodes of one tree, the root first, each node's children side by side, and per node where
// its children start and how many there are; byte offsets moved by `offset`.
struct CopiedTree {
  std::vector<SyntaxNode> nodes;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  bool complete = true;
  bool readable = true;  // the grammar read all of it
};

// Copies a tree depth first with one cursor (linear in the tree's size, no recursion), each
// node's block of children made when the walk enters it.
CopiedTree copy_tree(TSNode root, uint32_t offset) {
  struct Open {
    uint32_t node;   // the node whose children are being copied
    uint32_t block;  // where they go
    uint32_t next;   // the next one's place in the block
  };
  CopiedTree out;
  out.readable = !ts_node_has_error(root);
  out.nodes.push_back(node_of(root, offset));
  out.spans.emplace_back(0, 0);
  auto open_block = [&](uint32_t node, TSNode ts) {
    const uint32_t count = ts_node_child_count(ts);
    const uint32_t block = static_cast<uint32_t>(out.nodes.size());
    out.nodes.resize(out.nodes.size() + count);
    out.spans.resize(out.nodes.size(), {0, 0});
    out.spans[node] = {block, count};
    return Open{node, block, 0};
  };
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::vector<Open> path = {open_block(0, root)};
  bool more = ts_tree_cursor_goto_first_child(&cursor);
  while (more) {
    const TSNode ts = ts_tree_cursor_current_node(&cursor);
    Open& parent = path.back();
    const uint32_t at = parent.block + parent.next++;
    out.nodes[at] = node_of(ts, offset);
    if (ts_node_child_count(ts) > 0) {
      if (static_cast<int>(path.size()) < kMaxSyntaxDepth && ts_tree_cursor_goto_first_child(&cursor)) {
        path.push_back(open_block(at, ts));
        continue;
      }
      out.complete = false;  // nested deeper than kept
    }
    // Up to the next sibling of this node or of an ancestor.
    while (!(more = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
      path.pop_back();  // the parent's children are all copied
      if (path.empty()) {
        more = false;  // back at the root
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

// The copied trees of a line's parts as one: a root holding every part's top-level nodes in
// order, then the rest of each part's nodes; each node's children made a span of the array.
BashSyntax joined_parts(std::vector<CopiedTree>& parts, uint32_t line_size) {
  BashSyntax out;
  size_t top = 0, total = 1;
  for (const CopiedTree& p : parts) {
    top += p.spans[0].second;
    total += p.nodes.size() - 1;
  }
  out.nodes.resize(total);
  std::vector<std::pair<uint32_t, uint32_t>> spans(total, {0, 0});
  out.nodes[0] = parts.front().nodes[0];
  out.nodes[0].start = 0;
  out.nodes[0].end = line_size;
  spans[0] = {1, static_cast<uint32_t>(top)};
  uint32_t top_at = 1, rest_at = static_cast<uint32_t>(1 + top);
  for (CopiedTree& p : parts) {
    out.complete = out.complete && p.complete;
    const uint32_t count = p.spans[0].second;
    // A part's node at `i` in the whole: its top-level nodes in the root's block, the rest after.
    auto place = [&](uint32_t i) { return i <= count ? top_at + i - 1 : rest_at + i - count - 1; };
    for (uint32_t i = 1; i < p.nodes.size(); ++i) {
      out.nodes[place(i)] = p.nodes[i];
      if (p.spans[i].second > 0) spans[place(i)] = {place(p.spans[i].first), p.spans[i].second};
    }
    top_at += count;
    rest_at += static_cast<uint32_t>(p.nodes.size() - 1 - count);
  }
  for (size_t k = 0; k < out.nodes.size(); ++k)
    out.nodes[k].children = std::span<const SyntaxNode>(out.nodes.data() + spans[k].first, spans[k].second);
  return out;
}

// `text` parsed and copied, its offsets moved by `offset`; the tree is freed here.
CopiedTree parse_text(std::string_view text, uint32_t offset) {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), tree_sitter_bash())) check_bash_grammar();
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size())));
  if (!tree) throw Error("tree-sitter could not parse the line");
  return copy_tree(ts_tree_root_node(tree.get()), offset);
}

// Lines at least this long are parsed in parts, each of at least about this much.
constexpr size_t kPartedFrom = 16 * 1024;
constexpr size_t kMaxParts = 8;

// Where a line can be cut into parts that bash, which reads a line one complete command at a
// time, reads the same way: newlines outside quotes, substitutions, groups and comments, after a
// line that does not go on (a "\", "|", "&&" or "||" at its end), before one that does not start
// with a word that continues a command. Nothing when the line holds a here-document (its body
// runs across lines). The parts are about equal in size.
std::vector<size_t> cut_points(std::string_view line) {
  std::vector<size_t> out;
  if (line.size() < kPartedFrom || line.find("<<") != std::string_view::npos) return out;
  const size_t parts = std::min(kMaxParts, line.size() / kPartedFrom);
  const size_t step = line.size() / parts;
  int depth = 0;
  char quote = 0;
  bool word_start = true;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      ++i;
      word_start = false;
      continue;
    }
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (c == '#' && word_start) {
      while (i + 1 < line.size() && line[i + 1] != '\n') ++i;
    } else if (c == '\n' && depth == 0 && (out.empty() ? i : i - out.back()) >= step && i + 1 < line.size()) {
      size_t end = i;
      while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
      const std::string_view before = line.substr(0, end);
      std::string_view after = line.substr(i + 1);
      after.remove_prefix(std::min(after.find_first_not_of(" \t"), after.size()));
      const bool goes_on = before.ends_with("\\") || before.ends_with("|") || before.ends_with("&&") ||
                           before.ends_with("(") || before.ends_with("{");
      bool continues = after.empty() || after[0] == '|' || after[0] == '&' || after[0] == ')' || after[0] == '}' ||
                       after[0] == ';';
      for (std::string_view word : {"then", "do", "done", "fi", "else", "elif", "esac", "in"})
        if (after.starts_with(word) && (after.size() == word.size() || std::string_view(" \t\n;").find(after[word.size()]) != std::string_view::npos))
          continues = true;
      if (!goes_on && !continues && out.size() + 1 < parts) out.push_back(i + 1);
    }
    word_start = c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '|' || c == '&' || c == '(' || c == ')';
  }
  return out;
}

}  // namespace

uint32_t bash_grammar_abi() { return ts_language_version(tree_sitter_bash()); }

void check_bash_grammar() {
  const uint32_t abi = bash_grammar_abi();
  if (abi < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION || abi > TREE_SITTER_LANGUAGE_VERSION) {
    throw Error(fmt::format("the bash grammar's ABI {} is not one tree-sitter {}..{} reads", abi,
                            TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION, TREE_SITTER_LANGUAGE_VERSION));
  }
}

BashSyntax parse_bash(std::string_view line) {
  static const bool checked = (check_bash_grammar(), true);
  (void)checked;
  // A long line in parts at once, each copied and freed on a thread of its own; when the grammar
  // can't read one of them alone, or no thread can be had, whole.
  const std::vector<size_t> cuts = cut_points(line);
  if (!cuts.empty()) {
    std::vector<CopiedTree> parts(cuts.size() + 1);
    std::vector<char> failed(parts.size(), 0);
    bool started = true;
    {
      async::ThreadGroup threads;
      try {
        for (size_t k = 0; k < parts.size(); ++k) {
          const size_t from = k == 0 ? 0 : cuts[k - 1], to = k < cuts.size() ? cuts[k] : line.size();
          threads.spawn([&parts, &failed, k, from, part = line.substr(from, to - from)] {
            try {
              parts[k] = parse_text(part, static_cast<uint32_t>(from));
            } catch (const std::exception&) {
              failed[k] = 1;  // read whole instead
            }
          });
        }
      } catch (const Error&) {
        started = false;  // no thread to be had: the ones started are joined, the line read whole
      }
      threads.join_all();
    }
    const bool readable = started && std::none_of(failed.begin(), failed.end(), [](char f) { return f; }) &&
                          std::all_of(parts.begin(), parts.end(), [](const CopiedTree& p) { return p.readable; });
    if (readable) return joined_parts(parts, static_cast<uint32_t>(line.size()));
  }
  std::vector<CopiedTree> whole;
  whole.push_back(parse_text(line, 0));
  return joined_parts(whole, static_cast<uint32_t>(line.size()));
}

}  // namespace qb::session::grading
