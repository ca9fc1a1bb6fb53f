// A bash command line as bash's grammar reads it: the syntax tree of tree-sitter's bash grammar
// (compiled in), copied into plain nodes. Nothing runs and nothing outside the text is read.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qb::session::grading {

struct SyntaxNode {
  std::string_view kind;  // the grammar's node type ("command", "word"); a token's own text for tokens
  bool named = false;     // false for tokens such as ";", ">", "$("
  bool error = false;     // a part the grammar could not read, or one it had to assume
  uint32_t start = 0, end = 0;  // byte offsets into the line
  std::span<const SyntaxNode> children;
};

struct BashSyntax {
  std::vector<SyntaxNode> nodes;  // every node, the root first; children lie side by side
  bool complete = true;  // false when nodes nested deeper than kMaxSyntaxDepth were left out
  const SyntaxNode& root() const { return nodes.front(); }  // kind "program"

  BashSyntax() = default;
  BashSyntax(BashSyntax&&) = default;  // the children point into `nodes`
  BashSyntax(const BashSyntax&) = delete;
};

inline constexpr int kMaxSyntaxDepth = 256;

// The tree of `line`. Throws qb::Error when the compiled grammar's ABI is one the runtime can't
// read (see check_bash_grammar).
BashSyntax parse_bash(std::string_view line);

// The ABI version the compiled bash grammar was generated for.
uint32_t bash_grammar_abi();

// Refuses, with "the bash grammar's ABI {} is not one tree-sitter {}..{} reads", a grammar the
// linked runtime cannot read; checked before the first line is parsed.
void check_bash_grammar();

}  // namespace qb::session::grading
