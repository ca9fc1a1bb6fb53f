#include "session/grading/bash_syntax.hpp"

#include <tree_sitter/api.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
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

// A copied tree as a BashSyntax of its own: each node's children made a span of its array.
BashSyntax finished(CopiedTree&& tree) {
  BashSyntax out;
  out.nodes = std::move(tree.nodes);
  out.complete = tree.complete;
  for (size_t k = 0; k < out.nodes.size(); ++k)
    out.nodes[k].children = std::span<const SyntaxNode>(out.nodes.data() + tree.spans[k].first, tree.spans[k].second);
  return out;
}

// The trees of a line's parts as one: a root holding every part's top-level nodes in order,
// then the rest of each part's nodes; each node's children made a span of the array.
BashSyntax joined_parts(const std::vector<const BashSyntax*>& parts, uint32_t line_size) {
  BashSyntax out;
  size_t top = 0, total = 1;
  for (const BashSyntax* p : parts) {
    top += p->root().children.size();
    total += p->nodes.size() - 1;
  }
  out.nodes.resize(total);
  std::vector<std::pair<uint32_t, uint32_t>> spans(total, {0, 0});
  out.nodes[0] = parts.front()->nodes[0];
  out.nodes[0].start = 0;
  out.nodes[0].end = line_size;
  spans[0] = {1, static_cast<uint32_t>(top)};
  uint32_t top_at = 1, rest_at = static_cast<uint32_t>(1 + top);
  for (const BashSyntax* p : parts) {
    out.complete = out.complete && p->complete;
    const uint32_t count = static_cast<uint32_t>(p->root().children.size());
    // A part's node at `i` in the whole: its top-level nodes in the root's block, the rest after.
    auto place = [&](uint32_t i) { return i <= count ? top_at + i - 1 : rest_at + i - count - 1; };
    for (uint32_t i = 1; i < p->nodes.size(); ++i) {
      const SyntaxNode& n = p->nodes[i];
      out.nodes[place(i)] = n;
      if (!n.children.empty())
        spans[place(i)] = {place(static_cast<uint32_t>(n.children.data() - p->nodes.data())),
                           static_cast<uint32_t>(n.children.size())};
    }
    top_at += count;
    rest_at += static_cast<uint32_t>(p->nodes.size() - 1 - count);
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

// Lines at least kPartedFrom long are parsed in parts of about kPartBytes each. The grammar's
// time grows with the text, so small parts let more threads share a line and its reader start
// sooner; each part costs a parser of its own.
constexpr size_t kPartBytes = 4 * 1024;
constexpr size_t kPartedFrom = 2 * kPartBytes;
constexpr size_t kMaxParts = 64;

// Where a line can be cut into parts that bash, which reads a line one complete command at a
// time, reads the same way: newlines outside quotes, substitutions, groups and comments, after a
// line that does not go on (a "\", "|", "&&" or "||" at its end), before one that does not start
// with a word that continues a command. Nothing when the line holds a here-document (its body
// runs across lines). The parts are about equal in size.
std::vector<size_t> cut_points(std::string_view line) {
  std::vector<size_t> out;
  if (line.size() < kPartedFrom || line.find("<<") != std::string_view::npos) return out;
  const size_t parts = std::min(kMaxParts, line.size() / kPartBytes);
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

BashParts::BashParts(std::string_view line) : line_(line) {
  static const bool checked = (check_bash_grammar(), true);
  (void)checked;
  cuts_ = cut_points(line);
  if (cuts_.empty()) return;
  const size_t count = cuts_.size() + 1;
  parts_.resize(count);
  state_.assign(count, 0);
  // The calling thread reads the parts meanwhile: one thread fewer than processors parses.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, count + 1) - 1;
  try {
    for (size_t k = 0; k < threads; ++k) threads_.spawn([this] { parse_parts(); });
  } catch (const Error&) {
    // The threads started parse every part; with none, the line is parsed whole.
    if (threads_.size() == 0) cuts_.clear();
  }
}

BashParts::~BashParts() {
  stop_ = true;
  threads_.join_all();
}

void BashParts::parse_parts() {
  for (size_t k; !stop_ && (k = taken_++) < parts_.size();) {
    const size_t from = k == 0 ? 0 : cuts_[k - 1], to = k < cuts_.size() ? cuts_[k] : line_.size();
    uint8_t state = 2;
    BashSyntax tree;
    try {
      CopiedTree copied = parse_text(line_.substr(from, to - from), static_cast<uint32_t>(from));
      if (copied.readable) state = 1;
      tree = finished(std::move(copied));
    } catch (const std::exception&) {
      // read whole instead
    }
    {
      std::lock_guard lock(mutex_);
      parts_[k] = std::move(tree);
      state_[k] = state;
    }
    parsed_.notify_all();
    if (state != 1) stop_ = true;  // the line is read whole: the later parts are not needed
  }
}

const BashSyntax& BashParts::whole() {
  whole_ = finished(parse_text(line_, 0));
  whole_->nodes[0].start = 0;
  whole_->nodes[0].end = static_cast<uint32_t>(line_.size());
  return *whole_;
}

const BashSyntax* BashParts::next() {
  if (whole_) return nullptr;
  if (cuts_.empty()) return &whole();
  if (handed_ == parts_.size()) return nullptr;
  uint8_t state;
  {
    std::unique_lock lock(mutex_);
    parsed_.wait(lock, [&] { return state_[handed_] != 0; });
    state = state_[handed_];
  }
  if (state == 1) return &parts_[handed_++];
  stop_ = true;
  starts_over_ = handed_ > 0;
  return &whole();
}

BashSyntax parse_bash(std::string_view line) {
  BashParts parts(line);
  std::vector<const BashSyntax*> trees;
  while (const BashSyntax* tree = parts.next()) {
    if (parts.starts_over()) trees.clear();
    trees.push_back(tree);
  }
  return joined_parts(trees, static_cast<uint32_t>(line.size()));
}

}  // namespace qb::session::grading
