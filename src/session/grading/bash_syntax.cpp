#include "session/grading/bash_syntax.hpp"

#include <tree_sitter/api.h>

#include <fmt/format.h>

#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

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

// One parsed part of a line: its tree and where it starts in the line.
struct Part {
  std::unique_ptr<TSTree, TreeDeleter> tree;
  uint32_t offset = 0;
};

// Copies the parts' trees into one array in which each node's children lie side by side, under
// one root whose children are the parts' top-level nodes in order: depth first with one cursor
// per part (linear in the trees' size, no recursion), each node's block of children made when
// the walk enters it.
void copy_tree(const std::vector<Part>& parts, uint32_t line_size, BashSyntax& out) {
  struct Open {
    uint32_t node;   // the node whose children are being copied
    uint32_t block;  // where they go
    uint32_t next;   // the next one's place in the block
  };
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // per node: first child, count
  SyntaxNode root = node_of(ts_tree_root_node(parts.front().tree.get()), 0);
  root.start = 0;
  root.end = line_size;
  out.nodes.push_back(root);
  spans.emplace_back(0, 0);
  auto open_block = [&](uint32_t node, uint32_t count) {
    const uint32_t block = static_cast<uint32_t>(out.nodes.size());
    out.nodes.resize(out.nodes.size() + count);
    spans.resize(out.nodes.size(), {0, 0});
    spans[node] = {block, count};
    return Open{node, block, 0};
  };
  uint32_t top = 0;
  for (const Part& p : parts) top += ts_node_child_count(ts_tree_root_node(p.tree.get()));
  Open root_block = open_block(0, top);
  for (const Part& part : parts) {
    const TSNode part_root = ts_tree_root_node(part.tree.get());
    TSTreeCursor cursor = ts_tree_cursor_new(part_root);
    std::vector<Open> path = {root_block};
    bool more = ts_tree_cursor_goto_first_child(&cursor);
    while (more) {
      const TSNode ts = ts_tree_cursor_current_node(&cursor);
      Open& parent = path.back();
      const uint32_t at = parent.block + parent.next++;
      out.nodes[at] = node_of(ts, part.offset);
      if (ts_node_child_count(ts) > 0) {
        if (static_cast<int>(path.size()) < kMaxSyntaxDepth && ts_tree_cursor_goto_first_child(&cursor)) {
          path.push_back(open_block(at, ts_node_child_count(ts)));
          continue;
        }
        out.complete = false;  // nested deeper than kept
      }
      // Up to the next sibling of this node or of an ancestor.
      while (!(more = ts_tree_cursor_goto_next_sibling(&cursor))) {
        if (!ts_tree_cursor_goto_parent(&cursor)) break;
        if (path.size() == 1) {
          more = false;  // back at the part's root
          break;
        }
        path.pop_back();  // the parent's children are all copied
      }
    }
    root_block = path.front();
    ts_tree_cursor_delete(&cursor);
  }
  for (size_t k = 0; k < out.nodes.size(); ++k)
    out.nodes[k].children = std::span<const SyntaxNode>(out.nodes.data() + spans[k].first, spans[k].second);
}

std::unique_ptr<TSTree, TreeDeleter> parse_text(std::string_view text) {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), tree_sitter_bash())) check_bash_grammar();
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size())));
  if (!tree) throw Error("tree-sitter could not parse the line");
  return tree;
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
  BashSyntax out;
  // A long line in parts at once; when the grammar can't read one of them alone, whole.
  const std::vector<size_t> cuts = cut_points(line);
  std::vector<Part> parts;
  bool readable = !cuts.empty();
  try {
    std::vector<std::future<std::unique_ptr<TSTree, TreeDeleter>>> parsed;
    for (size_t k = 0; readable && k <= cuts.size(); ++k) {
      const size_t from = k == 0 ? 0 : cuts[k - 1], to = k < cuts.size() ? cuts[k] : line.size();
      parsed.push_back(std::async(std::launch::async, parse_text, line.substr(from, to - from)));
    }
    for (size_t k = 0; k < parsed.size(); ++k) {
      parts.push_back(Part{parsed[k].get(), static_cast<uint32_t>(k == 0 ? 0 : cuts[k - 1])});
      readable = readable && !ts_node_has_error(ts_tree_root_node(parts.back().tree.get()));
    }
  } catch (const std::system_error&) {
    readable = false;  // no thread to be had: one parse
  }
  if (readable) {
    copy_tree(parts, static_cast<uint32_t>(line.size()), out);
    // The trees are not needed any more: freed beside the work that goes on, when a thread can be had.
    try {
      std::thread([done = std::move(parts)] {}).detach();
    } catch (const std::system_error&) {
    }
    return out;
  }
  std::vector<Part> whole;
  whole.push_back(Part{parse_text(line), 0});
  copy_tree(whole, static_cast<uint32_t>(line.size()), out);
  return out;
}

}  // namespace qb::session::grading
