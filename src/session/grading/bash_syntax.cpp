#include "session/grading/bash_syntax.hpp"

#include <tree_sitter/api.h>

#include <fmt/format.h>

#include <memory>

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

SyntaxNode node_of(TSNode n) {
  SyntaxNode out;
  const TSSymbol symbol = ts_node_symbol(n);
  const std::vector<std::string_view>& names = symbol_names();
  out.kind = symbol < names.size() ? names[symbol] : std::string_view(ts_node_type(n));
  out.named = ts_node_is_named(n);
  out.error = symbol == static_cast<TSSymbol>(-1) || ts_node_is_missing(n);
  out.start = ts_node_start_byte(n);
  out.end = ts_node_end_byte(n);
  return out;
}

// Copies the tree into one array in which each node's children lie side by side: depth first
// with one cursor (linear in the tree's size, no recursion), each node's block of children made
// when the walk enters it.
void copy_tree(TSNode root, BashSyntax& out) {
  struct Open {
    uint32_t node;   // the node whose children are being copied
    uint32_t block;  // where they go
    uint32_t next;   // the next one's place in the block
  };
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // per node: first child, count
  out.nodes.push_back(node_of(root));
  spans.emplace_back(0, 0);
  auto open_block = [&](uint32_t node, TSNode ts) {
    const uint32_t count = ts_node_child_count(ts);
    const uint32_t block = static_cast<uint32_t>(out.nodes.size());
    out.nodes.resize(out.nodes.size() + count);
    spans.resize(out.nodes.size(), {0, 0});
    spans[node] = {block, count};
    return Open{node, block, 0};
  };
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::vector<Open> path = {open_block(0, root)};
  bool more = ts_tree_cursor_goto_first_child(&cursor);
  while (more) {
    const TSNode ts = ts_tree_cursor_current_node(&cursor);
    Open& parent = path.back();
    const uint32_t at = parent.block + parent.next++;
    out.nodes[at] = node_of(ts);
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
  for (size_t k = 0; k < out.nodes.size(); ++k)
    out.nodes[k].children = std::span<const SyntaxNode>(out.nodes.data() + spans[k].first, spans[k].second);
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
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), tree_sitter_bash())) check_bash_grammar();
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, line.data(), static_cast<uint32_t>(line.size())));
  if (!tree) throw Error("tree-sitter could not parse the line");
  BashSyntax out;
  copy_tree(ts_tree_root_node(tree.get()), out);
  return out;
}

}  // namespace qb::session::grading
