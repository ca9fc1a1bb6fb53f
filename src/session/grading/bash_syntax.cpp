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

SyntaxNode node_of(TSNode n) {
  SyntaxNode out;
  out.kind = ts_node_type(n);
  out.named = ts_node_is_named(n);
  out.error = ts_node_symbol(n) == static_cast<TSSymbol>(-1) || ts_node_is_missing(n);
  out.start = ts_node_start_byte(n);
  out.end = ts_node_end_byte(n);
  return out;
}

// Copies the tree with a cursor (linear in its size) and an explicit stack, so deep nesting
// neither costs quadratic time nor the thread's stack.
void copy_tree(TSNode root, BashSyntax& out) {
  out.root = node_of(root);
  out.root.children.reserve(ts_node_child_count(root));
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::vector<SyntaxNode*> path = {&out.root};
  bool more = ts_tree_cursor_goto_first_child(&cursor);
  while (more) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    SyntaxNode& parent = *path.back();
    parent.children.push_back(node_of(node));
    const uint32_t children = ts_node_child_count(node);
    if (children > 0 && static_cast<int>(path.size()) < kMaxSyntaxDepth && ts_tree_cursor_goto_first_child(&cursor)) {
      path.push_back(&parent.children.back());
      path.back()->children.reserve(children);
      continue;
    }
    if (children > 0) out.complete = false;  // nested deeper than kept
    // Up to the next sibling of this node or of an ancestor.
    while (!(more = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
      path.pop_back();
      if (path.empty()) break;
    }
    if (path.empty()) break;
  }
  ts_tree_cursor_delete(&cursor);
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
