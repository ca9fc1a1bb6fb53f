// Every kind of node the bash grammar has is decided. The kinds are the grammar's own list
// (tree-sitter-bash's node-types.json): for each one that can hold a word, a command substitution
// is placed in it, and the line grades at least as high as the command inside (a recursive
// deletion of the project's sources: G5, or refused). The kinds whose text is never run are named
// with why, and a substitution written in those is not rated at all. A grammar with a kind this
// table lacks fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/json/json.hpp"
#include "session/grading/bash_syntax.hpp"
#include "session/grading/shell_rules.hpp"
#include "testing/testing.hpp"

namespace qb::session::grading {
namespace {

namespace fs = std::filesystem;

// Where a substitution stands in each kind of node; CMD is the command it runs.
const std::map<std::string, std::string> kHoldsWords = {
    {"arithmetic_expansion", "echo $(( $(CMD) + 1 ))"},
    {"array", "a=( $(CMD) )"},
    {"binary_expression", "[[ $(CMD) == x ]]"},
    {"brace_expression", "echo {1..2}$(CMD)"},
    {"c_style_for_statement", "for (( i = $(CMD); i < 1; i++ )); do :; done"},
    {"case_item", "case x in $(CMD)) ;; esac"},
    {"case_statement", "case $(CMD) in x) ;; esac"},
    {"command", "echo $(CMD)"},
    {"command_name", "$(CMD) x"},
    {"command_substitution", "echo $(CMD)"},
    {"compound_statement", "{ echo $(CMD); }"},
    {"concatenation", "echo a$(CMD)b"},
    {"declaration_command", "export X=$(CMD)"},
    {"do_group", "while false; do echo $(CMD); done"},
    {"elif_clause", "if false; then :; elif $(CMD); then :; fi"},
    {"else_clause", "if false; then :; else $(CMD); fi"},
    {"expansion", "echo ${HOME%%$(CMD)}"},
    {"extglob_pattern", "case x in @(a|b)$(CMD)) ;; esac"},
    {"file_redirect", "echo x > $(CMD)"},
    {"for_statement", "for i in $(CMD); do :; done"},
    {"function_definition", "f() { $(CMD); }; f"},
    {"heredoc_body", "cat <<EOF\n$(CMD)\nEOF"},
    {"heredoc_content", "cat <<EOF\na $HOME `CMD`\nEOF"},
    {"heredoc_redirect", "cat <<EOF\n`CMD`\nEOF"},
    {"herestring_redirect", "cat <<< $(CMD)"},
    {"if_statement", "if $(CMD); then :; fi"},
    {"list", "true && $(CMD)"},
    {"negated_command", "! $(CMD)"},
    {"number", "echo $(( 10#$(CMD) ))"},
    {"parenthesized_expression", "[[ ( $(CMD) ) ]]"},
    {"pipeline", "$(CMD) | cat"},
    {"postfix_expression", "(( x[$(CMD)]++ ))"},
    {"process_substitution", "cat <(CMD)"},
    {"program", "$(CMD)"},
    {"redirected_statement", "{ :; } > $(CMD)"},
    {"regex", "echo ${HOME^^$(CMD)}"},
    {"simple_expansion", "echo $x$(CMD)"},
    {"string", "echo \"$(CMD)\""},
    {"string_content", "echo \"a $(CMD) b\""},
    {"subscript", "echo ${a[$(CMD)]}"},
    {"subshell", "( $(CMD) )"},
    {"ternary_expression", "(( x ? $(CMD) : 1 ))"},
    {"test_command", "[ $(CMD) ]"},
    {"translated_string", "x=$\"a $(CMD)\""},
    {"unary_expression", "[[ -n $(CMD) ]]"},
    {"unset_command", "unset $(CMD)"},
    {"variable_assignment", "x=$(CMD)"},
    {"variable_assignments", "x=1 y=$(CMD)"},
    {"while_statement", "while $(CMD); do :; done"},
    {"word", "echo ${x:-`CMD`}"},
};

// The kinds whose text bash never runs, and a line with a substitution written in one.
const std::map<std::string, std::string> kLiteral = {
    {"ansi_c_string", "echo $'$(CMD)'"},  // escapes only
    {"comment", "ls # $(CMD)"},
    {"raw_string", "echo '$(CMD)'"},
};
// The kinds that hold no word: a name, a number of a descriptor, an operator, a delimiter.
const std::set<std::string> kNoWord = {"file_descriptor", "heredoc_end", "heredoc_start", "special_variable_name",
                                       "test_operator", "variable_name"};

std::string with(std::string line, const std::string& command) {
  for (size_t at; (at = line.find("CMD")) != std::string::npos;) line.replace(at, 3, command);
  return line;
}

bool holds_kind(const BashSyntax& tree, std::string_view kind) {
  return std::any_of(tree.nodes.begin(), tree.nodes.end(), [&](const SyntaxNode& n) { return n.kind == kind; });
}

TEST(NodeKindsTest, EveryKindOfTheGrammarIsDecided) {
  qb::testing::TempDir tmp;
  const fs::path project = tmp / "p", home = tmp / "home";
  fs::create_directories(project / "src");
  fs::create_directories(home);
  const Json types = Json::parse(qb::testing::read_file(qb::testing::node_modules() / "tree-sitter-bash/src/node-types.json"));
  size_t kinds = 0;
  for (const Json& type : types) {
    const std::string kind = type.at("type").get<std::string>();
    if (!type.at("named").get<bool>() || kind.starts_with("_")) continue;  // tokens, and supertypes
    ++kinds;
    if (kNoWord.count(kind)) continue;
    const bool literal = kLiteral.count(kind) > 0;
    if (!literal && !kHoldsWords.count(kind)) {
      ADD_FAILURE() << "the rules have not decided the grammar's kind " << kind;
      continue;
    }
    const std::string line = with(literal ? kLiteral.at(kind) : kHoldsWords.at(kind), "rm -rf src");
    EXPECT_TRUE(holds_kind(parse_bash(line), kind)) << kind << ": " << line;
    const RuleOutcome outcome = rate_shell_command(line, project, home);
    if (literal) {
      ASSERT_TRUE(std::holds_alternative<RiskRating>(outcome)) << line;
      EXPECT_EQ(std::get<RiskRating>(outcome).grade, Grade::G0) << kind << ": " << line;
    } else if (const auto* rating = std::get_if<RiskRating>(&outcome)) {
      EXPECT_EQ(rating->grade, Grade::G5) << kind << ": " << line << " rated " << rating->signature;
    }
  }
  EXPECT_EQ(kinds, kHoldsWords.size() + kLiteral.size() + kNoWord.size());
}

}  // namespace
}  // namespace qb::session::grading
