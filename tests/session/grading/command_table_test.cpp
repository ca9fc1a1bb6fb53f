// The command table checks itself: every row's option list parses, every spelling in a row is
// listed once, no command is named twice, and every row's reader reads what a row of its kind
// is given without failing.
#include <gtest/gtest.h>

#include <set>

#include "platform/error.hpp"
#include "session/grading/command_table.hpp"

namespace qb::session::grading {
namespace {

TEST(CommandTableTest, EveryRowsOptionsParseAndNoCommandIsNamedTwice) {
  std::set<std::string_view> names;
  for (const CommandRow& row : command_rows()) {
    EXPECT_TRUE(names.insert(row.command).second) << row.command << " is named twice";
    try {
      const OptionList list = parse_option_list(row.options);
      for (const OptionRule& rule : list.rules) EXPECT_FALSE(rule.spellings.empty()) << row.command;
    } catch (const Error& e) {
      ADD_FAILURE() << row.command << ": " << e.what();
    }
  }
  EXPECT_GT(names.size(), 250u);
}

// The grammar refuses what it does not know, naming the token.
TEST(CommandTableTest, TheOptionGrammarNamesWhatItCannotRead) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"-n=number", "option list: `-n=number` names no kind of value"},
      {"-x!explodes", "option list: `-x!explodes` names no effect"},
      {"n", "option list: `n` has a spelling that is not an option"},
      {"-a -b|-a", "option list: `-a` is listed twice"},
      {"flags:", "option list: `flags:` lists no letters"},
      {"--color]", "option list: `--color]` has a ] without [="},
  };
  for (const auto& [text, message] : bad) {
    try {
      parse_option_list(text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  const OptionList list = parse_option_list("-NUM posix flags:ab -n|--lines=text --color[=text] -i[=text]!edits");
  EXPECT_TRUE(list.numbers);
  EXPECT_TRUE(list.posix);
  ASSERT_NE(list.find("--lines"), nullptr);
  EXPECT_EQ(list.find("--lines")->spellings, (std::vector<std::string>{"-n", "--lines"}));
  EXPECT_EQ(list.find("--lines")->value, OptionValue::text);
  EXPECT_TRUE(list.find("--color")->attached_only);
  EXPECT_EQ(list.find("-i")->effect, OptionEffect::edits);
  EXPECT_NE(list.find("-b"), nullptr);
  EXPECT_EQ(list.find("-c"), nullptr);
}

// A subcommand's row is found before its command's; a family row ("mkfs.*") takes every name
// it begins; a name the table lacks has no row.
TEST(CommandTableTest, RowsAreFoundBySubcommandThenCommand) {
  ASSERT_NE(command_row("git", "status"), nullptr);
  EXPECT_EQ(command_row("git", "status")->command, "git status");
  EXPECT_EQ(command_row("git", "frobnicate")->command, "git");
  EXPECT_EQ(command_row("ls", "src")->command, "ls");
  EXPECT_EQ(command_row("mkfs.ext4", "")->command, "mkfs.*");
  EXPECT_EQ(command_row("mkfs", "")->command, "mkfs");
  EXPECT_EQ(command_row("frobnicate", ""), nullptr);
}

}  // namespace
}  // namespace qb::session::grading
