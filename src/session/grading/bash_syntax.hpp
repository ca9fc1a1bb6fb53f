// A bash command line as bash's grammar reads it: the syntax tree of tree-sitter's bash grammar
// (compiled in), copied into plain nodes. Nothing runs and nothing outside the text is read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/async/thread_group.hpp"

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
  BashSyntax& operator=(BashSyntax&&) = default;
  BashSyntax(const BashSyntax&) = delete;
};

inline constexpr int kMaxSyntaxDepth = 256;

// The tree of `line`. Throws qb::Error when the compiled grammar's ABI is one the runtime can't
// read (see check_bash_grammar).
BashSyntax parse_bash(std::string_view line);

// A line's syntax part by part, for a reader that follows the line in order: a long line is cut
// where bash reads it one complete command at a time, the parts are parsed at once on threads of
// their own, and each is handed over as soon as it is parsed, so that reading the first parts
// goes on while the later ones are parsed. A line that is not cut is one part, parsed on the
// calling thread. When a part turns out to be one the grammar can't read alone, the whole line
// is parsed instead and handed over as the next part, starting over (see starts_over).
class BashParts {
 public:
  explicit BashParts(std::string_view line);
  ~BashParts();  // stops the parsing and joins its threads
  BashParts(const BashParts&) = delete;
  BashParts& operator=(const BashParts&) = delete;

  // The next part's tree, waiting until it is parsed; null after the last. Each stays valid as
  // long as this object.
  const BashSyntax* next();
  // The part last handed over is the whole line: what was read of the earlier ones is dropped.
  bool starts_over() const { return starts_over_; }

 private:
  void parse_parts();  // a thread's work: the next part not yet taken, until none is left
  const BashSyntax& whole();

  std::string_view line_;
  std::vector<size_t> cuts_;     // where the parts start, after the first
  std::vector<BashSyntax> parts_;
  std::vector<uint8_t> state_;   // per part: 0 being parsed, 1 parsed, 2 not readable alone
  std::optional<BashSyntax> whole_;
  size_t handed_ = 0;            // the parts handed over
  bool starts_over_ = false;
  std::atomic<size_t> taken_{0};  // the parts a thread has taken
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable parsed_;
  async::ThreadGroup threads_;  // last: joined before the rest is destroyed
};

// The ABI version the compiled bash grammar was generated for.
uint32_t bash_grammar_abi();

// Refuses, with "the bash grammar's ABI {} is not one tree-sitter {}..{} reads", a grammar the
// linked runtime cannot read; checked before the first line is parsed.
void check_bash_grammar();

}  // namespace qb::session::grading
